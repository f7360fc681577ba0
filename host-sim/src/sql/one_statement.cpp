/*
 * Compiles the text with SQLite, checks what is left behind the first statement, and only then
 * steps it, so refused text changes nothing.
 */
#include "host-sim/src/sql/one_statement.hpp"

#include <algorithm>
#include <climits>

namespace hostsim::sql {

std::expected<void, std::string> run_one_statement(sqlite3* db, std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("statement too long"));
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::unexpected(std::string(sqlite3_errmsg(db)));
    }
    // SQLite compiles empty or comment-only text without an error but yields no statement.
    if (!statement) return std::unexpected(std::string("no statement"));
    const std::string_view rest = tail ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : std::string_view{};
    // For "DELETE FROM a; " the rest is one blank and passes; a trailing comment or a second
    // semicolon is refused like a second statement.
    if (!std::all_of(rest.begin(), rest.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; })) {
        sqlite3_finalize(statement);
        return std::unexpected(std::string(kMoreThanOneStatement));
    }
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    std::expected<void, std::string> result;
    // The message is copied before later calls on the connection can replace it.
    if (rc != SQLITE_DONE) result = std::unexpected(std::string(sqlite3_errmsg(db)));
    sqlite3_finalize(statement);
    return result;
}

}  // namespace hostsim::sql
