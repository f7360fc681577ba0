#pragma once
// The host's rules for storing a value in a column: HS_ASSIGN(value, type,
// column) gives the value as a column of the host type holds it (a decimal
// cut to its scale, blanks past a character length cut) or fails in the
// host's terms: SQL0404 / 22001 too long, SQL0406 / 22003 out of range,
// SQL0181 / 22007 no real date, time or timestamp.

#include <sqlite3.h>

#include <string_view>

namespace hostsim::sql {

void register_assignment(sqlite3* db);

// Whether the declared type is a binary float that keeps its values as
// written (their assignment gives a double for any number).
bool is_binary_float(std::string_view declared_type);

// Whether a column of the declared host type gets its values checked.
bool checks_assignment(std::string_view declared_type);

}  // namespace hostsim::sql
