#pragma once
// What a user's SQL statement must leave alone in host-sim's own state: the
// definitions of its tables, views and indexes, and the rows of the tables
// that hold the host's objects (libraries, source files, members and their
// records, messages, locks). Statements change database files (tables named
// "T:...") and, through the host's own paths, the objects of the files they
// create or drop; nothing else.

#include "fuzz/support/check.hpp"
#include "host-sim/src/state/sql.hpp"
#include "host-sim/src/state/state.hpp"

#include <map>
#include <set>
#include <string>

namespace fuzz {

struct HostStateSnapshot {
    std::set<std::string> schema;
    std::map<std::string, long long> rows;
    std::set<std::string> seeded_objects;
};

inline HostStateSnapshot host_state_snapshot(hostsim::state::State& state) {
    HostStateSnapshot out;
    {
        hostsim::state::Statement s(state.db(),
                                    "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master "
                                    "WHERE name NOT LIKE 'T:%'");
        while (s.row()) out.schema.insert(s.text(0));
    }
    for (const char* table : {"libraries", "source_files", "members", "source_records", "user_messages"}) {
        hostsim::state::Statement s(state.db(), std::string("SELECT count(*) FROM ") + table);
        out.rows[table] = s.row() ? s.integer(0) : -1;
    }
    // Objects that are neither a database file made by SQL nor an alias.
    hostsim::state::Statement s(state.db(),
                                "SELECT library || '/' || name || ' ' || type FROM objects o WHERE NOT EXISTS "
                                "(SELECT 1 FROM sqlite_master m WHERE m.name = 'T:' || o.library || '.' || o.name) "
                                "AND attribute <> 'DDMF'");
    while (s.row()) out.seeded_objects.insert(s.text(0));
    return out;
}

// Checks that `now` keeps everything of `before` a statement must leave.
inline void check_host_state_kept(const HostStateSnapshot& before, const HostStateSnapshot& now) {
    for (const auto& definition : before.schema)
        FUZZ_CHECK(now.schema.contains(definition), "a statement dropped or changed the host's own " + definition);
    for (const auto& [table, count] : before.rows) {
        FUZZ_CHECK(now.rows.at(table) == count,
                   "a statement changed the rows of the host's own table " + table + ": " + std::to_string(count) +
                       " -> " + std::to_string(now.rows.at(table)));
    }
    for (const auto& object : before.seeded_objects)
        FUZZ_CHECK(now.seeded_objects.contains(object), "a statement removed the host's object " + object);
}

}  // namespace fuzz
