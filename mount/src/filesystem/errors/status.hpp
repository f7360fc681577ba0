#pragma once
// The status codes the drive's operations answer with: the volume layer's one
// table, under the names the drive's code uses.

#include "platform/src/volume/status.hpp"

namespace voduzo::filesystem::errors {

using namespace platform::volume::status_codes;

}  // namespace voduzo::filesystem::errors
