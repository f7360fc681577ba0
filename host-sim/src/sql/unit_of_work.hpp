#pragma once
// Units of work of RUNSQL statements run under commitment control (COMMIT
// other than *NONE) over source members: a job's changes to a member stay
// pending until the job commits (the COMMIT command) and are undone by
// ROLLBACK or when the job ends without committing (its connection dropped),
// as a host undoes the uncommitted work of an ended job.
//
// The first change of a unit to a member keeps the member's records and
// change time in the state (unit_members, unit_records) before the change
// is made, and the job holds the member *EXCLRD until the unit ends: a
// commit drops the kept copy, a rollback puts it back, each in one step, and
// a host that stopped (killed) while a unit was open puts it back at its
// next start, so a member holds either its old or its new text. Meanwhile
// other jobs may read it (they see the pending changes, as jobs without
// commitment control do) but not change it, so putting the kept records back
// undoes only this job's work. A rolled-back member gets its old change time
// back: its text is the one that time stood for.
//
// Every function is called with the host state's lock held.

#include "host-sim/src/state/state.hpp"

#include <compare>
#include <cstdint>
#include <string>

namespace hostsim::sql {

struct UnitMember {
    std::string library;  // library key
    std::string file;
    std::string member;
    auto operator<=>(const UnitMember&) const = default;
};

// Enters the member into the job's unit of work before a statement changes
// it (a member already in the unit stays as first kept). False, with nothing
// kept, when another job holds a lock that keeps this job from changing it.
bool join_unit_of_work(state::State& state, std::uint32_t job, const UnitMember& member);

// Whether the job has a unit of work with members in it.
bool unit_of_work_pending(std::uint32_t job);

// Ends the job's unit of work keeping its changes.
void commit_unit_of_work(state::State& state, std::uint32_t job);

// Ends the job's unit of work putting every member it changed back as it was
// when the unit first changed it. Returns the number of members put back.
std::size_t roll_back_unit_of_work(state::State& state, std::uint32_t job);

// At the start, before any job: puts back every member a unit of work of the
// host's earlier run had changed without a commit (no job outlives a
// restart). Returns the number of members put back.
std::size_t roll_back_units_of_ended_host(state::State& state);

}  // namespace hostsim::sql
