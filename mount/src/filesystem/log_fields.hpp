#pragma once
// Field values of the drive's structured log lines.

#include "base/async/clock.hpp"

#include <chrono>
#include <cstdint>

namespace voduzo::filesystem {

// A duration in whole microseconds, as the `_us` fields carry it (0 for a
// negative one).
inline std::uint64_t whole_microseconds(base::async::Duration d) {
    if (d < base::async::Duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace voduzo::filesystem
