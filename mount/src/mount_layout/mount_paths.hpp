#pragma once
// Mount paths: the remote folders a mount shows at the root of its drive,
// read from a JSON array of {"path", "mountAt", "readOnly"} records (or
// [path, mountAt, readOnly?] arrays), validated and normalised, and the
// layout fingerprint that stands for the layout in the default mount id.
//
// The layout is the validated list in input order: either one direct root
// mapping (mountAt "/") or 1 to 32 folder mappings. Every refusal is an
// invalid-input error whose text is the message.

#include "base/error.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::mount_layout {

struct MountPath {
    // The remote path: an absolute IFS path or a QSYS path ("/QSYS/LIB/FILE").
    std::string path;
    // "/" (the whole drive) or "/" and one folder name.
    std::string mount_at;
    bool read_only = false;
    friend bool operator==(const MountPath&, const MountPath&) = default;
};

using MountLayout = std::vector<MountPath>;
// The layout as the drive shares it, read-only.
using SharedLayout = std::shared_ptr<const MountLayout>;

inline constexpr std::size_t kMaxMountPathsJsonBytes = 16 * 1024;
inline constexpr std::size_t kMaxMountPaths = 32;

// The value of --paths / VODUZO_PATHS: at most 16 KiB of JSON, read, then
// validated ("invalid mount paths JSON: ..." for JSON that does not read as
// the records, "invalid mount paths: ..." for records that fail the checks).
base::Result<MountLayout> parse_paths_option(std::string_view text);

// Checks every entry in order and normalises its path; the first failure is
// the result.
base::Result<MountLayout> validate_mount_paths(MountLayout paths);

// The canonical JSON of a layout: keys path, mountAt, readOnly in this order,
// no white space, strings escaped only where JSON requires.
base::Result<std::string> canonical_json(const MountLayout& layout);

// "\nlayout-v1:" and the SHA-256 of the canonical JSON in lower-case hex.
base::Result<std::string> layout_fingerprint(const MountLayout& layout);

// The one-entry layout of a mount without mount paths: {root, "/", false},
// after the remote-path check of the root.
base::Result<MountLayout> from_remote_root(std::string_view root);

// Whether the first component (after leading "/") is QSYS or QSYS.LIB, in any
// letter case.
bool is_qsys_path(std::string_view path);

// Whether some mapping's path is "/" or a QSYS path.
bool reaches_qsys(const MountLayout& layout);

// False only for a direct root mapping (the first mountAt is "/").
bool is_folder_layout(const MountLayout& layout);

}  // namespace voduzo::mount_layout
