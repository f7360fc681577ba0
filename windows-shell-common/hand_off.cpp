#include "windows-shell-common/hand_off.hpp"

#include "windows-shell-common/command_form.hpp"
#include "windows-shell-common/pipe.hpp"

#include "base/json/writer.hpp"

#include <cctype>

namespace hand_off {

namespace {

constexpr std::string_view kImportPrefix = "quovanta://mount-import/";
constexpr std::string_view kCopySelection = "mount-copy-selection";
constexpr std::string_view kExportSelection = "mount-export-selection";

std::string hex_bytes(std::string_view text, const char* digits) {
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

// The last component of an absolute path (trailing separators ignored).
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool has_savfx_extension(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const auto extension = name.substr(dot + 1);
    constexpr std::string_view kWanted = "savfx";
    if (extension.size() != kWanted.size()) return false;
    for (std::size_t i = 0; i < kWanted.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(extension[i])) != kWanted[i]) return false;
    return true;
}

// Whether a path has a ".." component, with "\\" and "/" both separators
// (the desktop refuses such a library-copy or save-package link).
bool has_parent_component(std::string_view path) {
    for (;;) {
        const auto at = path.find_first_of("\\/");
        if (path.substr(0, at) == "..") return true;
        if (at == std::string_view::npos) return false;
        path.remove_prefix(at + 1);
    }
}

}  // namespace

std::expected<std::string, std::string> open_save_package(std::string_view path) {
    if (!base::json::is_valid_utf8(path)) return std::unexpected(std::string("The package path is not valid Unicode"));
    if (path.size() > kMaxLinkPathBytes || !path.starts_with('/') || command_form::has_control_character(path) ||
        !has_savfx_extension(last_component(path)) || has_parent_component(path))
        return std::unexpected(std::string("Choose an absolute .savfx file path"));
    return std::string(kImportPrefix) + hex_bytes(path, "0123456789abcdef");
}

bool is_save_package_path(std::string_view path) { return open_save_package(path).has_value(); }

std::expected<std::string, std::string> open_selection_ticket(std::uint32_t mount_id, std::string_view ticket) {
    bool ok = mount_id != 0 && ticket.size() == 32;
    for (char c : ticket) ok = ok && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return std::unexpected(std::string("Invalid copy selection ticket"));
    return "quovanta://" + std::string(kCopySelection) + "/" +
           windows_shell_common::pipe::mount_identity(mount_id) + "/" + std::string(ticket);
}

std::string export_link(std::string_view copy_link) {
    std::string out(copy_link);
    if (const auto at = out.find(kCopySelection); at != std::string::npos)
        out.replace(at, kCopySelection.size(), kExportSelection);
    return out;
}

std::expected<std::string, std::string> open_library_copy(std::uint32_t mount_id, std::string_view library,
                                                          std::string_view relative_path) {
    bool ok = mount_id != 0 && relative_path.size() <= kMaxLinkPathBytes && base::json::is_valid_utf8(relative_path) &&
              !command_form::has_control_character(relative_path) && !has_parent_component(relative_path) &&
              !library.empty() && library.size() <= 10;
    for (char c : library)
        ok = ok && (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '#' || c == '$' || c == '@' || c == '_');
    if (!ok) return std::unexpected(std::string("Invalid library-copy selection"));
    return "quovanta://mount-copy/" + windows_shell_common::pipe::mount_identity(mount_id) + "/" +
           hex_bytes(library, "0123456789ABCDEF") + "/" + hex_bytes(relative_path, "0123456789ABCDEF");
}

}  // namespace hand_off
