/*
 * Multiplies in 64 bits, so 4294968 seconds (4294968000 ms) is clamped to 4294967295 instead of
 * wrapping to 704.
 */
#include "mount/src/main/driver.hpp"

#include <limits>

namespace voduzo::main {

std::uint32_t info_timeout_ms(std::uint32_t cache_ttl_seconds) {
    const std::uint64_t ms = static_cast<std::uint64_t>(cache_ttl_seconds) * 1000;
    return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(ms);
}

}  // namespace voduzo::main
