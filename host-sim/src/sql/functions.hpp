#pragma once
// Scalar functions of the host's SQL dialect that SQLite lacks or spells
// differently: CONCAT, DECIMAL, MOD, YEAR, MONTH, DAY.

#include <sqlite3.h>

namespace hostsim::sql {

void register_functions(sqlite3* db);

}  // namespace hostsim::sql
