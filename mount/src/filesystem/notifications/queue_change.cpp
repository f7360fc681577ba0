/*
 * Turns one changed remote path into notifications, one for each drive path the mount layout gives
 * for it. Both public functions share one builder: queue_change hands its result to the context's
 * queue through flush_queued, while modified_notifications returns it and leaves the queue
 * untouched.
 */
#include "mount/src/filesystem/notifications/queue_change.hpp"

#include "mount/src/mount_layout/drive_paths.hpp"

namespace voduzo::filesystem::notifications {

namespace {

std::vector<PendingNotification> notifications_of(const MountFileSystem& context, std::string_view remote_path,
                                                  directory::ChangeKind kind, bool is_directory) {
    const directory::DirectoryChange change{.is_directory = is_directory, .kind = kind};
    std::vector<PendingNotification> notifications;
    for (auto& drive_path : mount_layout::drive_paths_of(*context.layout(), remote_path))
        notifications.push_back(directory::notification_for(std::move(drive_path), change));
    return notifications;
}

}  // namespace

void queue_change(MountFileSystem& context, std::string_view remote_path, directory::ChangeKind kind,
                  bool is_directory) {
    flush_queued(*context.notification_queue(), notifications_of(context, remote_path, kind, is_directory));
}

std::vector<PendingNotification> modified_notifications(const MountFileSystem& context, std::string_view remote_path) {
    // The change is described as one to a file, not a directory, whatever the path names.
    return notifications_of(context, remote_path, directory::ChangeKind::Modified, false);
}

}  // namespace voduzo::filesystem::notifications
