#pragma once
// The state that every one-shot command job of a mount shares: the session
// handle from which it signs on, a gate that lets at most four of them hold host
// sessions at once, and the job setting the command jobs pass along.

#include "rudiv/src/filesystem/session_handle.hpp"

#include "base/async/semaphore.hpp"

#include <cstdint>

namespace rudiv::one_shot {

inline constexpr std::size_t kConcurrentOperations = 4;

struct OneShotOperationState {
    filesystem::SharedSessionHandle session;
    base::async::Semaphore gate{kConcurrentOperations};
    // The 48-bit job setting: its low 32 bits and the 16 bits above them.
    std::uint32_t setting_low = 0;
    std::uint16_t setting_high = 0;
};

// `setting` holds the 48-bit setting in its low bits; bits 48-63 are dropped.
OneShotOperationState new_operation_state(filesystem::SharedSessionHandle session, std::uint64_t setting);

}  // namespace rudiv::one_shot
