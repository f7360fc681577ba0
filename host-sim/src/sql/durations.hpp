#pragma once
// Date and time arithmetic of the host's SQL: HS_DURATION(value, n, unit)
// for a labeled duration (TS + 1 DAY, D - 2 MONTHS) and DATE(x), which
// refuses a date that does not exist (SQL0181) rather than rolling it over.

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

namespace hostsim::sql {

void register_durations(sqlite3* db);

// The unit of a labeled duration word ("DAYS" and "DAY" are DAY), or none.
std::optional<std::string> duration_unit(std::string_view word);

}  // namespace hostsim::sql
