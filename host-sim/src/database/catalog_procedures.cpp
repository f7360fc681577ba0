// The catalog procedures clients call for their metadata:
// SYSIBM.SQLTABLES, SQLCOLUMNS, SQLPRIMARYKEYS, SQLFOREIGNKEYS,
// SQLSTATISTICS, SQLPROCEDURES, SQLPROCEDURECOLS and SQLGETTYPEINFO. Each
// answers one result set, a query of the host's dialect over the catalog
// views (QSYS2.SYSTABLES, SYSCOLUMNS, SYSCST, SYSKEYCST,
// SYSIBM.SQLFOREIGNKEYS) or, for the procedures and the types, rows of
// constants, with the columns and types of the ODBC/JDBC metadata results.
//
// Name arguments are search patterns ('%' any run, '_' one character, '\'
// escapes either); null, empty or '%' match every name. A pattern without
// wildcards compares exactly; one with wildcards goes to LIKE, which the
// SQLite underneath compares without regard to the case of ASCII letters.

#include "host-sim/src/database/procedures.hpp"
#include "host-sim/src/database/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace hostsim::database {
namespace {

// Longest argument: a table-type list or options text.
constexpr std::size_t kMaxText = 4000;

// Null is tested before the type, so a null argument of whatever type gives an empty optional, not
// an error. The limit counts the bytes of the string, and a text of exactly that many bytes still
// passes.
std::expected<std::optional<std::string>, SqlError> text_argument(const Argument& a, std::size_t limit) {
    if (a.null) return std::nullopt;
    const auto* text = std::get_if<std::string>(&a.scalar.value);
    if (!text) return std::unexpected(sql_error(-171, "42815", "A catalog argument must be character text."));
    if (text->size() > limit) return std::unexpected(sql_error(-171, "42815", "A catalog argument is too long."));
    return *text;
}

// A string literal of the dialect.
std::string quote(std::string_view text) {
    // The result includes its own enclosing quotes, and each quote inside is doubled, so O'HARE
    // becomes 'O''HARE'. The catalog queries are built as text without parameter markers, so a
    // name or type text from a client has to pass through here before it joins one; an apostrophe
    // would otherwise end the literal early.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// The order of the tests matters: the pattern is only dereferenced once it is known to hold a
// value. Just the single '%' is recognised; a pattern such as '%%' goes on to a real LIKE.
bool matches_all(const std::optional<std::string>& pattern) { return !pattern || pattern->empty() || *pattern == "%"; }

// " AND <column> ..." for a name pattern; nothing when it matches all.
std::string name_filter(std::string_view column, const std::optional<std::string>& pattern) {
    // Returning nothing for a pattern that matches all lets callers simply append the result to a
    // WHERE that already has a condition.
    if (matches_all(pattern)) return {};
    // The choice looks for the wildcard characters even when they are escaped. MY\_TABLE therefore
    // takes the LIKE branch below, where the escape is resolved and it finds MY_TABLE; an equality
    // would look for the backslash itself.
    if (pattern->find_first_of("%_") == std::string::npos)
        return fmt::format(" AND {} = {}", column, quote(*pattern));
    // The doubled backslash is C++ source only; the SQL reads ESCAPE '\'. A pattern MY\_T% on
    // TABLE_NAME gives: AND TABLE_NAME LIKE 'MY\_T%' ESCAPE '\'.
    return fmt::format(" AND {} LIKE {} ESCAPE '\\'", column, quote(*pattern));
}

// A pattern argument for like(): '%' when it matches all.
std::string search_pattern(const std::optional<std::string>& pattern) {
    // like() takes an empty pattern literally, as matching only an empty text, so a null or empty
    // argument has to be turned into '%' before it gets there.
    return matches_all(pattern) ? std::string("%") : *pattern;
}

// The keys of constraints (K) with their constraint (C).
constexpr std::string_view kConstraintKeys =
    "FROM QSYS2.SYSKEYCST K JOIN QSYS2.SYSCST C ON C.CONSTRAINT_SCHEMA = K.CONSTRAINT_SCHEMA "
    "AND C.CONSTRAINT_NAME = K.CONSTRAINT_NAME";

// A name argument that is a name, not a pattern (the tables of keys).
std::string exact_filter(std::string_view column, const std::optional<std::string>& name) {
    // A '%' or '_' in the name is an ordinary character here, unlike in name_filter. A null or
    // empty name leaves the column unrestricted, so the query then covers the keys of every schema
    // or table.
    if (!name || name->empty()) return {};
    return fmt::format(" AND {} = {}", column, quote(*name));
}

// Whether a LIKE pattern matches `text`, case included (the procedures are
// filtered here, not by SQL): one pass per pattern element over the
// positions of the text, so no pattern takes more than its length times
// the text's.
bool like(std::string_view pattern, std::string_view text) {
    // at[k] is set when the pattern elements read so far can match exactly the first k characters;
    // the extra slot stands for the whole text. For A%C over ABC the set positions go from {0} to
    // {1} after A, to {1,2,3} after %, and to {3} after C, which is the text's length, so it
    // matches.
    std::vector<char> at(text.size() + 1, 0), next(text.size() + 1);
    at[0] = 1;  // positions of the text the pattern so far can end at
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char p = pattern[i];
        // After the swap at the end of a round, next still holds the positions of an older
        // element. They must be cleared, as the branch for a single character only sets entries
        // and does not reset any.
        std::ranges::fill(next, 0);
        if (p == '%') {
            char reached = 0;
            // Once one position is reachable, a '%' makes each later one reachable too, so the
            // flag is carried along. The position itself stays reachable because '%' may match
            // nothing.
            for (std::size_t k = 0; k <= text.size(); ++k) next[k] = reached = reached || at[k];
        } else {
            // Whether the element is a wildcard is settled before the escape is resolved. For '\_'
            // p becomes '_' while any stays false, so only a real underscore matches.
            bool any = p == '_';
            // An escaped character is consumed together with its backslash by advancing i. A
            // backslash that ends the pattern has nothing to escape and is compared as itself.
            if (p == '\\' && i + 1 < pattern.size()) p = pattern[++i];
            // Each step consumes one character: position k moves to k + 1 if text[k] fits. The
            // loop stops before text.size(), so k + 1 stays within the vector and the end position
            // does not move further.
            for (std::size_t k = 0; k < text.size(); ++k)
                if (at[k] && (any || text[k] == p)) next[k + 1] = 1;
        }
        std::swap(at, next);
    }
    // The pattern must use up the whole text, so AB does not match ABC.
    return at[text.size()] != 0;
}

// A catalog argument that names another catalog matches nothing; a pattern
// (a client's '%') matches the host's catalog when it matches its name.
std::string catalog_filter(const ProcedureCall& call, const std::optional<std::string>& catalog) {
    // An empty result means the catalog matches. sql_procedures and sql_procedure_columns use just
    // that emptiness as their test, as they filter in C++ and have no WHERE to append to. The
    // comparison with the system name respects case.
    if (matches_all(catalog) || *catalog == call.host.config.system_name) return {};
    if (catalog->find_first_of("%_") != std::string::npos && like(*catalog, call.host.config.system_name)) return {};
    // The condition stays false for each row, so the query still runs and describes its columns
    // but returns none. A client asking for a foreign catalog gets an empty result set, not an
    // error.
    return " AND 1 = 0";
}

// The JDBC type of a catalog type name `expression` (SYSCOLUMNS abbreviates
// three of them to fit its eight characters).
std::string jdbc_type_of(std::string_view expression) {
    // The result is SQL text that the database evaluates, not a number. sql_columns passes a
    // column name, sql_procedure_columns a quoted type name, which is why both the short and the
    // full spellings (TIMESTMP and TIMESTAMP, VARG and VARGRAPHIC) are listed. A name not in the
    // list gives 1111.
    return fmt::format(
        "CASE {} WHEN 'SMALLINT' THEN 5 WHEN 'INTEGER' THEN 4 WHEN 'BIGINT' THEN -5 WHEN 'REAL' THEN 7 "
        "WHEN 'DOUBLE' THEN 8 WHEN 'DECIMAL' THEN 3 WHEN 'NUMERIC' THEN 2 WHEN 'DECFLOAT' THEN 1111 "
        "WHEN 'BOOLEAN' THEN 16 WHEN 'DATE' THEN 91 WHEN 'TIME' THEN 92 WHEN 'TIMESTMP' THEN 93 "
        "WHEN 'TIMESTAMP' THEN 93 WHEN 'CHAR' THEN 1 WHEN 'VARCHAR' THEN 12 WHEN 'GRAPHIC' THEN 1 "
        "WHEN 'VARG' THEN 12 WHEN 'VARGRAPHIC' THEN 12 WHEN 'BINARY' THEN -2 WHEN 'VARBIN' THEN -3 "
        "WHEN 'VARBINARY' THEN -3 WHEN 'BLOB' THEN 2004 WHEN 'CLOB' THEN 2005 WHEN 'DBCLOB' THEN 2005 "
        "WHEN 'ROWID' THEN -8 WHEN 'XML' THEN 2009 ELSE 1111 END",
        expression);
}

// A small integer argument (a flag or a type); none when null.
std::expected<std::optional<std::int64_t>, SqlError> catalog_integer(const Argument& a) {
    // There are two layers to unwrap: the outer one tells an error from an accepted argument, the
    // inner one a null from a number. Callers therefore test *n before they read **n.
    if (a.null) return std::nullopt;
    if (const auto* n = std::get_if<std::int64_t>(&a.scalar.value)) return *n;
    return std::unexpected(sql_error(-171, "42815", "A catalog argument must be an integer."));
}

// Whether an OPTIONS text asks for `option` ("GETSCHEMAS=1"), in any case.
bool has_option(const std::optional<std::string>& options, std::string_view option) {
    if (!options) return false;
    // Both the case folding and the removal of blanks work on a copy, so 'getSchemas = 1' is found
    // as GETSCHEMAS=1. The option passed in must itself be upper case and without blanks, or the
    // search cannot find it.
    std::string upper = *options;
    std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    upper.erase(std::remove(upper.begin(), upper.end(), ' '), upper.end());
    return upper.find(option) != std::string::npos;
}

// The table types of a type list ("TABLE,VIEW", "'TABLE','VIEW'").
std::vector<std::string> table_types(const std::optional<std::string>& list) {
    // An empty result stands for no restriction: sql_tables then adds no type condition at all. A
    // null list and a list of nothing but commas, blanks and quotes both end up that way.
    std::vector<std::string> out;
    if (!list) return out;
    std::string current;
    // Ends one entry: blanks and quotes are trimmed from both ends only, so 'materialized query
    // table' stays one type with its inner blanks and is upper-cased to match the names in the
    // query. current is cleared even when the entry was empty.
    auto flush = [&] {
        auto b = current.find_first_not_of(" '");
        auto e = current.find_last_not_of(" '");
        // An entry of only blanks or quotes is dropped, so 'TABLE,,VIEW' gives two types. If a
        // first kept character exists, a last one does too, so e needs no test of its own.
        if (b != std::string::npos) {
            auto word = current.substr(b, e - b + 1);
            std::ranges::transform(word, word.begin(), [](char c) {
                return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            });
            out.push_back(std::move(word));
        }
        current.clear();
    };
    for (char c : *list) {
        if (c == ',') flush();
        else current += c;
    }
    // The last entry has no comma after it, so it is still in current when the loop ends.
    flush();
    return out;
}

// The arguments of a catalog call as texts, in parameter order.
std::expected<std::vector<std::optional<std::string>>, SqlError> texts(const ProcedureCall& call) {
    // Nulls keep their place in the list, so a handler can index it by parameter number. The
    // indexing relies on prepare_statement, which turns down a CALL whose argument count differs
    // from the registered parameters. The first argument that is not text, or is too long, ends
    // the call.
    std::vector<std::optional<std::string>> out;
    for (const auto& a : call.arguments) {
        auto t = text_argument(a, kMaxText);
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

// SQLTABLES(CATALOG, SCHEMA, TABLE, TABLE_TYPES, OPTIONS)
std::expected<void, SqlError> sql_tables(ProcedureCall& call) {
    // OPTIONS selects one of three result shapes: the catalog, the schemas or the tables. Each
    // branch pushes one query text and returns.
    auto a = texts(call);
    if (!a) return std::unexpected(a.error());
    const auto& args = *a;
    // This is tested before the schema options, so a text that asks for both answers the catalogs.
    // The remaining arguments play no part in this result.
    if (has_option(args[4], "GETCATALOGS=1")) {
        // The one catalog, the host's own.
        call.result_sets.push_back(fmt::format("SELECT CAST({} AS VARCHAR(128)) AS TABLE_CAT FROM SYSIBM.SYSDUMMY1",
                                               quote(call.host.config.system_name)));
        return {};
    }
    if (has_option(args[4], "GETSCHEMAS=1") || has_option(args[4], "GETSCHEMAS=2")) {
        // The schemas alone, as a client's getSchemas reads them (2: with a
        // schema pattern).
        call.result_sets.push_back(fmt::format(
            "SELECT CAST(SCHEMA_NAME AS VARCHAR(128)) AS TABLE_SCHEM, CAST({0} AS VARCHAR(128)) AS TABLE_CATALOG "
            "FROM QSYS2.SYSSCHEMAS WHERE 1 = 1{1} ORDER BY 1",
            quote(call.host.config.system_name), catalog_filter(call, args[0]) + name_filter("SCHEMA_NAME", args[1])));
        return {};
    }
    // The same expression serves as the TABLE_TYPE column and in the filter on it, so a client
    // filters by the names it is shown: asking for VIEW finds rows of type V and of type L.
    constexpr std::string_view kType =
        "CASE TABLE_TYPE WHEN 'V' THEN 'VIEW' WHEN 'L' THEN 'VIEW' WHEN 'A' THEN 'ALIAS' "
        "WHEN 'M' THEN 'MATERIALIZED QUERY TABLE' ELSE 'TABLE' END";
    // Each filter is either empty or starts with AND, so they can be joined in any order behind
    // the WHERE 1 = 1 of the query.
    std::string where = catalog_filter(call, args[0]) + name_filter("TABLE_SCHEMA", args[1]) +
                        name_filter("TABLE_NAME", args[2]);
    auto types = table_types(args[3]);
    // The types become a quoted list, so 'table,view' adds IN ('TABLE', 'VIEW'). A type the CASE
    // expression does not produce is no error; it just matches no row.
    if (!types.empty()) {
        std::string list;
        for (const auto& t : types) {
            if (!list.empty()) list += ", ";
            list += quote(t);
        }
        where += fmt::format(" AND {} IN ({})", kType, list);
    }
    // Only the query's text is stored here. DatabaseJob::call keeps it for the statement, and
    // open_cursor translates and runs it when the client opens the result set, so a mistake in the
    // SQL shows up at that open and not at the CALL. ORDER BY counts result columns: type, schema,
    // name.
    call.result_sets.push_back(fmt::format(
        "SELECT CAST({0} AS VARCHAR(128)) AS TABLE_CAT, CAST(TABLE_SCHEMA AS VARCHAR(128)) AS TABLE_SCHEM, "
        "CAST(TABLE_NAME AS VARCHAR(128)) AS TABLE_NAME, CAST({1} AS VARCHAR(128)) AS TABLE_TYPE, "
        "CAST(TABLE_TEXT AS VARCHAR(2000)) AS REMARKS, CAST(NULL AS VARCHAR(128)) AS TYPE_CAT, "
        "CAST(NULL AS VARCHAR(128)) AS TYPE_SCHEM, CAST(NULL AS VARCHAR(128)) AS TYPE_NAME, "
        "CAST(NULL AS VARCHAR(128)) AS SELF_REFERENCING_COL_NAME, CAST(NULL AS VARCHAR(128)) AS REF_GENERATION "
        "FROM QSYS2.SYSTABLES WHERE 1 = 1{2} ORDER BY 4, 2, 3",
        quote(call.host.config.system_name), kType, where));
    return {};
}

// SQLCOLUMNS(CATALOG, SCHEMA, TABLE, COLUMN, OPTIONS)
std::expected<void, SqlError> sql_columns(ProcedureCall& call) {
    auto a = texts(call);
    if (!a) return std::unexpected(a.error());
    const auto& args = *a;
    // An expression over the view's column, used twice in the query: as DATA_TYPE, and as
    // SQL_DATA_TYPE for the types that are not dates or times.
    const auto kJdbcType = jdbc_type_of("DATA_TYPE");
    // The type's full name, as the metadata results name it.
    constexpr std::string_view kTypeName =
        "CASE DATA_TYPE WHEN 'TIMESTMP' THEN 'TIMESTAMP' WHEN 'VARG' THEN 'VARGRAPHIC' WHEN 'VARBIN' THEN "
        "'VARBINARY' ELSE DATA_TYPE END";
    std::string where = catalog_filter(call, args[0]) + name_filter("TABLE_SCHEMA", args[1]) +
                        name_filter("TABLE_NAME", args[2]) + name_filter("COLUMN_NAME", args[3]);
    // The numbered placeholders are not in order of use: {2} is the filter and {3} the type name.
    // A timestamp's size is 20 plus its precision, being 19 characters down to the seconds, the
    // point and the fraction: precision 6 gives 26. Dates and times report 9 as SQL_DATA_TYPE and
    // are told apart by SQL_DATETIME_SUB. Column 17 of the ORDER BY is ORDINAL_POSITION, so a
    // column inserted before it means changing that number.
    call.result_sets.push_back(fmt::format(
        "SELECT CAST({0} AS VARCHAR(128)) AS TABLE_CAT, CAST(TABLE_SCHEMA AS VARCHAR(128)) AS TABLE_SCHEM, "
        "CAST(TABLE_NAME AS VARCHAR(128)) AS TABLE_NAME, CAST(COLUMN_NAME AS VARCHAR(128)) AS COLUMN_NAME, "
        "CAST({1} AS SMALLINT) AS DATA_TYPE, CAST({3} AS VARCHAR(128)) AS TYPE_NAME, "
        "CAST(CASE DATA_TYPE WHEN 'DATE' THEN 10 WHEN 'TIME' THEN 8 "
        "WHEN 'TIMESTMP' THEN 20 + DATETIME_PRECISION ELSE COALESCE(NUMERIC_PRECISION, LENGTH) END AS INTEGER) "
        "AS COLUMN_SIZE, CAST(COALESCE(CHARACTER_OCTET_LENGTH, LENGTH) AS INTEGER) AS BUFFER_LENGTH, "
        "CAST(COALESCE(NUMERIC_SCALE, DATETIME_PRECISION) AS SMALLINT) AS DECIMAL_DIGITS, "
        "CAST(NUMERIC_PRECISION_RADIX AS SMALLINT) AS NUM_PREC_RADIX, "
        "CAST(CASE IS_NULLABLE WHEN 'Y' THEN 1 ELSE 0 END AS SMALLINT) AS NULLABLE, "
        "CAST(COLUMN_TEXT AS VARCHAR(2000)) AS REMARKS, CAST(NULL AS VARCHAR(2000)) AS COLUMN_DEF, "
        "CAST(CASE WHEN DATA_TYPE IN ('DATE', 'TIME', 'TIMESTMP') THEN 9 ELSE {1} END AS SMALLINT) "
        "AS SQL_DATA_TYPE, CAST(CASE DATA_TYPE WHEN 'DATE' THEN 1 WHEN 'TIME' THEN 2 WHEN 'TIMESTMP' THEN 3 "
        "ELSE NULL END AS SMALLINT) AS SQL_DATETIME_SUB, CAST(CHARACTER_OCTET_LENGTH AS INTEGER) "
        "AS CHAR_OCTET_LENGTH, CAST(ORDINAL_POSITION AS INTEGER) AS ORDINAL_POSITION, "
        "CAST(CASE IS_NULLABLE WHEN 'Y' THEN 'YES' ELSE 'NO' END AS VARCHAR(3)) AS IS_NULLABLE, "
        "CAST(NULL AS VARCHAR(128)) AS SCOPE_CATALOG, CAST(NULL AS VARCHAR(128)) AS SCOPE_SCHEMA, "
        "CAST(NULL AS VARCHAR(128)) AS SCOPE_TABLE, CAST(NULL AS SMALLINT) AS SOURCE_DATA_TYPE, "
        "CAST('NO' AS VARCHAR(3)) AS IS_AUTOINCREMENT, CAST('NO' AS VARCHAR(3)) AS IS_GENERATEDCOLUMN "
        "FROM QSYS2.SYSCOLUMNS WHERE 1 = 1{2} ORDER BY 2, 3, 17",
        quote(call.host.config.system_name), kJdbcType, where, kTypeName));
    return {};
}

// SQLPRIMARYKEYS(CATALOG, SCHEMA, TABLE, OPTIONS)
std::expected<void, SqlError> sql_primary_keys(ProcedureCall& call) {
    auto a = texts(call);
    if (!a) return std::unexpected(a.error());
    const auto& args = *a;
    // The names carry the prefix K because the query joins two views under aliases, and an
    // unqualified column that both have would be ambiguous.
    std::string where = catalog_filter(call, args[0]) + exact_filter("K.TABLE_SCHEMA", args[1]) +
                        exact_filter("K.TABLE_NAME", args[2]);
    // kConstraintKeys already holds the FROM and the JOIN, so the text goes straight on with
    // WHERE. A key over several columns gives one row for each, and KEY_SEQ, column 5 of the
    // ordering, keeps them in key order.
    call.result_sets.push_back(fmt::format(
        "SELECT CAST({0} AS VARCHAR(128)) AS TABLE_CAT, CAST(K.TABLE_SCHEMA AS VARCHAR(128)) AS TABLE_SCHEM, "
        "CAST(K.TABLE_NAME AS VARCHAR(128)) AS TABLE_NAME, CAST(K.COLUMN_NAME AS VARCHAR(128)) AS COLUMN_NAME, "
        "CAST(K.ORDINAL_POSITION AS SMALLINT) AS KEY_SEQ, CAST(K.CONSTRAINT_NAME AS VARCHAR(128)) AS PK_NAME "
        "{2} WHERE C.CONSTRAINT_TYPE = 'PRIMARY KEY'{1} ORDER BY 2, 3, 5",
        quote(call.host.config.system_name), where, kConstraintKeys));
    return {};
}

// SQLFOREIGNKEYS(PK_CATALOG, PK_SCHEMA, PK_TABLE, FK_CATALOG, FK_SCHEMA,
// FK_TABLE, OPTIONS): the keys that refer to a table (its exported keys),
// that a table holds (its imported keys), or between the two.
std::expected<void, SqlError> sql_foreign_keys(ProcedureCall& call) {
    auto a = texts(call);
    if (!a) return std::unexpected(a.error());
    const auto& args = *a;
    // Both catalog arguments are checked, and either one naming another catalog empties the
    // result. The parent's and the child's names are filtered independently, so giving only one
    // side lists all keys on that side.
    std::string where = catalog_filter(call, args[0]) + catalog_filter(call, args[3]) +
                        exact_filter("PKTABLE_SCHEM", args[1]) + exact_filter("PKTABLE_NAME", args[2]) +
                        exact_filter("FKTABLE_SCHEM", args[4]) + exact_filter("FKTABLE_NAME", args[5]);
    // Imported keys are ordered by the parent, exported ones by the child.
    bool imported = args[5] && !args[5]->empty();
    // Positions 2 and 3 are the parent's schema and table, 6 and 7 the child's, and 9 is KEY_SEQ.
    // When both tables are given the child counts, so the rows are ordered by the parent.
    call.result_sets.push_back(fmt::format(
        "SELECT CAST(PKTABLE_CAT AS VARCHAR(128)) AS PKTABLE_CAT, CAST(PKTABLE_SCHEM AS VARCHAR(128)) AS PKTABLE_SCHEM, "
        "CAST(PKTABLE_NAME AS VARCHAR(128)) AS PKTABLE_NAME, CAST(PKCOLUMN_NAME AS VARCHAR(128)) AS PKCOLUMN_NAME, "
        "CAST(FKTABLE_CAT AS VARCHAR(128)) AS FKTABLE_CAT, CAST(FKTABLE_SCHEM AS VARCHAR(128)) AS FKTABLE_SCHEM, "
        "CAST(FKTABLE_NAME AS VARCHAR(128)) AS FKTABLE_NAME, CAST(FKCOLUMN_NAME AS VARCHAR(128)) AS FKCOLUMN_NAME, "
        "CAST(KEY_SEQ AS SMALLINT) AS KEY_SEQ, CAST(UPDATE_RULE AS SMALLINT) AS UPDATE_RULE, "
        "CAST(DELETE_RULE AS SMALLINT) AS DELETE_RULE, CAST(FK_NAME AS VARCHAR(128)) AS FK_NAME, "
        "CAST(PK_NAME AS VARCHAR(128)) AS PK_NAME, CAST(DEFERRABILITY AS SMALLINT) AS DEFERRABILITY "
        "FROM SYSIBM.SQLFOREIGNKEYS WHERE 1 = 1{0} ORDER BY {1}, 9",
        where, imported ? "2, 3" : "6, 7"));
    return {};
}

// SQLPROCEDURES(CATALOG, SCHEMA, PROCEDURE, OPTIONS): the registered
// procedures, as rows of constants.
std::expected<void, SqlError> sql_procedures(ProcedureCall& call) {
    auto a = texts(call);
    if (!a) return std::unexpected(a.error());
    const auto& args = *a;
    // The catalog is judged once, before the loop. With another catalog each procedure is skipped
    // and the empty result below answers the call.
    bool other_catalog = !catalog_filter(call, args[0]).empty();
    std::string rows;
    const auto system = quote(call.host.config.system_name);
    // The patterns are matched by like(), which respects case: sqltables does not find SQLTABLES
    // here.
    for (const auto* p : registered_procedures()) {
        if (other_catalog || !like(search_pattern(args[1]), p->schema) || !like(search_pattern(args[2]), p->name))
            continue;
        // A parameter that goes both ways is counted on both sides. One IN, one INOUT and one OUT
        // parameter give 2 inputs and 2 outputs.
        int in = 0, out = 0;
        for (const auto& parameter : p->parameters) {
            if (parameter.direction != kOut) ++in;
            if (parameter.direction != kIn) ++out;
        }
        // Each procedure becomes one SELECT over the dummy table. The separator depends on rows
        // still being empty, so it is placed only between SELECTs. The column names of the union
        // come from its first SELECT.
        rows += fmt::format(
            "{}SELECT CAST({} AS VARCHAR(128)) AS PROCEDURE_CAT, CAST({} AS VARCHAR(128)) AS PROCEDURE_SCHEM, "
            "CAST({} AS VARCHAR(128)) AS PROCEDURE_NAME, CAST({} AS INTEGER) AS NUM_INPUT_PARAMS, "
            "CAST({} AS INTEGER) AS NUM_OUTPUT_PARAMS, CAST({} AS INTEGER) AS NUM_RESULT_SETS, "
            "CAST(NULL AS VARCHAR(2000)) AS REMARKS, CAST(1 AS SMALLINT) AS PROCEDURE_TYPE, "
            "CAST({} AS VARCHAR(128)) AS SPECIFIC_NAME FROM SYSIBM.SYSDUMMY1",
            rows.empty() ? "" : " UNION ALL ", system, quote(p->schema), quote(p->name), in, out,
            p->max_result_sets, quote(p->name));
    }
    // Without a match there would be nothing between the parentheses of the final query. This
    // SELECT has the same columns in the same order but a false condition, so the client still
    // gets a described result set, with no rows.
    if (rows.empty())
        rows = fmt::format(
            "SELECT CAST({} AS VARCHAR(128)) AS PROCEDURE_CAT, CAST(NULL AS VARCHAR(128)) AS PROCEDURE_SCHEM, "
            "CAST(NULL AS VARCHAR(128)) AS PROCEDURE_NAME, CAST(0 AS INTEGER) AS NUM_INPUT_PARAMS, "
            "CAST(0 AS INTEGER) AS NUM_OUTPUT_PARAMS, CAST(0 AS INTEGER) AS NUM_RESULT_SETS, "
            "CAST(NULL AS VARCHAR(2000)) AS REMARKS, CAST(1 AS SMALLINT) AS PROCEDURE_TYPE, "
            "CAST(NULL AS VARCHAR(128)) AS SPECIFIC_NAME FROM SYSIBM.SYSDUMMY1 WHERE 1 = 0",
            system);
    // Wrapping the union in a subquery lets one ORDER BY sort the whole of it, here by schema and
    // then name.
    call.result_sets.push_back("SELECT * FROM (" + rows + ") P ORDER BY 2, 3");
    return {};
}

// SQLSTATISTICS(CATALOG, SCHEMA, TABLE, UNIQUE, RESERVED, OPTIONS): the
// indexes of a table, as a client's getIndexInfo reads them: the keys of
// its primary key and unique constraints (the indexes the host makes for
// them) and of the indexes made for it (only the unique ones when UNIQUE is
// 0), ordered by NON_UNIQUE, TYPE, INDEX_NAME and ORDINAL_POSITION.
std::expected<void, SqlError> sql_statistics(ProcedureCall& call) {
    // texts() cannot be used here, because it would refuse the two integer arguments. The loop
    // takes the text ones only, so names[3] is argument 5, OPTIONS, and its place in this vector
    // is not its parameter number.
    std::vector<std::optional<std::string>> names;
    for (std::size_t i : {0u, 1u, 2u, 5u}) {
        auto t = text_argument(call.arguments[i], kMaxText);
        if (!t) return std::unexpected(t.error());
        names.push_back(std::move(*t));
    }
    std::optional<std::int64_t> unique_only;
    // Both flags must be integers or null, but only the value of argument 3, UNIQUE, is kept.
    for (std::size_t i : {3u, 4u}) {
        auto n = catalog_integer(call.arguments[i]);
        if (!n) return std::unexpected(n.error());
        if (i == 3) unique_only = *n;
    }
    // The constraints need no test of UNIQUE: the query takes only primary keys and unique
    // constraints, which belong in the answer either way.
    std::string where = catalog_filter(call, names[0]) + exact_filter("K.TABLE_SCHEMA", names[1]) +
                        exact_filter("K.TABLE_NAME", names[2]);
    // The indexes have a filter of their own because each half of the union has its own WHERE, the
    // catalog condition included. Only a UNIQUE of exactly 0 narrows them; a null leaves
    // unique_only without a value, which does not equal 0, so all indexes are listed.
    std::string indexes = catalog_filter(call, names[0]) + exact_filter("I.TABLE_SCHEMA", names[1]) +
                          exact_filter("I.TABLE_NAME", names[2]) +
                          (unique_only == std::optional<std::int64_t>{0} ? " AND I.IS_UNIQUE = 'U'" : "");
    // The second SELECT names no columns, since the union takes the names of the first. Its 13
    // values must therefore stay in the same order and number as those above; swapping two would
    // put them under the wrong names without an error.
    call.result_sets.push_back(fmt::format(
        "SELECT CAST({0} AS VARCHAR(128)) AS TABLE_CAT, CAST(K.TABLE_SCHEMA AS VARCHAR(128)) AS TABLE_SCHEM, "
        "CAST(K.TABLE_NAME AS VARCHAR(128)) AS TABLE_NAME, CAST(0 AS SMALLINT) AS NON_UNIQUE, "
        "CAST(K.CONSTRAINT_SCHEMA AS VARCHAR(128)) AS INDEX_QUALIFIER, "
        "CAST(K.CONSTRAINT_NAME AS VARCHAR(128)) AS INDEX_NAME, CAST(3 AS SMALLINT) AS TYPE, "
        "CAST(K.ORDINAL_POSITION AS SMALLINT) AS ORDINAL_POSITION, CAST(K.COLUMN_NAME AS VARCHAR(128)) AS COLUMN_NAME, "
        "CAST('A' AS CHAR(1)) AS ASC_OR_DESC, CAST(NULL AS INTEGER) AS CARDINALITY, CAST(NULL AS INTEGER) AS PAGES, "
        "CAST(NULL AS VARCHAR(128)) AS FILTER_CONDITION "
        "{2} WHERE C.CONSTRAINT_TYPE IN ('PRIMARY KEY', 'UNIQUE'){1} "
        "UNION ALL SELECT CAST({0} AS VARCHAR(128)), CAST(I.TABLE_SCHEMA AS VARCHAR(128)), "
        "CAST(I.TABLE_NAME AS VARCHAR(128)), CAST(CASE WHEN I.IS_UNIQUE = 'U' THEN 0 ELSE 1 END AS SMALLINT), "
        "CAST(I.INDEX_SCHEMA AS VARCHAR(128)), CAST(I.INDEX_NAME AS VARCHAR(128)), CAST(3 AS SMALLINT), "
        "CAST(S.ORDINAL_POSITION AS SMALLINT), CAST(S.COLUMN_NAME AS VARCHAR(128)), CAST(S.ORDERING AS CHAR(1)), "
        "CAST(NULL AS INTEGER), CAST(NULL AS INTEGER), CAST(NULL AS VARCHAR(128)) "
        "FROM QSYS2.SYSINDEXES I JOIN QSYS2.SYSKEYS S ON S.INDEX_SCHEMA = I.INDEX_SCHEMA "
        "AND S.INDEX_NAME = I.INDEX_NAME WHERE 1 = 1{3} ORDER BY 4, 7, 6, 8",
        quote(call.host.config.system_name), where, kConstraintKeys, indexes));
    return {};
}

// SQLPROCEDURECOLS(CATALOG, SCHEMA, PROCEDURE, PARAMETER, OPTIONS): the
// parameters of the registered procedures, as rows of constants.
std::expected<void, SqlError> sql_procedure_columns(ProcedureCall& call) {
    auto a = texts(call);
    if (!a) return std::unexpected(a.error());
    const auto& args = *a;
    const bool other_catalog = !catalog_filter(call, args[0]).empty();
    const auto system = quote(call.host.config.system_name);
    // (one row's columns, their values given in order)
    constexpr std::string_view kRow =
        "SELECT CAST({} AS VARCHAR(128)) AS PROCEDURE_CAT, CAST({} AS VARCHAR(128)) AS PROCEDURE_SCHEM, "
        "CAST({} AS VARCHAR(128)) AS PROCEDURE_NAME, CAST({} AS VARCHAR(128)) AS COLUMN_NAME, "
        "CAST({} AS SMALLINT) AS COLUMN_TYPE, CAST({} AS SMALLINT) AS DATA_TYPE, "
        "CAST({} AS VARCHAR(128)) AS TYPE_NAME, CAST({} AS INTEGER) AS COLUMN_SIZE, "
        "CAST({} AS INTEGER) AS BUFFER_LENGTH, CAST({} AS SMALLINT) AS DECIMAL_DIGITS, "
        "CAST({} AS SMALLINT) AS NUM_PREC_RADIX, CAST(1 AS SMALLINT) AS NULLABLE, "
        "CAST(NULL AS VARCHAR(2000)) AS REMARKS, CAST(NULL AS VARCHAR(2000)) AS COLUMN_DEF, "
        "CAST({} AS SMALLINT) AS SQL_DATA_TYPE, CAST(NULL AS SMALLINT) AS SQL_DATETIME_SUB, "
        "CAST({} AS INTEGER) AS CHAR_OCTET_LENGTH, CAST({} AS INTEGER) AS ORDINAL_POSITION, "
        "CAST('YES' AS VARCHAR(3)) AS IS_NULLABLE, CAST({} AS VARCHAR(128)) AS SPECIFIC_NAME FROM SYSIBM.SYSDUMMY1";
    std::string rows;
    for (const auto* p : registered_procedures()) {
        if (other_catalog || !like(search_pattern(args[1]), p->schema) || !like(search_pattern(args[2]), p->name))
            continue;
        // The index is the parameter's place in the procedure and is sent as ORDINAL_POSITION i +
        // 1. A filter on the parameter name skips rows but does not renumber them.
        for (std::size_t i = 0; i < p->parameters.size(); ++i) {
            const auto& parameter = p->parameters[i];
            if (!like(search_pattern(args[3]), parameter.name)) continue;
            // The declared type text is parsed with a default context, not the job's. A parameter
            // whose type cannot be parsed is left out of the result and does not fail the call.
            auto type = parse_type(parameter.type, TypeContext{});
            if (!type) continue;
            const auto type_text = type_name(*type);
            // The quoted type name goes into the CASE expression, so the database works out the
            // number: 'INTEGER' comes out as 4.
            const auto jdbc = jdbc_type_of(quote(type_text));
            const bool numeric = type->code == code::kSmallint || type->code == code::kInteger ||
                                 type->code == code::kBigint || type->code == code::kDecimal ||
                                 type->code == code::kNumeric;
            const bool text = type->is_text() || type->code == code::kChar || type->code == code::kVarchar;
            const auto length = catalog_length(*type);
            // The integer types report the digits of their largest value: 32767 has 5, 2147483647
            // has 10 and 9223372036854775807 has 19. DECIMAL and NUMERIC report their declared
            // precision, and the other types their catalog length.
            const std::string size = type->code == code::kSmallint  ? "5"
                                     : type->code == code::kInteger ? "10"
                                     : type->code == code::kBigint  ? "19"
                                                                   : std::to_string(numeric ? type->precision : length);
            // These are the JDBC column types of a procedure's parameter: 1 for in, 4 for out and
            // 2 for both ways.
            const int column_type = parameter.direction == kIn ? 1 : parameter.direction == kOut ? 4 : 2;
            if (!rows.empty()) rows += " UNION ALL ";
            // The placeholders of kRow have no numbers, so the 15 values must follow its order
            // exactly. fmt::runtime defers the check of the format to the call, where too few
            // values throw instead of failing to compile.
            rows += fmt::format(fmt::runtime(kRow), system, quote(p->schema), quote(p->name), quote(parameter.name),
                                column_type, jdbc, quote(type_text), size, type->width,
                                numeric ? std::to_string(type->scale) : "NULL", numeric ? "10" : "NULL", jdbc,
                                text ? std::to_string(length) : "NULL", i + 1, quote(p->name));
        }
    }
    // kRow ends with its FROM clause, so a false WHERE can be appended to turn it into an empty
    // result with the same columns.
    if (rows.empty())
        rows = fmt::format(fmt::runtime(kRow), system, "NULL", "NULL", "NULL", 0, 0, "NULL", 0, 0, "NULL", "NULL", 0,
                           "NULL", 0, "NULL") +
               " WHERE 1 = 0";
    // Column 18 is ORDINAL_POSITION, which puts the parameters of each procedure in the order they
    // are declared.
    call.result_sets.push_back("SELECT * FROM (" + rows + ") P ORDER BY 2, 3, 18");
    return {};
}

// SQLGETTYPEINFO(DATA_TYPE, OPTIONS): the host's types (all of them for
// data type 0 or null, else those of that JDBC type), as getTypeInfo reads
// them, ordered by DATA_TYPE.
std::expected<void, SqlError> sql_type_info(ProcedureCall& call) {
    // Argument 0 is read as an integer and argument 1 as text, so texts() does not fit this call
    // either.
    auto wanted = catalog_integer(call.arguments[0]);
    if (!wanted) return std::unexpected(wanted.error());
    if (auto options = text_argument(call.arguments[1], kMaxText); !options) return std::unexpected(options.error());
    // One row of the table below, initialised by position: a field added or moved here means
    // changing each row.
    struct Type {
        const char* name;
        int data_type;
        // The unit depends on the type: decimal digits where radix is 10, binary digits where it
        // is 2 (24 for REAL, 53 for DOUBLE), and a length for character and binary types.
        long long size;
        // A null prefix says that literals of the type are written without quotes; prefix and
        // suffix are then both sent as NULL.
        const char* prefix;
        const char* create_params;
        // A radix of 0 means the type has none and is sent as NULL. In searchable, 2 is the usual
        // metadata value for a type that works in any comparison except LIKE.
        int case_sensitive, searchable, unsigned_attribute, fixed, minimum_scale, maximum_scale, radix;
    };
    // (searchable 3: in any WHERE; 1: only with LIKE; 0: not at all)
    static constexpr Type kTypes[] = {
        {"BIGINT", -5, 19, nullptr, nullptr, 0, 2, 0, 0, 0, 0, 10},
        {"VARBINARY", -3, 32739, "X'", "length", 0, 2, 0, 0, 0, 0, 0},
        {"BINARY", -2, 32765, "X'", "length", 0, 2, 0, 0, 0, 0, 0},
        {"CHAR", 1, 32765, "'", "length", 1, 3, 0, 0, 0, 0, 0},
        {"NUMERIC", 2, 63, nullptr, "precision,scale", 0, 2, 0, 1, 0, 63, 10},
        {"DECIMAL", 3, 63, nullptr, "precision,scale", 0, 2, 0, 1, 0, 63, 10},
        {"INTEGER", 4, 10, nullptr, nullptr, 0, 2, 0, 0, 0, 0, 10},
        {"SMALLINT", 5, 5, nullptr, nullptr, 0, 2, 0, 0, 0, 0, 10},
        {"REAL", 7, 24, nullptr, nullptr, 0, 2, 0, 0, 0, 0, 2},
        {"DOUBLE", 8, 53, nullptr, nullptr, 0, 2, 0, 0, 0, 0, 2},
        {"VARCHAR", 12, 32739, "'", "length", 1, 3, 0, 0, 0, 0, 0},
        {"BOOLEAN", 16, 1, nullptr, nullptr, 0, 2, 0, 0, 0, 0, 0},
        {"DATE", 91, 10, "'", nullptr, 0, 2, 0, 0, 0, 0, 0},
        {"TIME", 92, 8, "'", nullptr, 0, 2, 0, 0, 0, 0, 0},
        {"TIMESTAMP", 93, 32, "'", nullptr, 0, 2, 0, 0, 0, 12, 0},
        {"BLOB", 2004, 2147483647, nullptr, "length", 0, 0, 0, 0, 0, 0, 0},
        {"CLOB", 2005, 2147483647, "'", "length", 1, 1, 0, 0, 0, 0, 0},
    };
    // A null pointer becomes the bare word NULL and other texts a quoted literal, so a missing
    // prefix reaches the client as null and not as a string.
    auto text = [](const char* v) { return v ? quote(v) : std::string("NULL"); };
    std::string rows;
    for (const auto& t : kTypes) {
        // The tests go from the outside in: no value or 0 keeps all types, and another number
        // keeps only its equal. Asking for 12 leaves just VARCHAR.
        if (*wanted && **wanted != 0 && **wanted != t.data_type) continue;
        if (!rows.empty()) rows += " UNION ALL ";
        // The name and the type number are each used twice, which is why the placeholders are
        // numbered. The suffix is derived from the prefix: X' is closed by a plain quote, and a
        // plain quote closes itself.
        rows += fmt::format(
            "SELECT CAST({0} AS VARCHAR(128)) AS TYPE_NAME, CAST({1} AS SMALLINT) AS DATA_TYPE, "
            "CAST({2} AS INTEGER) AS COLUMN_SIZE, CAST({3} AS VARCHAR(128)) AS LITERAL_PREFIX, "
            "CAST({4} AS VARCHAR(128)) AS LITERAL_SUFFIX, CAST({5} AS VARCHAR(128)) AS CREATE_PARAMS, "
            "CAST(1 AS SMALLINT) AS NULLABLE, CAST({6} AS SMALLINT) AS CASE_SENSITIVE, "
            "CAST({7} AS SMALLINT) AS SEARCHABLE, CAST({8} AS SMALLINT) AS UNSIGNED_ATTRIBUTE, "
            "CAST({9} AS SMALLINT) AS FIXED_PREC_SCALE, CAST(0 AS SMALLINT) AS AUTO_UNIQUE_VALUE, "
            "CAST({0} AS VARCHAR(128)) AS LOCAL_TYPE_NAME, CAST({10} AS SMALLINT) AS MINIMUM_SCALE, "
            "CAST({11} AS SMALLINT) AS MAXIMUM_SCALE, CAST({1} AS SMALLINT) AS SQL_DATA_TYPE, "
            "CAST(NULL AS SMALLINT) AS SQL_DATETIME_SUB, CAST({12} AS INTEGER) AS NUM_PREC_RADIX, "
            "CAST(NULL AS SMALLINT) AS INTERVAL_PRECISION FROM SYSIBM.SYSDUMMY1",
            quote(t.name), t.data_type, t.size, text(t.prefix),
            text(t.prefix ? (t.prefix[0] == 'X' ? "'" : t.prefix) : nullptr), text(t.create_params), t.case_sensitive,
            t.searchable, t.unsigned_attribute, t.fixed, t.minimum_scale, t.maximum_scale,
            t.radix ? std::to_string(t.radix) : "NULL");
    }
    if (rows.empty())
        rows = "SELECT * FROM (SELECT CAST(NULL AS VARCHAR(128)) AS TYPE_NAME FROM SYSIBM.SYSDUMMY1) T WHERE 1 = 0";
    call.result_sets.push_back("SELECT * FROM (" + rows + ") T ORDER BY 2, 1");
    return {};
}

// The parameters made by these three helpers are input only, so prepare_statement accepts
// constants as well as markers for them. It also parses the type text and takes the result without
// a test, so the text has to be one parse_type knows.
ProcedureParameter name(const char* n) { return {n, "VARCHAR(128)", kIn}; }
// An integer type makes a marker's value arrive as a number, as catalog_integer expects; a
// character constant such as '0' is converted by assign_constant before the handler runs.
ProcedureParameter flag(const char* n) { return {n, "SMALLINT", kIn}; }
// The declared length equals kMaxText, the limit the handlers check against.
ProcedureParameter list(const char* n) { return {n, "VARCHAR(4000)", kIn}; }

// The order of the parameters is the contract with the handler, which reads them by number:
// TABLE_TYPES must stay fourth for args[3] and OPTIONS fifth for args[4]. The closing 1 is the
// number of result sets, as each handler here pushes one.
const ProcedureRegistrar tables_procedure{
    {"SYSIBM", "SQLTABLES", {name("CATALOG"), name("SCHEMA"), name("TABLE"), list("TABLE_TYPES"), list("OPTIONS")},
     sql_tables, 1}};
const ProcedureRegistrar columns_procedure{
    {"SYSIBM", "SQLCOLUMNS", {name("CATALOG"), name("SCHEMA"), name("TABLE"), name("COLUMN"), list("OPTIONS")},
     sql_columns, 1}};
const ProcedureRegistrar primary_keys_procedure{
    {"SYSIBM", "SQLPRIMARYKEYS", {name("CATALOG"), name("SCHEMA"), name("TABLE"), list("OPTIONS")},
     sql_primary_keys, 1}};
// The parent's three names come first and the child's after them, matching args[0] to args[2] and
// args[3] to args[5] in the handler.
const ProcedureRegistrar foreign_keys_procedure{{"SYSIBM",
                                                 "SQLFOREIGNKEYS",
                                                 {name("PK_CATALOG"), name("PK_SCHEMA"), name("PK_TABLE"),
                                                  name("FK_CATALOG"), name("FK_SCHEMA"), name("FK_TABLE"),
                                                  list("OPTIONS")},
                                                 sql_foreign_keys,
                                                 1}};
// UNIQUE and RESERVED are the only integers and must stay at positions 3 and 4, because
// sql_statistics reads those two by index with catalog_integer.
const ProcedureRegistrar statistics_procedure{
    {"SYSIBM",
     "SQLSTATISTICS",
     {name("CATALOG"), name("SCHEMA"), name("TABLE"), flag("UNIQUE"), flag("RESERVED"), list("OPTIONS")},
     sql_statistics,
     1}};
const ProcedureRegistrar procedure_columns_procedure{
    {"SYSIBM",
     "SQLPROCEDURECOLS",
     {name("CATALOG"), name("SCHEMA"), name("PROCEDURE"), name("PARAMETER"), list("OPTIONS")},
     sql_procedure_columns,
     1}};
// The type numbers this call filters on, from -5 to 2005, all fit a SMALLINT.
const ProcedureRegistrar type_info_procedure{
    {"SYSIBM", "SQLGETTYPEINFO", {flag("DATA_TYPE"), list("OPTIONS")}, sql_type_info, 1}};
const ProcedureRegistrar procedures_procedure{
    {"SYSIBM", "SQLPROCEDURES", {name("CATALOG"), name("SCHEMA"), name("PROCEDURE"), list("OPTIONS")},
     sql_procedures, 1}};

}  // namespace
}  // namespace hostsim::database
