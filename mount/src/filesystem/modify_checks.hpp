#pragma once
// The checks that keep the drive's structure and its read-only parts intact
// before an open entry is changed (its content, size, times or name): the
// remote root of a mount folder and the drive root are structure (access
// denied), a read-only volume or mount path is write protected.

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/open_file.hpp"

#include <expected>
#include <string_view>

namespace voduzo::filesystem {

// In this order: a mount root or the drive root, STATUS_ACCESS_DENIED; a
// read-only volume or mount path, STATUS_MEDIA_WRITE_PROTECTED; a mount
// folder, STATUS_ACCESS_DENIED.
std::expected<void, errors::NtStatus> check_modify(const MountFileSystem& context, const OpenFileState& state);

// A name that is to be created or written: the same checks on its resolved
// target (`has_remote_path` false for the drive root, which counts as
// read-only structure).
std::expected<void, errors::NtStatus> check_target_writable(const MountFileSystem& context,
                                                            std::string_view remote_path, bool has_remote_path,
                                                            bool is_mount_folder, bool read_only);

}  // namespace voduzo::filesystem
