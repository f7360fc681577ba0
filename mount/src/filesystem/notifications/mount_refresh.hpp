#pragma once
// The destination refresh of a running mount: after another program changed
// host content the drive shows (a copy into one of its folders), everything
// the drive keeps about its mount paths is dropped and the change is queued
// for the folder that shows the destination.

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/notifications/pending.hpp"

#include <memory>

namespace voduzo::filesystem::notifications {

// The refresh over the context's caches, property store and notification
// queue, for the mount paths of its layout. Holds the context weakly: once
// the mount is gone, the caches are unavailable.
std::shared_ptr<DestinationRefresh> mount_destination_refresh(const SharedContext& context);

}  // namespace voduzo::filesystem::notifications
