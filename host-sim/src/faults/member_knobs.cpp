/*
 * Keeps a process-wide queue of member edits and other changes that act as another job would, and
 * a log of what they did. The schedule functions fill the queue, fire_scheduled_changes takes out
 * the entries due at a server's request point and runs them, and take_member_edit_log hands over
 * the results. One mutex guards queue and log, and it is not held while a change runs.
 */
#include "host-sim/src/faults/member_knobs.hpp"

#include "host-sim/src/fileserver/members.hpp"
#include "host-sim/src/state/allocations.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace hostsim::faults {
namespace {

struct Knobs {
    std::mutex mutex;
    std::vector<MemberEdit> pending;
    std::vector<ScheduledChange> changes;
    std::vector<std::string> log;
};

Knobs& knobs() {
    static Knobs k;
    return k;
}

}  // namespace

std::string_view edit_outcome_name(EditOutcome outcome) {
    switch (outcome) {
        case EditOutcome::Applied:
            return "applied";
        case EditOutcome::InUse:
            return "in use";
        case EditOutcome::NotFound:
            return "not found";
    }
    return "unknown";
}

// One hold of the state lock covers the existence check, the lock check and the write, so no job
// can take or remove the member in between. A write that fails is answered as NotFound too.
EditOutcome apply_member_edit(state::State& state, const MemberEdit& edit) {
    auto lock = state.lock();
    if (!state.member_exists(edit.library, edit.file, edit.member)) return EditOutcome::NotFound;
    const state::LockTarget target{edit.library, edit.file, "*FILE", edit.member};
    if (state::conflicting_holder(state, 0, target, state::LockState::SharedUpdate)) return EditOutcome::InUse;
    std::vector<state::SourceRecord> records;
    records.reserve(edit.lines.size());
    const auto today = fileserver::today_yymmdd();
    // Lists shorter than `lines` are filled up: with sequences {5.0} and three lines the records
    // are numbered 5, 2 and 3, and a line without a date gets today's.
    for (std::size_t i = 0; i < edit.lines.size(); ++i)
        records.push_back({i < edit.sequences.size() ? edit.sequences[i] : static_cast<double>(i + 1),
                           i < edit.dates.size() ? edit.dates[i] : today, edit.lines[i]});
    return state.write_records(edit.library, edit.file, edit.member, records) == state::Status::Ok
               ? EditOutcome::Applied
               : EditOutcome::NotFound;
}

// Server and point are compared exactly when the edit falls due; "*" is no wildcard here, unlike
// in a fault.
void schedule_member_edit(MemberEdit edit) {
    auto& k = knobs();
    std::lock_guard lock(k.mutex);
    k.pending.push_back(std::move(edit));
}

void schedule_change(ScheduledChange change) {
    auto& k = knobs();
    std::lock_guard lock(k.mutex);
    k.changes.push_back(std::move(change));
}

namespace {

// Takes the entries of `from` scheduled for this server and point.
template <class T>
std::vector<T> take_due(std::vector<T>& from, std::string_view server, std::string_view point) {
    // Keeps the order of scheduling in both the entries taken and those left, so that two edits of
    // one member happen in the order they were set.
    std::vector<T> due;
    for (auto it = from.begin(); it != from.end();) {
        if (it->server == server && it->point == point) {
            due.push_back(std::move(*it));
            it = from.erase(it);
        } else {
            ++it;
        }
    }
    return due;
}

}  // namespace

void fire_scheduled_changes(state::State& state, std::string_view server, std::string_view point) {
    std::vector<MemberEdit> due;
    std::vector<ScheduledChange> changes;
    {
        // The due entries are moved out first and the mutex released: apply may then schedule
        // something itself, and no other thread waits for the knobs while an edit holds the state
        // lock.
        auto& k = knobs();
        std::lock_guard lock(k.mutex);
        if (k.pending.empty() && k.changes.empty()) return;
        due = take_due(k.pending, server, point);
        changes = take_due(k.changes, server, point);
    }
    // Changes run before edits, whichever was scheduled first.
    for (auto& change : changes) {
        const auto outcome = change.apply();
        spdlog::info("another job's change of {} at {}/{}: {}", change.what, server, point, outcome);
        auto& k = knobs();
        std::lock_guard lock(k.mutex);
        k.log.push_back(fmt::format("{} at {}/{}: {}", change.what, server, point, outcome));
    }
    for (const auto& edit : due) {
        const auto outcome = apply_member_edit(state, edit);
        spdlog::info("another job's edit of {}/{}({}) at {}/{}: {}", edit.library, edit.file, edit.member, server,
                     point, edit_outcome_name(outcome));
        auto& k = knobs();
        std::lock_guard lock(k.mutex);
        k.log.push_back(fmt::format("{}/{}({}) at {}/{}: {}", edit.library, edit.file, edit.member, server, point,
                                    edit_outcome_name(outcome)));
    }
}

// The log stays, so what has already fired can still be read.
void clear_member_edits() {
    auto& k = knobs();
    std::lock_guard lock(k.mutex);
    k.pending.clear();
    k.changes.clear();
}

std::vector<std::string> take_member_edit_log() {
    auto& k = knobs();
    std::lock_guard lock(k.mutex);
    return std::exchange(k.log, {});
}

}  // namespace hostsim::faults
