#pragma once
// The spellings under which the drive's caches may hold one remote object:
// the path itself, then the remote path each of its drive paths resolves to
// (a QSYS library typed in another letter case, say).

#include "mount/src/mount_layout/mount_paths.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace voduzo::filesystem {

// The given path first, then each other spelling once (byte-exact). A path
// the remote-path check refuses, or one no mapping shows, yields only itself.
std::vector<std::string> resolve_windows_path(const mount_layout::MountLayout& layout, std::string_view remote_path);

}  // namespace voduzo::filesystem
