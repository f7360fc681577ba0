#pragma once
// The set-up sequence, run once on the UI thread when the loop is ready and
// the configured windows exist, before any other event is served: start-up
// links, the former environment manager's settings imported once, the
// start-up entry, the tray, the discovery of the subsystem packages, the
// boot coordinator, and the splash window shown unless the start is hidden.
// A failure ends the start; what earlier steps did stays done.
//
// The parts built beside this one (settings document, start-up entry, tray,
// deep links, second starts) come in through `SetupParts`; a part left
// unset is skipped as if it had nothing to do.

#include "desktop/src/main/application.hpp"
#include "desktop/src/system/subsystem/discovery.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quovanta {

struct SettingsValues {
    bool autostart = false;
    bool minimized = false;
    std::optional<std::int64_t> last_saved;
};

struct SetupParts {
    // The links the process was started with, in order.
    std::vector<std::string> startup_links;
    std::function<void(const std::string& link)> dispatch_deep_link;
    std::function<void()> register_link_handler;
    std::function<std::expected<SettingsValues, std::string>(const std::filesystem::path&)> read_settings;
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const SettingsValues&)> write_settings;
    std::function<std::expected<void, std::string>(bool autostart)> configure_os_startup;
    // Removes one start-up entry by name (one that is not there counts as
    // removed).
    std::function<std::expected<void, std::string>(std::string_view name)> remove_startup_entry;
    std::function<std::expected<void, std::string>(app::Application&)> build_tray;
    // The program's resource folder (empty: there is none).
    std::filesystem::path resource_dir;
    // The environment's YVO_SUBSYSTEM_RESOURCE_DIR, when set.
    std::optional<std::string> resource_dir_override;
    system::DiscoveryOptions discovery;
    // Given to every subsystem's environment.
    std::vector<std::pair<std::string, std::string>> subsystem_environment;
};

// The folders the set-up works with, from the local data folder.
struct SettingsPaths {
    std::filesystem::path settings;
    std::filesystem::path legacy[2];
};
std::optional<SettingsPaths> settings_paths();

// Whether the start is only for mount links: at least one link of the
// product's scheme, and every such link one of the four mount forms.
bool is_mount_link_start(const std::vector<std::string>& links);

// The former settings file's content: an object with optional booleans
// "autostart" and "minimized", or an array of at most two booleans.
std::expected<SettingsValues, std::string> parse_legacy_settings(std::string_view text);

std::expected<void, std::string> setup_application(app::Application& app, SetupParts& parts);

// After a failed set-up: a boot coordinator whose start has failed with
// `text`, and the splash window shown, so that the user reads the failure
// there and closing it ends the program with code 1.
void show_setup_failure(app::Application& app, std::string text);

}  // namespace quovanta
