#pragma once
// Runs SQL text that must be exactly one SQLite statement: text that holds
// anything but blanks after its first statement is refused before anything
// runs, so no quoting slip can smuggle a second statement in.

#include <sqlite3.h>

#include <expected>
#include <string>
#include <string_view>

namespace hostsim::sql {

inline constexpr std::string_view kMoreThanOneStatement = "only one statement allowed";

// Prepares `sql` as one statement and steps it to its end (rows are
// discarded); the error is SQLite's message or kMoreThanOneStatement.
std::expected<void, std::string> run_one_statement(sqlite3* db, std::string_view sql);

}  // namespace hostsim::sql
