#pragma once
// What an open(2) asks of the drive: the access a set of open flags grants
// and what the adapter does beyond the open itself.

#include <cstdint>

namespace platform::fuse {

struct OpenIntent {
    std::uint32_t granted_access = 0;
    // O_TRUNC with write access: the file is replaced by an empty one
    // (through the volume's overwrite, in one step with the open).
    bool truncate = false;
    // O_APPEND: every write goes to the end of the file.
    bool append = false;
};

OpenIntent intent_for_open_flags(int flags);

}  // namespace platform::fuse
