/*
 * Maps a remote path to its drive paths and each of those back to a remote path, collecting the
 * distinct results behind the original.
 */
#include "mount/src/filesystem/paths/equivalent_paths.hpp"

#include "mount/src/mount_layout/drive_paths.hpp"

#include <algorithm>

namespace voduzo::filesystem {

std::vector<std::string> resolve_windows_path(const mount_layout::MountLayout& layout, std::string_view remote_path) {
    std::vector<std::string> spellings{std::string(remote_path)};
    for (const std::string& drive_path : mount_layout::drive_paths_of(layout, remote_path)) {
        auto target = mount_layout::resolve_drive_path(layout, drive_path);
        if (!target || !*target) continue;
        // Comparing bytes keeps spellings that differ only in letter case; the original is in the
        // list already, so it is not repeated.
        if (std::ranges::find(spellings, (*target)->remote_path) == spellings.end()) {
            spellings.push_back(std::move((*target)->remote_path));
        }
    }
    return spellings;
}

}  // namespace voduzo::filesystem
