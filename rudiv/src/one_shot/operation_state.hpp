#pragma once
// The state that every one-shot command job of a mount shares: the session
// handle from which it signs on, a gate that lets at most four of them hold host
// sessions at once, the server ports its sessions connect to, and the time
// budgets of its sessions and commands with the clock they run on.

#include "rudiv/src/filesystem/session_handle.hpp"

#include "base/async/clock.hpp"
#include "base/async/semaphore.hpp"

#include <chrono>
#include <cstdint>

namespace rudiv::one_shot {

inline constexpr std::size_t kConcurrentOperations = 4;

// Three 16-bit values; the first is kept for the command-job set-up and not
// read by the one-shot operations.
struct OneShotPorts {
    std::uint16_t reserved = 0;
    std::uint16_t command_port = 0;
    std::uint16_t file_port = 0;
    friend bool operator==(const OneShotPorts&, const OneShotPorts&) = default;
};

// The ports from the 48-bit job setting word: bits 0-15, 16-31 and 32-47 in
// that order; bits 48-63 are dropped.
OneShotPorts ports_from_setting(std::uint64_t setting);

struct OneShotBudgets {
    std::chrono::milliseconds session_start{30'000};
    std::chrono::milliseconds session_close{5'000};
    // How long the work between job set-up and closing (the command itself and
    // what the operation does around it) may take before its outcome is given
    // up as unknown and the sessions are dropped.
    std::chrono::milliseconds command{600'000};
};

struct OneShotOperationState {
    filesystem::SharedSessionHandle session;
    base::async::Semaphore gate{kConcurrentOperations};
    OneShotPorts ports;
    OneShotBudgets budgets;
    base::async::Clock* clock = &base::async::steady_clock();
};
using OperationState = OneShotOperationState;

OneShotOperationState new_operation_state(filesystem::SharedSessionHandle session, OneShotPorts ports);

}  // namespace rudiv::one_shot
