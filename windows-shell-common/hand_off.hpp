#pragma once
// The deep links that hand work to the desktop application: the restore of
// a save package (the package path checked and written into the link) and
// the library copy, copy and export of a selection the mount holds. Pure
// text work: nothing here touches the file system, the mount or the desktop.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace hand_off {

// The longest package path and drive path a link carries, in bytes.
inline constexpr std::size_t kMaxLinkPathBytes = 8192;

// "quovanta://mount-import/" and every byte of the package path as two
// lower-case hexadecimal digits. The path must be valid UTF-8, absolute, at
// most 8192 bytes, free of control characters (below U+0020, U+007F to
// U+009F), and its last component (not "..") must have the extension
// "savfx" in any letter case.
std::expected<std::string, std::string> open_save_package(std::string_view path);

// Whether open_save_package accepts `path` (the menu offers the restore only
// for such a path).
bool is_save_package_path(std::string_view path);

// "quovanta://mount-copy-selection/<mount identity>/<ticket>" for a ticket of
// 32 hexadecimal digits (kept as given) on a mount id other than 0.
std::expected<std::string, std::string> open_selection_ticket(std::uint32_t mount_id, std::string_view ticket);
// The export link of the same selection (mount-export-selection).
std::string export_link(std::string_view copy_link);

// "quovanta://mount-copy/<mount identity>/<HEX(library)>/<HEX(relative path)>"
// with upper-case digits; the library 1 to 10 of A-Z a-z 0-9 # $ @ _, the
// path at most 8192 bytes of valid UTF-8 without control characters or a
// ".." component ("\\" and "/" both separate them).
std::expected<std::string, std::string> open_library_copy(std::uint32_t mount_id, std::string_view library,
                                                          std::string_view relative_path);

}  // namespace hand_off
