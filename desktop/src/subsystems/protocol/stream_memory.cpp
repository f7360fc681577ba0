#include "desktop/src/subsystems/protocol/stream_memory.hpp"

#include <malloc.h>

namespace quovanta::subsystems::protocol {

void keep_stream_buffers_in_the_heap() {
    // Setting either also ends the C library's own moving of the mapping
    // threshold, so both are set.
    (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    (void)::mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace quovanta::subsystems::protocol
