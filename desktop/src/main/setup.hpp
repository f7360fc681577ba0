#pragma once
// The set-up sequence, run once on the UI thread when the loop is ready and
// the configured windows exist, before any other event is served: start-up
// links, the former environment manager's settings imported once, the
// start-up entry, the tray, the discovery of the subsystem packages, the
// boot coordinator, and the splash window shown unless the start is hidden.
// A failure ends the start; what earlier steps did stays done.
//
// The parts the program wires in (the tray, the deep links' dispatch)
// come through `SetupParts`, so that tests can leave them out; a part left
// unset is skipped as if it had nothing to do.

#include "desktop/src/main/application.hpp"
#include "desktop/src/system/subsystem/discovery.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quovanta {

struct SetupParts {
    // The links the process was started with, in order.
    std::vector<std::string> startup_links;
    std::function<void(const std::string& link)> dispatch_deep_link;
    std::function<void()> register_link_handler;
    std::function<std::expected<void, std::string>(app::Application&)> build_tray;
    // The program's resource folder (empty: there is none).
    std::filesystem::path resource_dir;
    // The environment's YVO_SUBSYSTEM_RESOURCE_DIR, when set.
    std::optional<std::string> resource_dir_override;
    system::DiscoveryOptions discovery;
    // Given to every subsystem's environment.
    std::vector<std::pair<std::string, std::string>> subsystem_environment;
};

// Whether the start is only for mount links: at least one link of the
// product's scheme, and every such link one of the four mount forms.
bool is_mount_link_start(const std::vector<std::string>& links);

std::expected<void, std::string> setup_application(app::Application& app, SetupParts& parts);

// After a failed set-up: a boot coordinator whose start has failed with
// `text`, and the splash window shown, so that the user reads the failure
// there and closing it ends the program with code 1.
void show_setup_failure(app::Application& app, std::string text);

}  // namespace quovanta
