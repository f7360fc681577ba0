#pragma once
// What a user's SQL statement may touch, enforced by SQLite itself while the
// statement is prepared: the rows of the host's database files (tables
// "T:<library>.<file>"), the host's views over its own state (temporary
// views, and what they and their triggers read and change), new database
// files, and functions of an allow list. Everything else (host-sim's own
// state tables, the schema, ATTACH, PRAGMA, other functions) is refused, and
// the statement fails as one without authority (SQL0551, 42501).

#include <sqlite3.h>

#include <string_view>

namespace hostsim::sql {

// SQLite's messages for a refused statement hold one of these.
inline constexpr std::string_view kNotAuthorized = "not authorized";
inline constexpr std::string_view kProhibited = "prohibited";

// While alive, statements prepared on `db` are checked.
class UserStatementGuard {
public:
    explicit UserStatementGuard(sqlite3* db);
    ~UserStatementGuard();
    UserStatementGuard(const UserStatementGuard&) = delete;
    UserStatementGuard& operator=(const UserStatementGuard&) = delete;

private:
    sqlite3* db_;
};

}  // namespace hostsim::sql
