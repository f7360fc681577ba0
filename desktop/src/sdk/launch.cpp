/*
 * Checks that a path can be reached, then passes it either to an editor program found on PATH or
 * to the desktop's opener, and turns a failure into a sentence for the user. The editor route
 * looks the program up and spawns it in the calling thread, leaving a detached thread to collect
 * its exit. The opener route is a coroutine that awaits the answer for a bounded time. Neither
 * route keeps state between calls.
 */
#include "desktop/src/sdk/launch.hpp"

#include "desktop/src/system/process/opener.hpp"

#include "platform/src/process/child.hpp"

#include "base/json/writer.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace quovanta::sdk::launch {

namespace {

// For messages only: a Linux path may hold bytes that are not UTF-8, while the programs started
// below get the path unchanged.
std::string shown(const std::filesystem::path& path) { return base::json::to_valid_utf8(path.string()); }

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool metadata_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::filesystem::path> locate_vscode(std::string_view path_list) {
    for (;;) {
        const auto colon = path_list.find(':');
        // Without a further colon the count is npos and substr takes the rest.
        // "/usr/bin::/opt/bin" gives "/usr/bin", an empty entry that is skipped, and "/opt/bin".
        const std::string_view folder = path_list.substr(0, colon);
        if (!folder.empty()) {
            // Folder order outranks name order: "codium" in the first folder wins over "code" in
            // the second.
            for (std::string_view name : kCodePrograms) {
                const std::filesystem::path candidate = std::filesystem::path(folder) / name;
                struct stat st {};
                // The directory test is needed because access with X_OK also succeeds on a folder
                // that can be searched.
                if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                    return candidate;
            }
        }
        if (colon == std::string_view::npos) break;
        path_list.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> locate_vscode() {
    const char* path = std::getenv("PATH");
    return path ? locate_vscode(path) : std::nullopt;
}

std::expected<void, std::string> open_in_code(const std::filesystem::path& path) {
    if (!metadata_readable(path)) return std::unexpected("path does not exist: " + shown(path));
    auto program = locate_vscode();
    if (!program) return std::unexpected(std::string("VS Code is not installed"));
    auto child = platform::process::spawn({.program = program->string(),
                                           .arguments = {path.string()},
                                           .stdin_mode = platform::process::StreamMode::Null,
                                           .stdout_mode = platform::process::StreamMode::Null,
                                           .stderr_mode = platform::process::StreamMode::Null,
                                           .die_with_parent = false});
    if (!child) return std::unexpected("could not open " + shown(path) + " in VS Code: " + child.error()->display());
    // The editor's launcher hands over to the editor and ends; its end is
    // reaped apart, never waited for here.
    std::thread([pid = child->pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
}

base::async::Awaitable<std::expected<void, std::string>> open_path(base::async::Executor executor,
                                                                   base::async::Clock& clock,
                                                                   base::async::Duration wait,
                                                                   std::filesystem::path path) {
    if (!metadata_readable(path)) co_return std::unexpected("path does not exist: " + shown(path));
    // The result holds the error text when the opener failed and is empty on success, so a set
    // value is the failure case.
    auto failed = co_await process::open_with_desktop(executor, clock, wait, path.string());
    if (failed) co_return std::unexpected("could not open " + shown(path) + ": " + *failed);
    co_return std::expected<void, std::string>{};
}

}  // namespace quovanta::sdk::launch
