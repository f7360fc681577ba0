#include "host-sim/src/state/member_changes.hpp"

#include "host-sim/src/state/sql.hpp"

namespace hostsim::state {

Status rename_member(State& state, const std::string& library, const std::string& file, const std::string& member,
                     const std::string& new_name) {
    auto lock = state.lock();
    if (!state.member_exists(library, file, member)) return Status::MemberNotFound;
    if (state.member_exists(library, file, new_name)) return Status::AlreadyExists;
    if (!state.exec("SAVEPOINT rename_member")) return Status::Failed;
    auto undo = [&] {
        (void)state.exec("ROLLBACK TO rename_member; RELEASE rename_member");
        return Status::Failed;
    };
    // The records follow their member: the new row first, the records moved
    // over, the old row last (the records' key refers to the member row).
    Statement insert(state.db(),
                     "INSERT INTO members(library, file, name, type, text, created, changed) "
                     "SELECT library, file, ?, type, text, created, ? FROM members "
                     "WHERE library = ? AND file = ? AND name = ?");
    insert.bind(1, new_name).bind(2, now_seconds()).bind(3, library).bind(4, file).bind(5, member);
    if (!insert.done()) return undo();
    Statement move(state.db(), "UPDATE source_records SET member = ? WHERE library = ? AND file = ? AND member = ?");
    move.bind(1, new_name).bind(2, library).bind(3, file).bind(4, member);
    if (!move.done()) return undo();
    Statement remove(state.db(), "DELETE FROM members WHERE library = ? AND file = ? AND name = ?");
    remove.bind(1, library).bind(2, file).bind(3, member);
    if (!remove.done()) return undo();
    if (!state.exec("RELEASE rename_member")) return undo();
    return Status::Ok;
}

Status change_member_type(State& state, const std::string& library, const std::string& file, const std::string& member,
                          const std::string& type) {
    auto lock = state.lock();
    if (!state.member_exists(library, file, member)) return Status::MemberNotFound;
    Statement update(state.db(), "UPDATE members SET type = ? WHERE library = ? AND file = ? AND name = ?");
    update.bind(1, type).bind(2, library).bind(3, file).bind(4, member);
    if (!update.done()) return Status::Failed;
    state.touch_member(library, file, member);
    return Status::Ok;
}

Status change_member_text(State& state, const std::string& library, const std::string& file, const std::string& member,
                          const std::string& text) {
    auto lock = state.lock();
    if (!state.member_exists(library, file, member)) return Status::MemberNotFound;
    Statement update(state.db(), "UPDATE members SET text = ? WHERE library = ? AND file = ? AND name = ?");
    update.bind(1, text).bind(2, library).bind(3, file).bind(4, member);
    if (!update.done()) return Status::Failed;
    state.touch_member(library, file, member);
    return Status::Ok;
}

}  // namespace hostsim::state
