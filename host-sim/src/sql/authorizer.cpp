#include "host-sim/src/sql/authorizer.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

namespace hostsim::sql {
namespace {

std::string upper_name(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// SQLite's own functions a statement of the host's dialect may call: values,
// texts, dates, numbers, aggregates and windows; none that reads or changes
// anything outside the statement.
const std::set<std::string>& builtin_allowed() {
    static const std::set<std::string> names = {
        "ABS", "AVG", "CHANGES", "CHAR", "COALESCE", "COUNT", "CUME_DIST", "CURRENT_DATE", "CURRENT_TIME",
        "CURRENT_TIMESTAMP", "DATE", "DATETIME", "DENSE_RANK", "FIRST_VALUE", "FORMAT", "GLOB", "GROUP_CONCAT",
        "HEX", "IFNULL", "IIF", "INSTR", "JULIANDAY", "LAG", "LAST_INSERT_ROWID", "LAST_VALUE", "LEAD", "LENGTH",
        "LIKE", "LIKELIHOOD", "LIKELY", "LOWER", "LTRIM", "MAX", "MIN", "NTH_VALUE", "NTILE", "NULLIF",
        "PERCENT_RANK", "PRINTF", "QUOTE", "RANDOM", "RANDOMBLOB", "RANK", "REPLACE", "ROUND", "ROW_NUMBER",
        "RTRIM", "SIGN", "STRFTIME", "SUBSTR", "SUBSTRING", "SUM", "TIME", "TOTAL", "TOTAL_CHANGES", "TRIM",
        "TYPEOF", "UNICODE", "UNIXEPOCH", "UNLIKELY", "UPPER", "ZEROBLOB",
        // mathematics
        "ACOS", "ACOSH", "ASIN", "ASINH", "ATAN", "ATAN2", "ATANH", "CEIL", "CEILING", "COS", "COSH", "DEGREES",
        "EXP", "FLOOR", "LN", "LOG", "LOG10", "LOG2", "MOD", "PI", "POW", "POWER", "RADIANS", "SIN", "SINH", "SQRT",
        "TAN", "TANH", "TRUNC",
        // JSON values
        "JSON", "JSON_ARRAY", "JSON_ARRAY_LENGTH", "JSON_EXTRACT", "JSON_GROUP_ARRAY", "JSON_GROUP_OBJECT",
        "JSON_INSERT", "JSON_OBJECT", "JSON_PATCH", "JSON_QUOTE", "JSON_REMOVE", "JSON_REPLACE", "JSON_SET",
        "JSON_TYPE", "JSON_VALID"};
    return names;
}

// The functions a connection has that SQLite did not build in.
std::set<std::string> added_functions(sqlite3* db) {
    std::set<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_function_list WHERE builtin = 0", -1, &s, nullptr) ==
        SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            if (name) out.insert(upper_name(name));
        }
    }
    sqlite3_finalize(s);
    return out;
}

// What the library's extensions give every connection (full-text search,
// r-trees, ...): none of them is the dialect's.
const std::set<std::string>& extension_functions() {
    static const std::set<std::string> names = [] {
        sqlite3* db = nullptr;
        std::set<std::string> out;
        if (sqlite3_open(":memory:", &db) == SQLITE_OK) out = added_functions(db);
        sqlite3_close(db);
        return out;
    }();
    return names;
}

// The functions host-sim itself gave the connection (the dialect's).
std::set<std::string> own_functions(sqlite3* db) {
    auto out = added_functions(db);
    for (const auto& name : extension_functions()) out.erase(name);
    return out;
}

// Host-sim's own tables (and SQLite's schema tables), in upper case.
std::set<std::string> own_tables(sqlite3* db) {
    std::set<std::string> out = {"SQLITE_MASTER", "SQLITE_SCHEMA", "SQLITE_TEMP_MASTER", "SQLITE_TEMP_SCHEMA"};
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE 'T:%'",
                           -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            if (name) out.insert(upper_name(name));
        }
    }
    sqlite3_finalize(s);
    return out;
}

struct Check {
    std::set<std::string> own_functions;
    std::set<std::string> own_tables;
    bool creating = false;  // a new database file's definition goes into the schema
};

bool data_file(const char* table) { return table && std::string_view(table).starts_with("T:"); }

// The host's own views and their triggers (a statement's common table
// expressions cannot have such names: the dialect refuses them).
bool host_view(const char* name) {
    if (!name) return false;
    const std::string_view n(name);
    return n.starts_with("DB:") || n.starts_with("S:") || n.starts_with("A:") || n == "SYSIBM.SYSDUMMY1" ||
           n == "QSYS2.SYSTABLES" || n == "QSYS2.SYSTEM_STATUS_INFO";
}

int authorize(void* context, int action, const char* a, const char* b, const char* database, const char* inner) {
    auto& check = *static_cast<Check*>(context);
    // What one of the host's views or triggers does for the statement.
    if (host_view(inner)) return SQLITE_OK;
    const std::string_view db = database ? database : "";
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        case SQLITE_READ:
            // The host's views and the connection's tables are all temporary.
            if (db == "temp" || data_file(a)) return SQLITE_OK;
            if (check.creating && db == "main" && a && std::string_view(a) == "sqlite_master") return SQLITE_OK;
            // A table, view or common table expression named without reading
            // a column of it: anything but the host's own tables.
            if (db.empty() && a && !check.own_tables.contains(upper_name(a))) return SQLITE_OK;
            break;
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
            if (db == "temp" || data_file(a)) return SQLITE_OK;
            // SQLite asks this of a CREATE TABLE before the table itself (and
            // refuses it to any statement but schema changes).
            if (db == "main" && a && std::string_view(a) == "sqlite_master") return SQLITE_OK;
            break;
        case SQLITE_CREATE_TABLE:
            if (data_file(a) && db == "main") {
                check.creating = true;
                return SQLITE_OK;
            }
            break;
        case SQLITE_CREATE_INDEX:
            // The indexes of a new database file's keys.
            if (check.creating && data_file(b) && db == "main") return SQLITE_OK;
            break;
        case SQLITE_FUNCTION: {
            const auto name = upper_name(b ? b : "");
            if (builtin_allowed().contains(name) || check.own_functions.contains(name)) return SQLITE_OK;
            break;
        }
        default:
            break;
    }
    spdlog::debug("sql: refused action {} on {} {} in {}", action, a ? a : "", b ? b : "", db);
    return SQLITE_DENY;
}

thread_local Check current;

}  // namespace

UserStatementGuard::UserStatementGuard(sqlite3* db) : db_(db) {
    current.own_functions = own_functions(db);
    current.own_tables = own_tables(db);
    current.creating = false;
    sqlite3_set_authorizer(db_, authorize, &current);
}

UserStatementGuard::~UserStatementGuard() { sqlite3_set_authorizer(db_, nullptr, nullptr); }

}  // namespace hostsim::sql
