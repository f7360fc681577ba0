#pragma once
// The end of the adapter's dispatcher: the mount's life ends. Fires the
// one-shot stop signal (once; a later call finds it gone) and sends
// StopReason::DispatcherStopped on the control channel every time (a channel
// nobody reads any more is ignored).

#include "mount/src/filesystem/context.hpp"

namespace voduzo::filesystem::operations {

void dispatcher_stopped(MountFileSystem& context, bool normally);

}  // namespace voduzo::filesystem::operations
