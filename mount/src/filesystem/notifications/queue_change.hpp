#pragma once
// What the drive's own changes of host entries (a write, a create, a size
// change, a delete, a rename) tell Windows programs watching the drive: one
// notification for every drive path that shows the changed remote path,
// queued for the next delivery.

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/directory/changes.hpp"
#include "mount/src/filesystem/notifications/pending.hpp"

#include <string_view>
#include <vector>

namespace voduzo::filesystem::notifications {

// Queues the change of `remote_path` for every drive path that shows it; a
// path no mount path shows queues nothing.
void queue_change(MountFileSystem& context, std::string_view remote_path, directory::ChangeKind kind,
                  bool is_directory);

// The modified notifications of `remote_path`, one per drive path that shows it.
std::vector<PendingNotification> modified_notifications(const MountFileSystem& context, std::string_view remote_path);

}  // namespace voduzo::filesystem::notifications
