#pragma once
// The start-up entry that carries out the `autostart` setting: an XDG
// autostart entry, "$XDG_CONFIG_HOME/autostart/quovanta.desktop", that starts
// the running (installed) program when the user signs in. The former
// environment manager's two start-up entries are autostart files of their
// own names, removed once when its settings are imported.

#include "base/error.hpp"

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace quovanta_lib {

// The operating system's text for an error code with " (os error N)", as
// the desktop's error texts carry it.
inline std::string os_error(int code) { return base::IoError::from_errno(code).display(); }

// The start-up entry's name: the file "<name>.desktop" in the autostart folder.
inline constexpr std::string_view kStartupEntryName = "quovanta";

// The former environment manager's start-up entries, in the order they are
// removed (spelled as that program spelled them).
inline constexpr std::array<std::string_view, 2> kLegacyStartupNames{"quovanta_environment_mananger",
                                                                     "orvane_environment_mananger"};

// "<configuration home>/autostart", or the reason there is none.
std::expected<std::string, std::string> autostart_folder();

// A path as one argument of a desktop entry's Exec key: in double quotes with
// '"', '`', '$' and '\' escaped, then the key file's own escapes ('\' doubled)
// and '%' doubled, so that the launcher hands the program exactly `path`.
std::string desktop_exec_argument(std::string_view path);

// What the start-up entry starts for the running program `executable`: the
// command beside it when it is the desktop program (the command a user
// starts, kCommandFile), else `executable` itself.
std::string startup_command(std::string_view executable);

// The text of the start-up entry that starts `executable`.
std::string startup_entry_text(std::string_view executable);

// With true writes the start-up entry for the running program ("could not
// resolve the Quovanta executable: {}", "could not enable OS startup: {}"),
// with false removes it ("could not disable OS startup: {}"; an entry that
// is not there counts as removed).
std::expected<void, std::string> configure_os_startup(bool autostart);

// Removes the start-up entry `name` (kStartupEntryName or a legacy name); one
// that is not there counts as removed. The error is the operating system's.
std::expected<void, std::string> remove_startup_entry(std::string_view name);

}  // namespace quovanta_lib
