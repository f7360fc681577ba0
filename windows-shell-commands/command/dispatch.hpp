#pragma once
// The command runner's whole command line: a restore hand-off
// (--open-save-package --path <file>), a copy or save hand-off
// (--copy-library, --copy-objects, --save-to-file with --mount-id and paths
// given as --path pairs or on standard input), or the command window of one
// configured action (--action, --mount-id, --revision, --path in any order).
// One job per run; every failure is one text for the user, and
// nothing reaches the mount before every check has passed.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta_command {

// The most standard input holds for --paths-stdin.
inline constexpr std::size_t kMaxPathListBytes = 8388608;
inline constexpr std::size_t kMaxSelectedPaths = 300;

// What a run needs of the world besides the mount: standard input, the
// desktop's deep-link handler and the command window.
struct Environment {
    // At most `limit` bytes of standard input (to its end), or the read error.
    std::function<std::expected<std::string, std::string>(std::size_t limit)> read_input;
    // Opens a deep link; false when it could not be handed to the desktop.
    std::function<bool(const std::string& link)> open_link;
    // Shows the command window until it is closed; the error of a window that
    // could not be shown.
    std::function<std::expected<void, std::string>(std::uint32_t mount_id, const std::string& action_id,
                                                   const std::string& revision, const std::string& path)>
        show_window;
};

// A mount id as the command line gives it: hexadecimal digits of either
// case, one optional leading "+", at most 32 bits, not 0.
std::optional<std::uint32_t> parse_mount_id(std::string_view text);

// The paths of a --paths-stdin list: one JSON array of 1 to 300 strings,
// white space around it.
std::expected<std::vector<std::string>, std::string> parse_path_list(std::string_view bytes);

// Runs the work `args` (the arguments after the program name) name.
std::expected<void, std::string> run_command(const std::vector<std::string>& args, const Environment& environment);

}  // namespace quovanta_command
