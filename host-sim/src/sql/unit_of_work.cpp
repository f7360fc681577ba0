#include "host-sim/src/sql/unit_of_work.hpp"

#include "host-sim/src/state/allocations.hpp"
#include "host-sim/src/state/sql.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace hostsim::sql {
namespace {

// A member's records and change time (to the microsecond) as they were when
// the unit of work first touched it; a rollback restores both, so the member
// shows the same version it had before.
struct ChangeTime {
    std::int64_t seconds = 0;
    std::int64_t micros = 0;
};

struct KeptMember {
    std::vector<state::SourceRecord> records;
    ChangeTime changed;
};

struct Units {
    std::mutex mutex;
    std::map<std::uint32_t, std::map<UnitMember, KeptMember>> by_job;
};

Units& units() {
    static Units u;
    return u;
}

state::LockTarget unit_lock_target(const UnitMember& m) { return {m.library, m.file, "*FILE", m.member}; }

std::optional<ChangeTime> member_change_time(state::State& st, const UnitMember& m) {
    state::Statement s(st,
                       "SELECT changed, changed_usec FROM members WHERE library = ? AND file = ? AND name = ?");
    s.bind(1, m.library).bind(2, m.file).bind(3, m.member);
    if (!s.row()) return std::nullopt;
    return ChangeTime{s.integer(0), s.integer(1)};
}

std::map<UnitMember, KeptMember> take_unit(std::uint32_t job) {
    auto& u = units();
    std::lock_guard lock(u.mutex);
    auto it = u.by_job.find(job);
    if (it == u.by_job.end()) return {};
    auto members = std::move(it->second);
    u.by_job.erase(it);
    return members;
}

void release_unit_locks(state::State& st, std::uint32_t job, const std::map<UnitMember, KeptMember>& members) {
    for (const auto& [member, kept] : members)
        (void)state::deallocate(st, job, unit_lock_target(member), state::LockState::ExclusiveAllowRead);
}

}  // namespace

bool join_unit_of_work(state::State& st, std::uint32_t job, const UnitMember& member) {
    {
        auto& u = units();
        std::lock_guard lock(u.mutex);
        auto found = u.by_job.find(job);
        if (found != u.by_job.end() && found->second.contains(member)) return true;
    }
    const auto changed = member_change_time(st, member);
    if (!changed) return true;  // no such member: the statement itself fails or changes nothing
    if (!state::allocate(st, job, unit_lock_target(member), state::LockState::ExclusiveAllowRead)) return false;
    KeptMember kept{st.read_records(member.library, member.file, member.member), *changed};
    auto& u = units();
    std::lock_guard lock(u.mutex);
    u.by_job[job].emplace(member, std::move(kept));
    return true;
}

bool unit_of_work_pending(std::uint32_t job) {
    auto& u = units();
    std::lock_guard lock(u.mutex);
    auto found = u.by_job.find(job);
    return found != u.by_job.end() && !found->second.empty();
}

void commit_unit_of_work(state::State& st, std::uint32_t job) {
    const auto members = take_unit(job);
    release_unit_locks(st, job, members);
    if (!members.empty()) spdlog::debug("sql: job {} committed changes to {} member(s)", job, members.size());
}

std::size_t roll_back_unit_of_work(state::State& st, std::uint32_t job) {
    const auto members = take_unit(job);
    std::size_t restored = 0;
    for (const auto& [m, kept] : members) {
        if (!st.member_exists(m.library, m.file, m.member)) continue;  // removed by the job itself
        if (st.write_records(m.library, m.file, m.member, kept.records) != state::Status::Ok) {
            spdlog::error("sql: job {} could not roll back {}/{}({})", job, m.library, m.file, m.member);
            continue;
        }
        state::Statement(st,
                         "UPDATE members SET changed = ?, changed_usec = ? WHERE library = ? AND file = ? AND name = ?")
            .bind(1, kept.changed.seconds)
            .bind(2, kept.changed.micros)
            .bind(3, m.library)
            .bind(4, m.file)
            .bind(5, m.member)
            .step();
        ++restored;
    }
    release_unit_locks(st, job, members);
    if (!members.empty()) spdlog::info("sql: job {} rolled back changes to {} member(s)", job, restored);
    return restored;
}

}  // namespace hostsim::sql
