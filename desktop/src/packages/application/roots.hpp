#pragma once
// The application roots (the folder "applications" beside the running
// executable, then the per-user one in the product's data folder) and the
// launch of the Platform application's desktop client from them: started
// detached (a session of its own, the null device as every standard
// stream), reaped at once, never tracked. Blocking; no state.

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

// Finds the client in `roots` (first regular file, links followed) and
// starts it with "-s server -t title -r <desktop version> -m".
std::expected<void, std::string> launch_platform_client(const std::vector<std::filesystem::path>& roots,
                                                        std::string_view server, std::string_view title);
// The same over application_roots().
std::expected<void, std::string> launch_platform_client(std::string_view server, std::string_view title);

}  // namespace quovanta_lib
