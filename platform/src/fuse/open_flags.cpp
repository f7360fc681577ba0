/*
 * Picks the access mask from the access mode alone, then derives truncation and append from that
 * mask, so neither is set without write access.
 */
#include "platform/src/fuse/open_flags.hpp"

#include "platform/src/volume/records.hpp"

#include <fcntl.h>

namespace platform::fuse {

OpenIntent intent_for_open_flags(int flags) {
    using namespace volume;
    constexpr std::uint32_t kRead = kFileReadData | kFileReadEa | kFileReadAttributes | kReadControl | kSynchronize;
    constexpr std::uint32_t kWrite =
        kFileWriteData | kFileAppendData | kFileWriteEa | kFileWriteAttributes | kSynchronize;
    OpenIntent intent;
    switch (flags & O_ACCMODE) {
        case O_WRONLY:
            // Attribute reading is added because fstat works on a write-only descriptor.
            intent.granted_access = kWrite | kFileReadAttributes;
            break;
        case O_RDWR:
            intent.granted_access = kRead | kWrite;
            break;
        // O_RDONLY lands here; with O_TRUNC added, `truncate` still stays false.
        default:
            intent.granted_access = kRead;
            break;
    }
    const bool writes = (intent.granted_access & kFileWriteData) != 0;
    intent.truncate = writes && (flags & O_TRUNC) != 0;
    intent.append = writes && (flags & O_APPEND) != 0;
    return intent;
}

}  // namespace platform::fuse
