/*
 * Builds the text of the catalogue tools' SELECT statements without running them. `browse_sql`
 * checks the paging numbers first, then picks the statement by tool name and passes every
 * caller-supplied name through `quote_identifier` or `quote_literal` before joining it in. Both
 * refuse a name that `valid_name` rejects, and the first error goes straight back to the caller,
 * so a statement is either complete or absent. No state is kept between calls.
 */
#include "mount-sql/src/tools/definitions/browse.hpp"

#include "base/json/writer.hpp"

#include <limits>

namespace mount_sql::tools::definitions {

using mcp::server::tool_error;

namespace {

// 1–128 Unicode scalar values, none of them a control character (C0, DEL
// or C1). The text is UTF-8 (it came from JSON).
bool valid_name(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        const std::size_t n = base::json::utf8_sequence_length(text);
        // With a length of 0 there is nothing to decode; without this return the four-byte branch
        // would run and could read past the end of `text`.
        if (n == 0) return false;
        std::uint32_t cp;
        const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])); };
        // The lead byte's payload bits and six bits from each later byte form the code point: C3
        // A9 gives (3 << 6) | 0x29 = 0xE9 and passes, while C2 85 gives 0x85 and is refused as a
        // control character.
        if (n == 1) cp = b(0);
        else if (n == 2) cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        else if (n == 3) cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        else cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
        text.remove_prefix(n);
        // Counts code points, not bytes: 128 four-byte characters (512 bytes) pass, and a 129th
        // character fails whatever its width.
        if (++count > 128) return false;
    }
    return count >= 1;
}

// Doubles each `quote` inside the text, so a"b becomes "a""b". Going byte by byte is enough,
// because an ASCII quote never occurs inside a longer UTF-8 sequence.
std::string quoted(std::string_view text, char quote) {
    std::string out(1, quote);
    for (const char c : text) {
        out.push_back(c);
        if (c == quote) out.push_back(quote);
    }
    out.push_back(quote);
    return out;
}

mcp::server::ToolErrorData invalid_identifier() {
    return tool_error("invalidIdentifier", "An SQL identifier must contain 1–128 printable characters");
}

}  // namespace

Statement quote_identifier(std::string_view text) {
    if (!valid_name(text)) return std::unexpected(invalid_identifier());
    return quoted(text, '"');
}

// For names that are compared as values in a WHERE clause, where double quotes would make them
// column names: O'X becomes 'O''X'.
Statement quote_literal(std::string_view text) {
    if (!valid_name(text)) return std::unexpected(invalid_identifier());
    return quoted(text, '\'');
}

Statement require_sql_naming(std::string_view schema, std::string_view object, std::string_view naming) {
    char separator;
    // The match is exact, so "SQL" is refused. For QSYS2 and SYSTABLES, "sql" gives
    // "QSYS2"."SYSTABLES" and "system" gives "QSYS2"/"SYSTABLES".
    if (naming == "sql") separator = '.';
    else if (naming == "system") separator = '/';
    else
        return std::unexpected(
            tool_error("unsupportedNaming", "The connection did not advertise a supported naming convention"));
    auto s = quote_identifier(schema);
    if (!s) return s;
    auto o = quote_identifier(object);
    if (!o) return o;
    return *s + separator + *o;
}

Statement browse_sql(std::string_view tool, const Browse& browse, std::string_view naming) {
    // Page 0 would wrap to the largest value in the subtraction below, and a page size of 0 would
    // divide by zero in the overflow test.
    if (browse.page == 0 || browse.pageSize < 1 || browse.pageSize > 100 || browse.columns.size() > 128 ||
        browse.orderBy.size() > 128)
        return std::unexpected(tool_error("invalidArguments", "Pages start at 1; pageSize must be 1–100"));
    const std::uint64_t pages = browse.page - 1;
    // The division comes first so that the product after it cannot wrap; the product is then held
    // to the signed 64-bit range.
    if (pages != 0 && (pages > std::numeric_limits<std::uint64_t>::max() / browse.pageSize ||
                       pages * browse.pageSize > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        return std::unexpected(tool_error("invalidArguments", "Page offset exceeds the supported range"));
    // Page 3 with 50 rows a page gives OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY.
    const std::string paging = " OFFSET " + std::to_string(pages * browse.pageSize) + " ROWS FETCH NEXT " +
                               std::to_string(browse.pageSize) + " ROWS ONLY";
    const auto schema_required = [] { return std::unexpected(tool_error("invalidArguments", "schema is required")); };
    const auto table_required = [] { return std::unexpected(tool_error("invalidArguments", "table is required")); };
    if (tool == "list_schemas") {
        auto q = require_sql_naming("QSYS2", "SYSSCHEMAS", naming);
        if (!q) return q;
        return "SELECT SCHEMA_NAME FROM " + *q + " ORDER BY SCHEMA_NAME" + paging;
    }
    if (tool == "list_tables") {
        if (!browse.schema) return schema_required();
        auto q = require_sql_naming("QSYS2", "SYSTABLES", naming);
        if (!q) return q;
        auto s = quote_literal(*browse.schema);
        if (!s) return s;
        return "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM " + *q + " WHERE TABLE_SCHEMA = " + *s +
               " ORDER BY TABLE_NAME" + paging;
    }
    if (tool == "describe_table") {
        if (!browse.schema) return schema_required();
        if (!browse.table) return table_required();
        auto q = require_sql_naming("QSYS2", "SYSCOLUMNS", naming);
        if (!q) return q;
        auto s = quote_literal(*browse.schema);
        if (!s) return s;
        auto t = quote_literal(*browse.table);
        if (!t) return t;
        return "SELECT COLUMN_NAME, DATA_TYPE, LENGTH, NUMERIC_SCALE, IS_NULLABLE, ORDINAL_POSITION FROM " + *q +
               " WHERE TABLE_SCHEMA = " + *s + " AND TABLE_NAME = " + *t + " ORDER BY ORDINAL_POSITION" + paging;
    }
    if (tool == "read_table") {
        if (!browse.schema) return schema_required();
        if (!browse.table) return table_required();
        // The other tools fix their own ORDER BY; here the caller must give one, since OFFSET over
        // unordered rows could repeat or miss rows between pages.
        if (browse.orderBy.empty())
            return std::unexpected(tool_error(
                "orderingRequired", "Provide orderBy, preferably a unique key; pages are separate observations"));
        std::string columns;
        for (const auto& c : browse.columns) {
            auto q = quote_identifier(c);
            if (!q) return q;
            // A quoted name is never empty, so an empty `columns` means the first item here and an
            // absent column list after the loop.
            columns += (columns.empty() ? "" : ", ") + *q;
        }
        if (columns.empty()) columns = "*";
        std::string order;
        for (const auto& o : browse.orderBy) {
            auto q = quote_identifier(o.column);
            if (!q) return q;
            order += (order.empty() ? "" : ", ") + *q + (o.direction == Direction::Asc ? " ASC" : " DESC");
        }
        auto q = require_sql_naming(*browse.schema, *browse.table, naming);
        if (!q) return q;
        return "SELECT " + columns + " FROM " + *q + " ORDER BY " + order + paging;
    }
    return std::unexpected(tool_error("unknownTool", "Unknown SQL browsing tool"));
}

}  // namespace mount_sql::tools::definitions
