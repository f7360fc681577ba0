#pragma once
// The one place where a volume status becomes the errno a FUSE reply carries.

#include "platform/src/volume/status.hpp"

namespace platform::fuse {

// The errno for a failed volume operation (positive, never 0 for a failure);
// 0 for success codes. Statuses this table does not know answer EIO.
int errno_for_status(volume::NtStatus status);

}  // namespace platform::fuse
