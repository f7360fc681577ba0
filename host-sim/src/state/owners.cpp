/*
 * Keeps two side tables next to the library rows: one owner per object and one type per library.
 * Each public function takes the state lock, creates the tables when they are missing and then
 * runs a single statement, so callers need no setup call. A missing row is a normal state: reads
 * answer it with a default, and writes insert or overwrite.
 */
#include "host-sim/src/state/owners.hpp"

#include "host-sim/src/state/sql.hpp"

namespace hostsim::state {
namespace {

// Both callers' tables hang on the library, not on the object, so this schema drops rows when a
// library goes but not when one object does; forget_object_owner covers that case.
void ensure_owners(State& state) {
    (void)state.exec(
        "CREATE TABLE IF NOT EXISTS object_owners ("
        " library TEXT NOT NULL REFERENCES libraries(name) ON DELETE CASCADE,"
        " name TEXT NOT NULL, type TEXT NOT NULL, owner TEXT NOT NULL,"
        " PRIMARY KEY (library, name, type));"
        "CREATE TABLE IF NOT EXISTS library_types ("
        " library TEXT PRIMARY KEY REFERENCES libraries(name) ON DELETE CASCADE, type TEXT NOT NULL)");
}

}  // namespace

std::string object_owner(State& state, const std::string& library, const std::string& name, const std::string& type) {
    auto lock = state.lock();
    ensure_owners(state);
    Statement s(state.db(), "SELECT owner FROM object_owners WHERE library = ? AND name = ? AND type = ?");
    s.bind(1, library).bind(2, name).bind(3, type);
    return s.row() ? s.text(0) : std::string(kDefaultOwner);
}

// The conflict clause makes a second call for the same key replace the owner. False means the
// statement did not complete.
bool set_object_owner(State& state, const std::string& library, const std::string& name, const std::string& type,
                      const std::string& owner) {
    auto lock = state.lock();
    ensure_owners(state);
    Statement s(state.db(),
                "INSERT INTO object_owners(library, name, type, owner) VALUES (?, ?, ?, ?) "
                "ON CONFLICT(library, name, type) DO UPDATE SET owner = excluded.owner");
    s.bind(1, library).bind(2, name).bind(3, type).bind(4, owner);
    return s.done();
}

// Afterwards object_owner answers kDefaultOwner for this key again.
void forget_object_owner(State& state, const std::string& library, const std::string& name, const std::string& type) {
    auto lock = state.lock();
    ensure_owners(state);
    Statement s(state.db(), "DELETE FROM object_owners WHERE library = ? AND name = ? AND type = ?");
    s.bind(1, library).bind(2, name).bind(3, type);
    (void)s.done();
}

std::string library_type(State& state, const std::string& library) {
    auto lock = state.lock();
    ensure_owners(state);
    Statement s(state.db(), "SELECT type FROM library_types WHERE library = ?");
    s.bind(1, library);
    // PROD is not stored by default; it is what a library without a row reads as.
    return s.row() ? s.text(0) : std::string("PROD");
}

void set_library_type(State& state, const std::string& library, const std::string& type) {
    auto lock = state.lock();
    ensure_owners(state);
    Statement s(state.db(),
                "INSERT INTO library_types(library, type) VALUES (?, ?) "
                "ON CONFLICT(library) DO UPDATE SET type = excluded.type");
    s.bind(1, library).bind(2, type);
    (void)s.done();
}

}  // namespace hostsim::state
