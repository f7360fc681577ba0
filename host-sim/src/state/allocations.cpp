#include "host-sim/src/state/allocations.hpp"

#include "host-sim/src/state/sql.hpp"

// The allocations table lives with the rest of the state (State::open makes
// it and empties it: locks never survive a restart).

namespace hostsim::state {

std::optional<LockState> parse_lock_state(std::string_view t) {
    if (t == "*SHRRD") return LockState::SharedRead;
    if (t == "*SHRNUPD") return LockState::SharedNoUpdate;
    if (t == "*SHRUPD") return LockState::SharedUpdate;
    if (t == "*EXCLRD") return LockState::ExclusiveAllowRead;
    if (t == "*EXCL") return LockState::Exclusive;
    return std::nullopt;
}

std::string_view lock_state_name(LockState s) {
    switch (s) {
        case LockState::SharedRead:
            return "*SHRRD";
        case LockState::SharedNoUpdate:
            return "*SHRNUPD";
        case LockState::SharedUpdate:
            return "*SHRUPD";
        case LockState::ExclusiveAllowRead:
            return "*EXCLRD";
        case LockState::Exclusive:
            return "*EXCL";
    }
    return "*SHRRD";
}

bool locks_conflict(LockState a, LockState b) {
    using L = LockState;
    if (a == L::Exclusive || b == L::Exclusive) return true;
    if (a == L::ExclusiveAllowRead || b == L::ExclusiveAllowRead) {
        auto other = a == L::ExclusiveAllowRead ? b : a;
        return other != L::SharedRead;
    }
    // Both shared: update and no-update exclude each other.
    return (a == L::SharedUpdate && b == L::SharedNoUpdate) || (a == L::SharedNoUpdate && b == L::SharedUpdate);
}

std::optional<std::uint32_t> conflicting_holder(State& state, std::uint32_t job, const LockTarget& t,
                                                LockState wanted) {
    Statement s(state,
                "SELECT job, lock FROM allocations WHERE job <> ? AND library = ? AND object = ? AND type = ? "
                "AND (member = ? OR member = '' OR ? = '')");
    s.bind(1, std::int64_t{job})
        .bind(2, t.library)
        .bind(3, t.object)
        .bind(4, t.type)
        .bind(5, t.member)
        .bind(6, t.member);
    while (s.row()) {
        auto held = parse_lock_state(s.text(1));
        if (held && locks_conflict(*held, wanted)) return static_cast<std::uint32_t>(s.integer(0));
    }
    return std::nullopt;
}

bool allocate(State& state, std::uint32_t job, const LockTarget& t, LockState wanted) {
    if (conflicting_holder(state, job, t, wanted)) return false;
    Statement s(state,
                "INSERT INTO allocations(job, library, object, type, member, lock, count) VALUES (?, ?, ?, ?, ?, ?, 1) "
                "ON CONFLICT(job, library, object, type, member, lock) DO UPDATE SET count = count + 1");
    s.bind(1, std::int64_t{job}).bind(2, t.library).bind(3, t.object).bind(4, t.type).bind(5, t.member);
    s.bind(6, lock_state_name(wanted));
    return s.done();
}

bool deallocate(State& state, std::uint32_t job, const LockTarget& t, LockState held) {
    auto name = lock_state_name(held);
    Statement q(state,
                "SELECT count FROM allocations WHERE job = ? AND library = ? AND object = ? AND type = ? "
                "AND member = ? AND lock = ?");
    q.bind(1, std::int64_t{job}).bind(2, t.library).bind(3, t.object).bind(4, t.type).bind(5, t.member).bind(6, name);
    if (!q.row()) return false;
    auto count = q.integer(0);
    Statement u(state,
                count > 1 ? "UPDATE allocations SET count = count - 1 WHERE job = ? AND library = ? AND object = ? "
                            "AND type = ? AND member = ? AND lock = ?"
                          : "DELETE FROM allocations WHERE job = ? AND library = ? AND object = ? AND type = ? "
                            "AND member = ? AND lock = ?");
    u.bind(1, std::int64_t{job}).bind(2, t.library).bind(3, t.object).bind(4, t.type).bind(5, t.member).bind(6, name);
    return u.done();
}

void release_job_locks(State& state, std::uint32_t job) {
    Statement(state, "DELETE FROM allocations WHERE job = ?").bind(1, std::int64_t{job}).step();
}

std::vector<Allocation> allocations(State& state) {
    Statement s(state, "SELECT job, library, object, type, member, lock, count FROM allocations ORDER BY job");
    std::vector<Allocation> out;
    while (s.row()) {
        Allocation a;
        a.job = static_cast<std::uint32_t>(s.integer(0));
        a.target = LockTarget{s.text(1), s.text(2), s.text(3), s.text(4)};
        a.state = parse_lock_state(s.text(5)).value_or(LockState::SharedRead);
        a.count = static_cast<int>(s.integer(6));
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace hostsim::state
