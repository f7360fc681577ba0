#pragma once
// The status codes the drive's operations answer with: the volume layer's one
// table, under the names the drive's code uses.

#include "platform/src/volume/status.hpp"

namespace voduzo::filesystem::errors {

using namespace platform::volume::status_codes;

// The host has no entry of that name, or no folder on the way to it.
inline bool is_not_found(NtStatus status) {
    return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND;
}

}  // namespace voduzo::filesystem::errors
