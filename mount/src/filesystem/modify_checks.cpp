#include "mount/src/filesystem/modify_checks.hpp"

#include "mount/src/mount_layout/drive_paths.hpp"

namespace voduzo::filesystem {

std::expected<void, errors::NtStatus> check_modify(const MountFileSystem& context, const OpenFileState& state) {
    // The drive root that holds the mount folders is structure like a mount root.
    if (!state.mount_path_index || mount_layout::is_mount_root(*context.layout(), state.remote_path))
        return std::unexpected(errors::STATUS_ACCESS_DENIED);
    if (context.read_only() || state.mount_path_read_only) return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    if (state.is_mount_folder) return std::unexpected(errors::STATUS_ACCESS_DENIED);
    return {};
}

std::expected<void, errors::NtStatus> check_target_writable(const MountFileSystem& context,
                                                            std::string_view remote_path, bool has_remote_path,
                                                            bool is_mount_folder, bool read_only) {
    if (has_remote_path && mount_layout::is_mount_root(*context.layout(), remote_path))
        return std::unexpected(errors::STATUS_ACCESS_DENIED);
    if (context.read_only() || read_only || !has_remote_path)
        return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    if (is_mount_folder) return std::unexpected(errors::STATUS_ACCESS_DENIED);
    return {};
}

}  // namespace voduzo::filesystem
