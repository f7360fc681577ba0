#pragma once
// Desktop launchers for an installed application's programs: a Desktop
// Entry file "Quovanta - <title>.desktop" in the user's desktop folder that
// starts a program of the application's package with the application's
// arguments, described as "Open <title> with Quovanta".

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::sdk::shortcut {

// The title as it may stand in a file name: control characters and
// " * / : < > ? \ | become "_", white space trimmed, trailing dots and
// spaces dropped; "Platform" when nothing is left.
std::string shortcut_title(std::string_view title);

// One argument of the Exec key as a launcher reads it back: quoted when it
// holds a reserved character or is empty (with " ` $ \ escaped inside), "%"
// doubled so no field code is seen. Not yet escaped as a key's value.
std::string quote_exec_argument(std::string_view argument);

// Whether a word can stand in a launcher: valid UTF-8 without control
// characters other than tab, line feed and carriage return (escaped).
bool representable(std::string_view word);

// The Exec value of a program and its arguments, escaped for the file.
std::string exec_value(std::string_view program, const std::vector<std::string>& arguments);

// The launcher's whole text.
std::string desktop_entry(std::string_view title, const std::filesystem::path& program,
                          const std::vector<std::string>& arguments);

// Writes (or replaces) the launcher in `desktop_folder`; its path.
std::expected<std::string, std::string> create_desktop_shortcut(const std::filesystem::path& desktop_folder,
                                                                std::string_view title,
                                                                const std::filesystem::path& program,
                                                                const std::vector<std::string>& arguments);

}  // namespace quovanta::sdk::shortcut
