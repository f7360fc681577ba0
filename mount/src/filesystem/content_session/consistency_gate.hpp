#pragma once
// The consistency gate orders reads of host content against changes of host
// content while the mount has content sessions of its own (whose reads travel
// over connections separate from the main pair): readers take the shared side
// and run side by side, changes take the exclusive (mutation) side and run
// alone, after the reads that hold the gate and before the reads that ask for
// it later (waiters are served in arrival order). One gate per mount, for all
// paths alike; it is never closed.
//
// Without any content session the gate does not apply: both acquires return
// at once with no guard and log nothing. Callers hold the guard for the whole
// of their host work. Waiting never blocks a runtime thread.

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/rwlock.hpp"

#include <optional>

namespace voduzo::filesystem::content_session {

class ConsistencyGate {
public:
    // `applies`: the mount has at least one content session. `clock` measures
    // the waits that are logged.
    ConsistencyGate(bool applies, base::async::Clock& clock) : applies_(applies), clock_(clock) {}

    bool applies() const { return applies_; }
    base::async::Clock& clock() { return clock_; }
    base::async::RwLock& lock() { return lock_; }

private:
    bool applies_;
    base::async::Clock& clock_;
    base::async::RwLock lock_;
};

// The read side, or no guard when the gate does not apply.
base::async::Awaitable<std::optional<base::async::ReadGuard>> acquire_read_gate(ConsistencyGate& gate);
// For callers outside the runtime: the read side when it can be had at once
// (nobody holds or waits for the mutation side), or no guard when the gate
// does not apply; nothing when the caller must wait through acquire_read_gate.
std::optional<std::optional<base::async::ReadGuard>> try_acquire_read_gate(ConsistencyGate& gate);
// The mutation side, or no guard when the gate does not apply.
base::async::Awaitable<std::optional<base::async::WriteGuard>> acquire_mutation_gate(ConsistencyGate& gate);

}  // namespace voduzo::filesystem::content_session
