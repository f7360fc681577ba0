/*
 * Translates between drive paths and remote paths by means of the layout's mappings. One direction
 * splits and checks a drive path, picks a single mapping and appends the remaining components to
 * its remote root. The other tries a remote path against each mapping, so it can give none, one or
 * several drive paths; the read-only and mount-root checks are built on it. QSYS roots are
 * compared without regard to ASCII case and other roots exactly. The functions keep no state and
 * work only on the layout passed in.
 */
#include "mount/src/mount_layout/drive_paths.hpp"

#include "mount/src/filesystem/paths/remote_path.hpp"
#include "mount/src/filesystem/paths/text.hpp"

#include <algorithm>
#include <cerrno>

namespace voduzo::mount_layout {

namespace paths = filesystem::paths;

namespace {

constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }

// An empty component comes from two separators in a row or from one at the end of the path.
bool is_traversal_component(std::string_view component) {
    return component.empty() || component == "." || component == "..";
}

// Whether an entry of the drive can have this name (traversal components
// aside).
bool is_valid_name(std::string_view component) {
    // Reads the last byte, so the component must not be empty; callers test is_traversal_component
    // first.
    if (component.back() == ' ' || component.back() == '.') return false;
    while (!component.empty()) {
        // Each call takes one code point off the front, which is what ends the loop. Text that
        // cannot be decoded makes the name invalid.
        const auto c = paths::take_code_point(component);
        if (!c || paths::is_control(*c)) return false;
        if (std::u32string_view(U":*?\"<>|").find(*c) != std::u32string_view::npos) return false;
    }
    return true;
}

std::string_view trim_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

std::string_view trim_leading_slashes(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path;
}

// UTF-8 continuation bytes have the form 10xxxxxx. In "é" (C3 A9), offset 1 holds A9, and A9 & C0
// is 80, so a cut there would split the character. The end of the text counts as a boundary.
bool on_character_boundary(std::string_view text, std::size_t at) {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The drive path of `remote` through one mapping, if it shows it.
std::optional<std::string> drive_path_through(std::string_view remote, const MountPath& entry) {
    // A root of "/" becomes empty here, which the branches below treat as a mapping that shows the
    // whole remote tree.
    std::string_view root = trim_trailing_slashes(entry.path);
    const bool qsys_root = is_qsys_path(root);
    // A QSYS path may come with or without its leading slash, so both sides lose theirs before
    // they are compared byte by byte.
    if (qsys_root && is_qsys_path(remote)) {
        root = trim_leading_slashes(root);
        remote = trim_leading_slashes(remote);
    }
    std::string_view rest;
    if (!root.empty()) {
        if (remote.size() < root.size() || !on_character_boundary(remote, root.size())) return std::nullopt;
        const std::string_view head = remote.substr(0, root.size());
        if (qsys_root ? !paths::ascii_iequals(head, root) : head != root) return std::nullopt;
        if (remote.size() > root.size()) {
            // The match must end at a component: root "/home" shows "/home/a" with the rest "a",
            // but not "/homework". A path equal to the root leaves the rest empty.
            if (remote[root.size()] != '/') return std::nullopt;
            rest = remote.substr(root.size() + 1);
        }
    } else if (!remote.empty() && remote.front() == '/') {
        rest = remote.substr(1);
    } else if (is_qsys_path(remote)) {
        rest = remote;
    } else {
        return std::nullopt;
    }

    const std::string_view folder = trim_leading_slashes(entry.mount_at);
    std::string relative;
    if (folder.empty()) {
        relative = rest;
    } else if (rest.empty()) {
        relative = folder;
    } else {
        relative = std::string(folder) + "/" + std::string(rest);
    }
    // With folder "/src" and rest "a/b" the result is "\src\a\b"; with no folder it is "\a\b", and
    // with neither it is the drive root "\".
    std::string drive_path = "\\" + relative;
    for (char& c : drive_path) {
        if (c == '/') c = '\\';
    }
    return drive_path;
}

// A path longer than a host path may be: the error carries ENAMETOOLONG, so
// that callers can tell it from a malformed path.
base::BoxedError name_too_long(std::string_view what) {
    return base::box<base::IoError>(base::IoErrorKind::InvalidInput,
                                    std::string(what) + " exceeds " + std::to_string(paths::kMaxRemotePathBytes) +
                                        " bytes",
                                    ENAMETOOLONG);
}

// The components of a drive path, its leading separator left out.
std::vector<std::string_view> components_of(std::string_view drive_path) {
    std::string_view rest = drive_path;
    // Drops one separator only, so "\" has no components, while "\a\" gives "a" and an empty one,
    // which resolve_drive_path refuses.
    if (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    std::vector<std::string_view> components;
    if (rest.empty()) return components;
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        components.push_back(rest.substr(start, end - start));
        if (end == rest.size()) break;
        start = end + 1;
    }
    return components;
}

}  // namespace

bool names_no_entry(std::string_view drive_path) {
    const auto components = components_of(drive_path);
    // Traversal components are passed over, so "\a\b?" gives true but "\a\..\b" gives false,
    // although resolve_drive_path refuses both.
    return std::ranges::any_of(components, [](std::string_view component) {
        return !is_traversal_component(component) && !is_valid_name(component);
    });
}

base::Result<std::optional<DriveTarget>> resolve_drive_path(const MountLayout& layout, std::string_view drive_path) {
    if (drive_path.size() > paths::kMaxRemotePathBytes) return std::unexpected(name_too_long("drive path"));
    // Catches paths of the form "\\server\share" before components_of can strip the first
    // separator.
    if (drive_path.size() >= 2 && is_separator(drive_path[0]) && is_separator(drive_path[1]))
        return std::unexpected(paths::invalid_input("expected a drive-relative path"));
    const auto components = components_of(drive_path);
    for (std::string_view component : components) {
        if (is_traversal_component(component) || !is_valid_name(component)) {
            return std::unexpected(paths::invalid_input("local path contains an invalid or traversal component"));
        }
    }

    std::size_t index = 0;
    std::size_t first_remaining = 0;
    if (is_folder_layout(layout)) {
        // The root of a folder layout stands for the mount folders together, so it has no remote
        // path and is not an error.
        if (components.empty()) return std::nullopt;
        const auto wanted = paths::unicode_lower(components.front());
        for (index = 0; index < layout.size(); ++index) {
            // Folder names are compared in lower case and without the first character of mount_at,
            // so mount_at must not be empty. The first match wins.
            if (paths::unicode_lower(std::string_view(layout[index].mount_at).substr(1)) == wanted) break;
        }
        if (index == layout.size()) {
            return std::unexpected(base::io_error(base::IoErrorKind::NotFound, "mount folder does not exist"));
        }
        // The folder name has done its work by choosing the mapping and must not become part of
        // the remote path.
        first_remaining = 1;
    }

    // Without mount folders the index is still 0, so the layout must hold at least one entry.
    const MountPath& entry = layout[index];
    std::string remote;
    if (first_remaining == components.size()) {
        remote = entry.path;
    } else {
        // Trimming prevents a double slash: root "/" with components "a" and "b" gives "/a/b". The
        // mapping's own root, handled above, is returned as it is spelled in the layout.
        remote = trim_trailing_slashes(entry.path);
        for (std::size_t i = first_remaining; i < components.size(); ++i) {
            remote += '/';
            remote += components[i];
        }
    }
    // Checked again because a short folder name may have been replaced by a much longer remote
    // root.
    if (remote.size() > paths::kMaxRemotePathBytes) return std::unexpected(name_too_long("resolved remote path"));
    return DriveTarget{.remote_path = std::move(remote),
                       .entry_index = index,
                       .is_mount_folder = first_remaining == components.size(),
                       .read_only = entry.read_only};
}

// The results follow the order of the layout. With "/home" and "/home/me" both mapped,
// "/home/me/x" gives two drive paths; a path that fails validation gives none.
std::vector<std::string> drive_paths_of(const MountLayout& layout, std::string_view remote_path) {
    std::vector<std::string> out;
    if (!paths::validate_remote_path(remote_path)) return out;
    for (const MountPath& entry : layout) {
        if (auto drive_path = drive_path_through(remote_path, entry)) out.push_back(std::move(*drive_path));
    }
    return out;
}

bool is_read_only_path(const MountLayout& layout, std::string_view remote_path) {
    if (!paths::validate_remote_path(remote_path)) return false;
    // One read-only mapping that shows the path is enough, even if a writable mapping shows it
    // too.
    return std::ranges::any_of(layout, [&](const MountPath& entry) {
        return entry.read_only && drive_path_through(remote_path, entry).has_value();
    });
}

bool is_mount_root(const MountLayout& layout, std::string_view remote_path) {
    for (const std::string& drive_path : drive_paths_of(layout, remote_path)) {
        for (const MountPath& entry : layout) {
            std::string folder = entry.mount_at;
            std::ranges::replace(folder, '/', '\\');
            // Each drive path is compared with the folders of all entries, not just the one it
            // came through. Separators are unified first because mount_at uses "/" and drive paths
            // use "\".
            if (drive_path == folder) return true;
        }
    }
    return false;
}

// Tells whether the path is a mapped root or a folder above one, the reverse of the test in
// drive_path_through. Paths below a root are not covered.
bool is_protected_mapping(const MountLayout& layout, std::string_view remote_path) {
    for (const MountPath& entry : layout) {
        if (remote_path == "/" || remote_path.empty()) return true;
        std::string_view root = entry.path;
        std::string_view path = remote_path;
        const bool qsys_pair = is_qsys_path(root) && is_qsys_path(path);
        if (qsys_pair) {
            root = trim_leading_slashes(root);
            path = trim_leading_slashes(path);
        }
        // A root shorter than the path cannot be equal to it or lie below it.
        if (root.size() < path.size()) continue;
        const std::string_view head = root.substr(0, path.size());
        if (qsys_pair ? !paths::ascii_iequals(head, path) : head != path) continue;
        // For root "/home/me", the path "/home" is followed by a slash and counts, while "/ho" is
        // followed by "m" and does not.
        if (root.size() == path.size() || root[path.size()] == '/') return true;
    }
    return false;
}

}  // namespace voduzo::mount_layout
