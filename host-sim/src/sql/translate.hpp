#pragma once
// The host's SQL dialect rewritten for SQLite: table references go through a
// resolver (libraries and files of the host state, QTEMP of the job, the
// catalog views), and the dialect's own spellings become SQLite's: the
// CONCAT operator, CAST ... CCSID n, CURRENT DATE, FETCH FIRST|NEXT n ROWS
// ONLY and OFFSET n ROWS (LIMIT and OFFSET), RRN(correlation), CREATE TABLE
// ... AS (query) WITH [NO] DATA.

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::sql {

inline constexpr std::size_t kMaxStatementBytes = 2 * 1024 * 1024;

// How SQLite keeps a column's values, after the host type in its declared
// type: as text (decimal floats, graphic strings, decimals with a fraction or
// of more than 15 digits). Tables made before decimals kept their digits
// may still name binary floats (decimals with a fraction).
inline constexpr std::string_view kStoredAsText = " STORED AS TEXT";
inline constexpr std::string_view kStoredAsReal = " STORED AS DOUBLE";
// Binary floats keep the value as written (BLOB in the declared type gives
// SQLite no affinity): SQLite's REAL affinity stores a whole number as an
// integer, and so -0.0 as 0. Their assignment trigger makes every other
// number a double.
inline constexpr std::string_view kStoredAsGiven = " STORED AS BLOB";

struct Token {
    enum class Kind { Word, Quoted, String, Number, Punct, Space };
    Kind kind = Kind::Space;
    std::string text;  // Word upper-cased; Quoted and String without quotes
};

// Splits a statement into tokens; comments become spaces. Fails on an
// unterminated string, quoted name or comment.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view sql);

struct TableName {
    std::string schema;  // empty when unqualified
    std::string name;
};

// What a table reference reads in SQLite, and the column that holds its
// relative record numbers (RRN): "rowid" for tables, a column of views over
// source members. Views are updated through triggers; SQLite does not let an
// UPDATE of a view name its correlation outside subqueries, so the rewriter
// leaves it off there.
struct ResolvedTable {
    std::string sql;
    std::string rrn_column = "rowid";
    bool view = false;
    // Declared types of the table's columns, upper-cased names, when the
    // resolver knows them: DIGITS needs a decimal column's precision.
    std::map<std::string, std::string> column_types = {};
};

using Resolver = std::function<ResolvedTable(const TableName&)>;

enum class StatementKind { CreateTable, DropTable, Query, Other };

struct Translation {
    StatementKind kind = StatementKind::Other;
    std::string sql;   // SQLite text
    TableName target;  // the table of CREATE TABLE / DROP TABLE
};

std::expected<Translation, std::string> translate(std::string_view statement, const Resolver& resolve);

// A string literal for SQLite.
std::string quote_literal(std::string_view text);
// A quoted identifier for SQLite.
std::string quote_identifier(std::string_view text);

}  // namespace hostsim::sql
