#pragma once
// Knobs that make the host behave like a busy shared system around source
// members, beside the reply-shaping faults:
// - another job's edit of a member, now or when a server reaches a request
//   point; it needs what an update by another job needs (no other job may
//   hold the member against updates), and is refused otherwise;
// - another job's change of anything else (an IFS file written or removed)
//   when a server reaches a request point.

#include "host-sim/src/state/state.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::faults {

struct MemberEdit {
    std::string library;
    std::string file;
    std::string member;
    std::vector<std::string> lines;   // the member's new records, numbered 1.00, 2.00, ...
    std::vector<double> sequences;    // their numbers instead, when given (one per line)
    std::vector<std::int64_t> dates;  // their dates instead of today, when given (one per line)
    std::string server;               // with `point`: when the edit happens; empty: at once
    std::string point;
};

enum class EditOutcome { Applied, InUse, NotFound };
std::string_view edit_outcome_name(EditOutcome outcome);

// Replaces the member's records as another job would (job 0, holding no lock).
EditOutcome apply_member_edit(state::State& state, const MemberEdit& edit);
void schedule_member_edit(MemberEdit edit);

// A change made when `server` next reaches `point`: `apply` makes it and
// answers its outcome; `what` names it in the log.
struct ScheduledChange {
    std::string what;
    std::string server;
    std::string point;
    std::function<std::string()> apply;
};
void schedule_change(ScheduledChange change);

// Applies the edits and changes scheduled for this server and point, each
// once, before the request there is served.
void fire_scheduled_changes(state::State& state, std::string_view server, std::string_view point);
// Forgets the scheduled edits and changes that have not fired.
void clear_member_edits();
// What the scheduled edits and changes that fired did, oldest first; emptied
// by the call.
std::vector<std::string> take_member_edit_log();

}  // namespace hostsim::faults
