/*
 * Turns the end of the dispatcher into two notices, the stop signal first and then the control
 * message; `normally` only reaches the log.
 */
#include "mount/src/filesystem/operations/dispatcher_stopped.hpp"

#include "mount/src/filesystem/operations/frame.hpp"

#include "base/log/log.hpp"

namespace voduzo::filesystem::operations {

void dispatcher_stopped(MountFileSystem& context, bool normally) {
    QV_DEBUG(kOperationsLogTarget, "WinFsp dispatcher stopped", {"normally", normally});
    fire_stop_signal(context);
    context.send_stop(StopReason::DispatcherStopped);
}

}  // namespace voduzo::filesystem::operations
