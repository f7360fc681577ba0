#pragma once
// Object allocations (locks) held by jobs, as ALCOBJ grants them and as open
// file-server handles hold them: kept in SQLite beside the QSYS objects so
// every server of the host sees the same locks. A lock never conflicts with
// another lock of the same job.

#include "host-sim/src/state/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::state {

enum class LockState { SharedRead, SharedNoUpdate, SharedUpdate, ExclusiveAllowRead, Exclusive };

// "*SHRRD", "*SHRNUPD", "*SHRUPD", "*EXCLRD", "*EXCL"; std::nullopt for other texts.
std::optional<LockState> parse_lock_state(std::string_view text);
std::string_view lock_state_name(LockState s);
bool locks_conflict(LockState a, LockState b);

// One lockable thing: an object, or one member of a file (member empty = the
// object itself).
struct LockTarget {
    std::string library;  // library key (a job's QTEMP key for QTEMP)
    std::string object;
    std::string type;  // "*FILE", ...
    std::string member;
};

struct Allocation {
    std::uint32_t job = 0;
    LockTarget target;
    LockState state = LockState::SharedRead;
    int count = 0;
};

// The job that holds a lock on `target` conflicting with `wanted`, if any
// other job does. A lock on the object conflicts with locks on its members.
std::optional<std::uint32_t> conflicting_holder(State& state, std::uint32_t job, const LockTarget& target,
                                                LockState wanted);

// Grants the lock (counting repeated grants) unless another job holds a
// conflicting one; false then.
bool allocate(State& state, std::uint32_t job, const LockTarget& target, LockState wanted);

// Releases one grant of the lock; false when the job holds no such lock.
bool deallocate(State& state, std::uint32_t job, const LockTarget& target, LockState held);

// Releases every lock of a job (at job end).
void release_job_locks(State& state, std::uint32_t job);

std::vector<Allocation> allocations(State& state);

}  // namespace hostsim::state
