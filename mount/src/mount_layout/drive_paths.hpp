#pragma once
// Drive paths and remote paths through the mount layout, both ways. Drive
// paths are relative to the drive root, with "\" (or "/") between components;
// the drive root is "\". Remote paths use "/".

#include "base/error.hpp"
#include "mount/src/mount_layout/mount_paths.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::mount_layout {

// What a drive path names: the remote path, the mapping that shows it, whether
// it is the mapping's folder itself, and the mapping's readOnly.
struct DriveTarget {
    std::string remote_path;
    std::size_t entry_index = 0;
    bool is_mount_folder = false;
    bool read_only = false;
    friend bool operator==(const DriveTarget&, const DriveTarget&) = default;
};

// The target of a drive path, or nullopt for the drive root that holds the
// mount folders. Refusals: "expected a drive-relative path" (over 4096 bytes,
// or two leading separators), "local path contains an invalid or traversal
// component" (an empty, "." or ".." component, one ending with a space or a
// full stop, holding a control character or one of : * ? " < > |, or text
// that is not UTF-8), "resolved remote path exceeds 4096 bytes" (all
// invalid-input errors) and the not-found error "mount folder does not
// exist".
base::Result<std::optional<DriveTarget>> resolve_drive_path(const MountLayout& layout, std::string_view drive_path);

// Whether a component of the drive path is a name no entry of the drive can
// have (not an empty, "." or ".." component, but one that resolve_drive_path
// refuses for its characters): such a path names nothing.
bool names_no_entry(std::string_view drive_path);

// The drive paths ("\folder\rest") that show a remote path, one per mapping
// that covers it, in layout order; none for a path the remote-path check
// refuses. QSYS paths compare without regard to ASCII case or leading "/".
std::vector<std::string> drive_paths_of(const MountLayout& layout, std::string_view remote_path);

// Whether a mapping marked readOnly shows the remote path (false for a path
// the remote-path check refuses).
bool is_read_only_path(const MountLayout& layout, std::string_view remote_path);

// Whether the remote path is the root of some mapping, as seen through any
// mapping: one of its drive paths is a mapping's folder ("\" for a
// whole-drive mapping).
bool is_mount_root(const MountLayout& layout, std::string_view remote_path);

// Whether the remote path is "/", empty, or the root of some mapping or an
// ancestor of one: what the drive never deletes or renames.
bool is_protected_mapping(const MountLayout& layout, std::string_view remote_path);

}  // namespace voduzo::mount_layout
