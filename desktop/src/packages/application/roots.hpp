#pragma once
// The application roots (the folder "applications" beside the running
// executable, then the per-user one in the product's data folder) and the
// launch of the Platform application's desktop client from them: started
// detached (in a new session, not the desktop's; the null device as every
// standard stream; none of the desktop's descriptors), through a middle
// process reaped at once, so the client is never the desktop's child and
// never tracked. Blocking; no state.

#include "desktop/src/packages/application/registry.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::application {

// "$XDG_DATA_HOME/Quovanta/applications" (or below "$HOME/.local/share");
// not created.
std::expected<std::filesystem::path, std::string> local_applications_dir();

}  // namespace quovanta::application

namespace quovanta::application::discovery {

// The installation root beside the running executable, then the local root
// unless it is the same path.
std::expected<std::vector<std::filesystem::path>, std::string> application_roots();

// The same from a given executable path and local root.
std::expected<std::vector<std::filesystem::path>, std::string> application_roots(
    const std::expected<std::filesystem::path, std::string>& executable,
    const std::expected<std::filesystem::path, std::string>& local_root);

}  // namespace quovanta::application::discovery

namespace quovanta_lib {

inline constexpr std::string_view kPlatformApplicationId = "dev.quovanta.platforms";

// The client's candidate names in a root's Platform package, in order.
std::vector<std::string> platform_client_candidates();

// Starts the client of the Platform application that discovery loaded in
// `registry` (its manifest must ask for "process:run"): the first of the
// candidates in its "bin" folder, checked as the supervisor checks its
// programs (owner and mode of every folder on the way and of the program)
// and run from the checked descriptor, with "-s server -t title -r <desktop
// version> -m". Why it could not start, otherwise.
std::expected<void, std::string> launch_platform_client(const quovanta::application::ApplicationPackageRegistry& registry,
                                                        std::string_view server, std::string_view title);

}  // namespace quovanta_lib
