#pragma once
// Knobs that make the host behave like a busy shared system around source
// members, beside the reply-shaping faults:
// - another job's edit of a member, now or when a server reaches a request
//   point; it needs what an update by another job needs (no other job may
//   hold the member against updates), and is refused otherwise.

#include "host-sim/src/state/state.hpp"

#include <cstdint>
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
// Applies the edits scheduled for this server and point, each once.
void fire_member_edits(state::State& state, std::string_view server, std::string_view point);
// Forgets the scheduled edits that have not fired.
void clear_member_edits();
// What the scheduled edits that fired did, oldest first; emptied by the call.
std::vector<std::string> take_member_edit_log();

}  // namespace hostsim::faults
