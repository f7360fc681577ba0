#include "host-sim/src/sql/unit_of_work.hpp"

#include "host-sim/src/state/allocations.hpp"
#include "host-sim/src/state/sql.hpp"
#include "host-sim/src/state/undo_log.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <set>

namespace hostsim::sql {
namespace {

// The members in each job's unit of work; what they held before is kept in
// the state (unit_members, unit_records).
struct Units {
    std::mutex mutex;
    std::map<std::uint32_t, std::set<UnitMember>> by_job;
};

Units& units() {
    static Units u;
    return u;
}

state::LockTarget unit_lock_target(const UnitMember& m) { return {m.library, m.file, "*FILE", m.member}; }

bool member_in_state(state::State& st, const UnitMember& m) {
    state::Statement s(st, "SELECT 1 FROM members WHERE library = ? AND file = ? AND name = ?");
    s.bind(1, m.library).bind(2, m.file).bind(3, m.member);
    return s.row();
}

std::set<UnitMember> take_unit(std::uint32_t job) {
    auto& u = units();
    std::lock_guard lock(u.mutex);
    auto it = u.by_job.find(job);
    if (it == u.by_job.end()) return {};
    auto members = std::move(it->second);
    u.by_job.erase(it);
    return members;
}

void release_unit_locks(state::State& st, std::uint32_t job, const std::set<UnitMember>& members) {
    for (const auto& member : members)
        (void)state::deallocate(st, job, unit_lock_target(member), state::LockState::ExclusiveAllowRead);
}

// Runs `statements` (separated by semicolons, ?1 the job when `job` is
// given) as one step of the state: all or nothing.
bool in_one_step(state::State& st, const char* name, const std::vector<const char*>& statements,
                 std::optional<std::uint32_t> job) {
    // What the unit keeps is the host's own bookkeeping, never part of a
    // statement's undo log.
    state::PausedRecording not_logged;
    if (!st.exec(std::string("SAVEPOINT ") + name)) return false;
    for (const char* text : statements) {
        state::Statement s(st.db(), text);
        if (job) s.bind(1, std::int64_t{*job});
        if (!s.done()) {
            spdlog::error("sql: {} failed: {}", name, sqlite3_errmsg(st.db()));
            (void)st.exec(std::string("ROLLBACK TO ") + name + "; RELEASE " + name);
            return false;
        }
    }
    return st.exec(std::string("RELEASE ") + name).has_value();
}

// The kept members back as they were (records and change time); every
// job's, or one job's (?1).
constexpr const char* kRestoreRecords[] = {
    "DELETE FROM source_records WHERE EXISTS (SELECT 1 FROM unit_members u WHERE {u.job} "
    "u.library = source_records.library AND u.file = source_records.file AND u.member = source_records.member)",
    "INSERT INTO source_records(library, file, member, rrn, srcseq, srcdat, srcdta) "
    "SELECT r.library, r.file, r.member, r.rrn, r.srcseq, r.srcdat, r.srcdta FROM unit_records r "
    "WHERE {r.job} EXISTS (SELECT 1 FROM members m WHERE m.library = r.library AND m.file = r.file AND m.name = r.member)",
    "UPDATE members SET changed = u.changed, changed_usec = u.changed_usec FROM unit_members u "
    "WHERE {u.job} members.library = u.library AND members.file = u.file AND members.name = u.member",
};

// The text for one job ({x.job} becomes "x.job = ?1 AND") or for all.
std::string with_job(std::string text, bool job) {
    const auto at = text.find('{');
    const auto end = text.find('}', at);
    const auto column = text.substr(at + 1, end - at - 1);
    text.replace(at, end - at + 1, job ? column + " = ?1 AND" : "");
    return text;
}

}  // namespace

bool join_unit_of_work(state::State& st, std::uint32_t job, const UnitMember& member) {
    {
        auto& u = units();
        std::lock_guard lock(u.mutex);
        auto found = u.by_job.find(job);
        if (found != u.by_job.end() && found->second.contains(member)) return true;
    }
    if (!member_in_state(st, member)) return true;  // no such member: the statement itself fails or changes nothing
    if (!state::allocate(st, job, unit_lock_target(member), state::LockState::ExclusiveAllowRead)) return false;
    // The member's records and change time go into the state before the
    // statement changes anything, in one step: a host that stops before the
    // unit ends finds them at its next start and puts them back.
    state::PausedRecording not_logged;
    bool kept = st.exec("SAVEPOINT unit_keep").has_value();
    const auto bind_member = [&](state::Statement& s) {
        s.bind(1, std::int64_t{job}).bind(2, member.library).bind(3, member.file).bind(4, member.member);
        return s.done();
    };
    if (kept) {
        state::Statement clear(st.db(), "DELETE FROM unit_records WHERE job = ?1 AND library = ?2 AND file = ?3 AND member = ?4");
        state::Statement times(st.db(),
                               "INSERT OR REPLACE INTO unit_members(job, library, file, member, changed, changed_usec) "
                               "SELECT ?1, library, file, name, changed, changed_usec FROM members "
                               "WHERE library = ?2 AND file = ?3 AND name = ?4");
        state::Statement records(st.db(),
                                 "INSERT INTO unit_records(job, library, file, member, rrn, srcseq, srcdat, srcdta) "
                                 "SELECT ?1, library, file, member, rrn, srcseq, srcdat, srcdta FROM source_records "
                                 "WHERE library = ?2 AND file = ?3 AND member = ?4");
        kept = bind_member(clear) && bind_member(times) && bind_member(records);
        if (!kept) (void)st.exec("ROLLBACK TO unit_keep");
        (void)st.exec("RELEASE unit_keep");
    }
    if (!kept) {
        spdlog::error("sql: job {} could not keep {}/{}({}) for its unit of work", job, member.library, member.file,
                      member.member);
        (void)state::deallocate(st, job, unit_lock_target(member), state::LockState::ExclusiveAllowRead);
        return false;
    }
    auto& u = units();
    std::lock_guard lock(u.mutex);
    u.by_job[job].insert(member);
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
    if (members.empty()) return;
    // Dropping the kept copies is the commit: from here on a restart keeps
    // the new text.
    if (!in_one_step(st, "unit_commit",
                     {"DELETE FROM unit_records WHERE job = ?1", "DELETE FROM unit_members WHERE job = ?1"}, job))
        spdlog::error("sql: job {} could not commit its unit of work", job);
    release_unit_locks(st, job, members);
    spdlog::debug("sql: job {} committed changes to {} member(s)", job, members.size());
}

std::size_t roll_back_unit_of_work(state::State& st, std::uint32_t job) {
    const auto members = take_unit(job);
    if (members.empty()) return 0;
    std::size_t restored = 0;
    for (const auto& m : members) restored += member_in_state(st, m) ? 1 : 0;  // not when removed by the job itself
    std::vector<std::string> texts;
    for (const char* t : kRestoreRecords) texts.push_back(with_job(t, true));
    if (!in_one_step(st, "unit_rollback",
                     {texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), "DELETE FROM unit_records WHERE job = ?1",
                      "DELETE FROM unit_members WHERE job = ?1"},
                     job)) {
        spdlog::error("sql: job {} could not roll back its unit of work", job);
        restored = 0;
    }
    release_unit_locks(st, job, members);
    spdlog::info("sql: job {} rolled back changes to {} member(s)", job, restored);
    return restored;
}

std::size_t roll_back_units_of_ended_host(state::State& st) {
    std::size_t kept = 0;
    {
        state::Statement s(st.db(), "SELECT count(*) FROM unit_members");
        if (s.row()) kept = static_cast<std::size_t>(s.integer(0));
    }
    if (kept == 0) return 0;
    std::vector<std::string> texts;
    for (const char* t : kRestoreRecords) texts.push_back(with_job(t, false));
    if (!in_one_step(st, "unit_recovery",
                     {texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), "DELETE FROM unit_records",
                      "DELETE FROM unit_members"},
                     std::nullopt))
        return 0;
    spdlog::info("sql: {} member(s) of units of work a stopped host left open put back as they were", kept);
    return kept;
}

}  // namespace hostsim::sql
