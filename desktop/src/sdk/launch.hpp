#pragma once
// Handing an application's file or folder to the user's programs: the
// desktop's opener (the default application of a file, the file manager
// for a folder) and the VS Code editor, found by its command-line program
// on PATH. Nothing started is tracked or waited for.

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quovanta::sdk::launch {

// The editor's command-line programs, in the order they are looked for in
// each folder of PATH: VS Code, its Insiders build, VSCodium.
inline constexpr std::string_view kCodePrograms[] = {"code", "code-insiders", "codium"};

// The first executable file of those names in the folders of `path_list`
// (PATH's form, ":"-separated; empty entries skipped). Searched afresh on
// every call.
std::optional<std::filesystem::path> locate_vscode(std::string_view path_list);
// The same over this process's PATH.
std::optional<std::filesystem::path> locate_vscode();

// Starts the editor on `path` (which must exist): "path does not exist:
// <path>", "VS Code is not installed", "could not open <path> in VS Code:
// <error>". Blocking (brief): run on the blocking pool.
std::expected<void, std::string> open_in_code(const std::filesystem::path& path);

// Hands `path` (which must exist) to the desktop's opener, waiting at most
// `wait` for it to take it: "path does not exist: <path>", "could not open
// <path>: <error>".
base::async::Awaitable<std::expected<void, std::string>> open_path(base::async::Executor executor,
                                                                   base::async::Clock& clock,
                                                                   base::async::Duration wait,
                                                                   std::filesystem::path path);

}  // namespace quovanta::sdk::launch
