#include "host-sim/src/database/catalog.hpp"

#include "host-sim/src/database/dialect.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/sql/one_statement.hpp"
#include "host-sim/src/sql/translate.hpp"
#include "host-sim/src/state/sql.hpp"

#include <fmt/format.h>

namespace hostsim::database {
namespace {

// The SQLite table of a data file, as an expression over data_files d.
constexpr std::string_view kTableOf = "('T:' || d.library || '.' || d.name)";

// Column order here is a contract with view_select: ensure_catalog pairs names and SELECT results
// by position alone. Adding, removing or moving a column means the same change in that view's
// SELECT; a different count makes SQLite refuse queries on the view, while a swap silently
// mislabels values.
std::vector<CatalogView> build_views() {
    std::vector<CatalogView> v;
    v.push_back({"SYSIBM", "SYSDUMMY1", "DB:SYSIBM.SYSDUMMY1", {{"IBMREQD", "CHAR(1)"}}});
    v.push_back({"QSYS2",
                 "SYSTEM_STATUS_INFO",
                 "DB:QSYS2.SYSTEM_STATUS_INFO",
                 {{"SERIAL_NUMBER", "VARCHAR(10)"}, {"PARTITION_ID", "INTEGER"}}});
    v.push_back(
        {"QSYS2",
         "SYSSCHEMAS",
         "DB:QSYS2.SYSSCHEMAS",
         {{"SCHEMA_NAME", "VARCHAR(128)"}, {"SYSTEM_SCHEMA_NAME", "CHAR(10)"}, {"SCHEMA_TEXT", "VARCHAR(50)"}}});
    v.push_back({"QSYS2",
                 "SYSTABLES",
                 "DB:QSYS2.SYSTABLES",
                 {{"TABLE_SCHEMA", "VARCHAR(128)"},
                  {"TABLE_NAME", "VARCHAR(128)"},
                  {"SYSTEM_TABLE_SCHEMA", "CHAR(10)"},
                  {"SYSTEM_TABLE_NAME", "CHAR(10)"},
                  {"TABLE_TYPE", "CHAR(1)"},
                  {"FILE_TYPE", "CHAR(1)"},
                  {"COLUMN_COUNT", "INTEGER"},
                  {"TABLE_TEXT", "VARCHAR(50)"}}});
    v.push_back({"QSYS2",
                 "SYSCOLUMNS",
                 "DB:QSYS2.SYSCOLUMNS",
                 {{"TABLE_SCHEMA", "VARCHAR(128)"},
                  {"TABLE_NAME", "VARCHAR(128)"},
                  {"SYSTEM_TABLE_SCHEMA", "CHAR(10)"},
                  {"SYSTEM_TABLE_NAME", "CHAR(10)"},
                  {"COLUMN_NAME", "VARCHAR(128)"},
                  {"SYSTEM_COLUMN_NAME", "CHAR(10)"},
                  {"ORDINAL_POSITION", "INTEGER"},
                  {"DATA_TYPE", "VARCHAR(8)"},
                  {"LENGTH", "INTEGER"},
                  {"CHARACTER_MAXIMUM_LENGTH", "INTEGER"},
                  {"CHARACTER_OCTET_LENGTH", "INTEGER"},
                  {"NUMERIC_PRECISION", "INTEGER"},
                  {"NUMERIC_PRECISION_RADIX", "INTEGER"},
                  {"NUMERIC_SCALE", "INTEGER"},
                  {"IS_NULLABLE", "CHAR(1)"},
                  {"CCSID", "INTEGER"},
                  {"DATETIME_PRECISION", "INTEGER"},
                  {"COLUMN_TEXT", "VARCHAR(50)"}}});
    // Constraint names are not stored anywhere: the SELECT makes them up from the table name, and
    // the other constraint views must make them up in the same way to be joined with this one.
    v.push_back({"QSYS2",
                 "SYSCST",
                 "DB:QSYS2.SYSCST",
                 {{"CONSTRAINT_SCHEMA", "VARCHAR(128)"},
                  {"CONSTRAINT_NAME", "VARCHAR(128)"},
                  {"CONSTRAINT_TYPE", "VARCHAR(11)"},
                  {"TABLE_SCHEMA", "VARCHAR(128)"},
                  {"TABLE_NAME", "VARCHAR(128)"},
                  {"SYSTEM_CONSTRAINT_SCHEMA", "CHAR(10)"},
                  {"SYSTEM_TABLE_SCHEMA", "CHAR(10)"},
                  {"SYSTEM_TABLE_NAME", "CHAR(10)"},
                  {"CONSTRAINT_KEYS", "INTEGER"},
                  {"CONSTRAINT_STATE", "VARCHAR(11)"},
                  {"ENABLED", "VARCHAR(3)"},
                  {"CHECK_PENDING", "VARCHAR(3)"}}});
    v.push_back({"QSYS2",
                 "SYSREFCST",
                 "DB:QSYS2.SYSREFCST",
                 {{"CONSTRAINT_SCHEMA", "VARCHAR(128)"},
                  {"CONSTRAINT_NAME", "VARCHAR(128)"},
                  {"UNIQUE_CONSTRAINT_SCHEMA", "VARCHAR(128)"},
                  {"UNIQUE_CONSTRAINT_NAME", "VARCHAR(128)"},
                  {"SYSTEM_UNIQUE_CONSTRAINT_SCHEMA", "CHAR(10)"},
                  {"UPDATE_RULE", "VARCHAR(11)"},
                  {"DELETE_RULE", "VARCHAR(11)"},
                  {"COLUMN_COUNT", "INTEGER"}}});
    v.push_back({"QSYS2",
                 "SYSKEYCST",
                 "DB:QSYS2.SYSKEYCST",
                 {{"CONSTRAINT_SCHEMA", "VARCHAR(128)"},
                  {"CONSTRAINT_NAME", "VARCHAR(128)"},
                  {"TABLE_SCHEMA", "VARCHAR(128)"},
                  {"TABLE_NAME", "VARCHAR(128)"},
                  {"COLUMN_NAME", "VARCHAR(128)"},
                  {"ORDINAL_POSITION", "INTEGER"},
                  {"COLUMN_POSITION", "INTEGER"}}});
    v.push_back({"QSYS2",
                 "SYSINDEXES",
                 "DB:QSYS2.SYSINDEXES",
                 {{"INDEX_SCHEMA", "VARCHAR(128)"},
                  {"INDEX_NAME", "VARCHAR(128)"},
                  {"TABLE_SCHEMA", "VARCHAR(128)"},
                  {"TABLE_NAME", "VARCHAR(128)"},
                  {"IS_UNIQUE", "CHAR(1)"},
                  {"COLUMN_COUNT", "INTEGER"}}});
    v.push_back({"QSYS2",
                 "SYSKEYS",
                 "DB:QSYS2.SYSKEYS",
                 {{"INDEX_SCHEMA", "VARCHAR(128)"},
                  {"INDEX_NAME", "VARCHAR(128)"},
                  {"COLUMN_NAME", "VARCHAR(128)"},
                  {"ORDINAL_POSITION", "INTEGER"},
                  {"ORDERING", "CHAR(1)"}}});
    // Holds one row per column of a foreign key, numbered by KEY_SEQ, where SYSREFCST holds one
    // row per key.
    v.push_back({"SYSIBM",
                 "SQLFOREIGNKEYS",
                 "DB:SYSIBM.SQLFOREIGNKEYS",
                 {{"PKTABLE_CAT", "VARCHAR(128)"},
                  {"PKTABLE_SCHEM", "VARCHAR(128)"},
                  {"PKTABLE_NAME", "VARCHAR(128)"},
                  {"PKCOLUMN_NAME", "VARCHAR(128)"},
                  {"FKTABLE_CAT", "VARCHAR(128)"},
                  {"FKTABLE_SCHEM", "VARCHAR(128)"},
                  {"FKTABLE_NAME", "VARCHAR(128)"},
                  {"FKCOLUMN_NAME", "VARCHAR(128)"},
                  {"KEY_SEQ", "SMALLINT"},
                  {"UPDATE_RULE", "SMALLINT"},
                  {"DELETE_RULE", "SMALLINT"},
                  {"FK_NAME", "VARCHAR(128)"},
                  {"PK_NAME", "VARCHAR(128)"},
                  {"DEFERRABILITY", "SMALLINT"}}});
    CatalogView libl{"QSYS2",
                     "LIBRARY_LIST_INFO",
                     "DB:QSYS2.LIBRARY_LIST_INFO",
                     {{"ORDINAL_POSITION", "INTEGER"},
                      {"SCHEMA_NAME", "VARCHAR(128)"},
                      {"SYSTEM_SCHEMA_NAME", "CHAR(10)"},
                      {"TYPE", "VARCHAR(7)"},
                      {"TEXT_DESCRIPTION", "VARCHAR(50)"}}};
    // The rows depend on the job that asks and not on the database alone, as they come from the
    // temp table that fill_library_list writes.
    libl.per_job = true;
    v.push_back(libl);
    return v;
}

// The SELECT of each view, in the order of its columns.
std::string view_select(const CatalogView& v) {
    auto t = kTableOf;
    // A foreign key names its parent by SQLite table, "T:<library>.<name>". For T:MYLIB.ORDERS the
    // dot is at position 8, so the library is the 5 characters from position 3 and the name starts
    // at 9.
    auto parent = "substr(f.\"table\", 3, instr(f.\"table\", '.') - 3)";
    auto parent_name = "substr(f.\"table\", instr(f.\"table\", '.') + 1)";
    // Views are told apart by name without their schema, so a second view of the same name in
    // another schema would get the same SELECT.
    if (v.name == "SYSDUMMY1") return "SELECT 'Y'";
    if (v.name == "SYSTEM_STATUS_INFO") return "SELECT serial_number, partition_id FROM system_identity";
    // Libraries whose names start with QTEMP# are left out here, and the views on tables, columns,
    // constraints and indexes below apply the same filter.
    if (v.name == "SYSSCHEMAS") return "SELECT name, name, text FROM libraries WHERE name NOT LIKE 'QTEMP#%'";
    // Starts from the file objects, and the left joins keep those with no data or source entry.
    // The order of the table type tests matters: a data file with record length 0 is 'T' whatever
    // its attribute. Columns are counted from the SQLite table for a data file, fixed at 3 for a
    // source file and 0 otherwise. A logical file backed by an SQLite index "I:<library>.<name>"
    // is dropped, since SYSINDEXES lists it.
    if (v.name == "SYSTABLES")
        return fmt::format(
            "SELECT o.library, o.name, o.library, o.name, "
            "CASE WHEN d.name IS NOT NULL AND d.record_length = 0 THEN 'T' WHEN o.attribute = 'LF' THEN 'L' "
            "WHEN o.attribute = 'DDMF' THEN 'A' ELSE 'P' END, "
            "CASE WHEN f.name IS NOT NULL THEN 'S' ELSE 'D' END, "
            "CASE WHEN d.name IS NOT NULL THEN (SELECT COUNT(*) FROM pragma_table_info({})) "
            "WHEN f.name IS NOT NULL THEN 3 ELSE 0 END, o.text "
            "FROM objects o LEFT JOIN source_files f ON f.library = o.library AND f.name = o.name "
            "LEFT JOIN data_files d ON d.library = o.library AND d.name = o.name "
            "WHERE o.type = '*FILE' AND o.library NOT LIKE 'QTEMP#%' AND NOT (o.attribute = 'LF' AND EXISTS (SELECT 1 "
            "FROM sqlite_master m WHERE m.type = 'index' AND m.name = 'I:' || o.library || '.' || o.name))",
            t);
    if (v.name == "SYSCOLUMNS")
        return fmt::format(
            "SELECT d.library, d.name, d.library, d.name, upper(p.name), upper(p.name), p.cid + 1, "
            "HS_TYPE(p.type, 'name'), HS_TYPE(p.type, 'length'), HS_TYPE(p.type, 'charlen'), "
            "HS_TYPE(p.type, 'octet'), HS_TYPE(p.type, 'precision'), HS_TYPE(p.type, 'radix'), "
            "HS_TYPE(p.type, 'scale'), CASE WHEN p.\"notnull\" OR p.pk > 0 THEN 'N' ELSE 'Y' END, "
            "HS_TYPE(p.type, 'ccsid'), HS_TYPE(p.type, 'dtprec'), NULL "
            "FROM data_files d, pragma_table_info({}) p WHERE d.library NOT LIKE 'QTEMP#%'",
            t);
    if (v.name == "SYSCST")
        return fmt::format(
            "SELECT d.library, d.name || '_PK', 'PRIMARY KEY', d.library, d.name, d.library, d.library, d.name, "
            "(SELECT COUNT(*) FROM pragma_table_info({0}) WHERE pk > 0), 'ESTABLISHED', 'YES', 'NO' "
            "FROM data_files d WHERE d.library NOT LIKE 'QTEMP#%' "
            "AND EXISTS (SELECT 1 FROM pragma_table_info({0}) WHERE pk > 0) "
            "UNION ALL SELECT d.library, d.name || '_FK' || (f.id + 1), 'FOREIGN KEY', d.library, d.name, "
            "d.library, d.library, d.name, (SELECT COUNT(*) FROM pragma_foreign_key_list({0}) g WHERE g.id = f.id), "
            "'ESTABLISHED', 'YES', 'NO' "
            "FROM data_files d, pragma_foreign_key_list({0}) f WHERE f.seq = 0 AND d.library NOT LIKE 'QTEMP#%'",
            t);
    // Both constraint names follow the rule of SYSCST, the parent's being its table name with _PK,
    // so the views can be joined on them. Actions without a case of their own are shown as NO
    // ACTION; for updates that is everything but RESTRICT.
    if (v.name == "SYSREFCST")
        return fmt::format(
            "SELECT d.library, d.name || '_FK' || (f.id + 1), {1}, {2} || '_PK', {1}, "
            "CASE f.on_update WHEN 'RESTRICT' THEN 'RESTRICT' ELSE 'NO ACTION' END, "
            "CASE f.on_delete WHEN 'CASCADE' THEN 'CASCADE' WHEN 'RESTRICT' THEN 'RESTRICT' "
            "WHEN 'SET NULL' THEN 'SET NULL' WHEN 'SET DEFAULT' THEN 'SET DEFAULT' ELSE 'NO ACTION' END, "
            "(SELECT COUNT(*) FROM pragma_foreign_key_list({0}) g WHERE g.id = f.id) "
            "FROM data_files d, pragma_foreign_key_list({0}) f WHERE f.seq = 0 AND d.library NOT LIKE 'QTEMP#%'",
            t, parent, parent_name);
    if (v.name == "SYSKEYCST")
        return fmt::format(
            "SELECT d.library, d.name || '_PK', d.library, d.name, upper(p.name), p.pk, p.cid + 1 "
            "FROM data_files d, pragma_table_info({0}) p WHERE p.pk > 0 AND d.library NOT LIKE 'QTEMP#%' "
            "UNION ALL SELECT d.library, d.name || '_FK' || (f.id + 1), d.library, d.name, upper(f.\"from\"), "
            "f.seq + 1, (SELECT c.cid + 1 FROM pragma_table_info({0}) c WHERE c.name = f.\"from\") "
            "FROM data_files d, pragma_foreign_key_list({0}) f WHERE d.library NOT LIKE 'QTEMP#%'",
            t);
    // The indexes CREATE INDEX made: SQLite's indexes "I:<library>.<name>"
    // over the tables "T:<library>.<name>".
    const auto library_of = [](std::string_view name) {
        // The same cut as for a foreign key's parent, for any column expression: index and table
        // names both have a two-character prefix before the library, so one pair of helpers serves
        // both.
        return fmt::format("substr({0}, 3, instr({0}, '.') - 3)", name);
    };
    const auto name_of = [](std::string_view name) { return fmt::format("substr({0}, instr({0}, '.') + 1)", name); };
    // Whether an index is unique is known only to the index list of its table, hence the join back
    // by name. The 'I:%' pattern also keeps out the indexes SQLite makes by itself for keys, whose
    // names start with sqlite_autoindex_.
    if (v.name == "SYSINDEXES")
        return fmt::format(
            "SELECT {}, {}, {}, {}, CASE WHEN i.\"unique\" THEN 'U' ELSE 'D' END, "
            "(SELECT COUNT(*) FROM pragma_index_info(m.name)) "
            "FROM sqlite_master m JOIN pragma_index_list(m.tbl_name) i ON i.name = m.name "
            "WHERE m.type = 'index' AND m.name LIKE 'I:%' AND m.name NOT LIKE 'I:QTEMP#%'",
            library_of("m.name"), name_of("m.name"), library_of("m.tbl_name"), name_of("m.tbl_name"));
    // Uses index_xinfo because index_info does not tell the sort direction. It also lists the
    // auxiliary columns SQLite appends, such as the rowid, and "key" = 1 leaves those out.
    if (v.name == "SYSKEYS")
        return fmt::format(
            "SELECT {}, {}, upper(x.name), x.seqno + 1, CASE WHEN x.\"desc\" THEN 'D' ELSE 'A' END "
            "FROM sqlite_master m, pragma_index_xinfo(m.name) x "
            "WHERE m.type = 'index' AND m.name LIKE 'I:%' AND m.name NOT LIKE 'I:QTEMP#%' AND x.\"key\" = 1",
            library_of("m.name"), name_of("m.name"));
    if (v.name == "SQLFOREIGNKEYS")
        return fmt::format(
            "SELECT 'ZIDSIM', {1}, {2}, upper(coalesce(f.\"to\", (SELECT name FROM pragma_table_info(f.\"table\") "
            "WHERE pk = f.seq + 1))), 'ZIDSIM', d.library, d.name, upper(f.\"from\"), f.seq + 1, "
            "CASE f.on_update WHEN 'RESTRICT' THEN 1 ELSE 3 END, "
            "CASE f.on_delete WHEN 'CASCADE' THEN 0 WHEN 'RESTRICT' THEN 1 WHEN 'SET NULL' THEN 2 "
            "WHEN 'SET DEFAULT' THEN 4 ELSE 3 END, d.name || '_FK' || (f.id + 1), {2} || '_PK', 7 "
            "FROM data_files d, pragma_foreign_key_list({0}) f WHERE d.library NOT LIKE 'QTEMP#%'",
            t, parent, parent_name);
    // Reached by LIBRARY_LIST_INFO, but also by any view added without a branch above, which would
    // then read the library list.
    return "SELECT ORDINAL_POSITION, SCHEMA_NAME, SYSTEM_SCHEMA_NAME, TYPE, TEXT_DESCRIPTION FROM temp.\"DB:LIBL\"";
}

// HS_TYPE(declared type, attribute): the catalog attributes of a declared
// column type.
void type_attribute(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* declared = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    auto* attribute = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    // A null attribute gives null, whereas a null declared type is read as an empty one below.
    if (!attribute) {
        sqlite3_result_null(ctx);
        return;
    }
    TypeContext types;
    auto t = declared_type(declared ? declared : "", types);
    std::string_view a = attribute;
    // These three groups decide which attributes apply. One asked of a type outside its group,
    // such as the scale of a VARCHAR, falls through every branch to the null at the end.
    bool text = t.is_text() || t.code == code::kChar || t.code == code::kVarchar;
    bool numeric = t.code == code::kSmallint || t.code == code::kInteger || t.code == code::kBigint ||
                   t.code == code::kDecimal || t.code == code::kNumeric || t.code == code::kFloat ||
                   t.code == code::kDecfloat;
    bool temporal = t.code == code::kDate || t.code == code::kTime || t.code == code::kTimestamp;
    auto integer = [&](std::int64_t v) { sqlite3_result_int64(ctx, v); };
    if (a == "name") {
        auto n = type_name(t);
        // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because n ends with this
        // block.
        sqlite3_result_text(ctx, n.c_str(), static_cast<int>(n.size()), SQLITE_TRANSIENT);
    } else if (a == "length") {
        integer(catalog_length(t));
    } else if (a == "charlen" && text) {
        // The same figure as "length", but null for types that are not text.
        integer(catalog_length(t));
    } else if (a == "octet" && text) {
        // The bytes the value may hold: a varying value without its length
        // prefix, a LOB its declared length (its field may be a locator).
        std::int64_t octets = t.width;
        // The width of a varying value includes its 2-byte length prefix, so a width of 52 gives
        // 50 octets.
        if (t.code == code::kVarchar || t.code == code::kVargraphic || t.code == code::kDatalink) octets = t.width - 2;
        else if (t.lob_length)
            octets = std::int64_t{t.lob_length} * (t.code == code::kDbclob || t.code == code::kDbclobLocator ? 2 : 1);
        integer(octets);
    } else if (a == "precision" && numeric) {
        // Binary integers count their decimal digits: 5, 10 and 19.
        integer(t.code == code::kSmallint  ? 5
                : t.code == code::kInteger ? 10
                : t.code == code::kBigint  ? 19
                                           : t.precision);
    } else if (a == "radix" && numeric) {
        // The radix tells how to read the precision: binary digits for floating point, decimal
        // digits for the rest.
        integer(t.code == code::kFloat ? 2 : 10);
    } else if (a == "scale" && numeric) {
        integer(t.scale);
    } else if (a == "ccsid" && (text || temporal)) {
        // A type that carries no CCSID of its own is reported as 37. Dates and times have one too,
        // as they are character data to a client.
        integer(t.ccsid ? t.ccsid : 37);
    } else if (a == "dtprec" && temporal) {
        // For a timestamp the type's scale serves as the number of fractional digits; dates and
        // times have none.
        integer(t.code == code::kTimestamp ? t.scale : 0);
    } else {
        sqlite3_result_null(ctx);
    }
}

// HS_UNHEX(text): the bytes of a hexadecimal literal (X'...').
void unhex(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    // A null argument counts as empty text and gives a blob of no bytes, not null.
    std::string_view s = p ? p : "";
    // Checked before the loop, which reads two characters at a time and would otherwise look past
    // the end.
    if (s.size() % 2) {
        sqlite3_result_error(ctx, "hexadecimal literal of odd length", -1);
        return;
    }
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        // Accepts both letter cases and answers -1 for anything that is not a hexadecimal digit.
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        // One bad digit fails the whole call, so no partly converted value comes out.
        if (hi < 0 || lo < 0) {
            sqlite3_result_error(ctx, "hexadecimal literal not valid", -1);
            return;
        }
        // Two digits make one byte: "C1" is 12 * 16 + 1 = 193.
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    sqlite3_result_blob(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

}  // namespace

// Built on the first call and never changed afterwards, so references and pointers into the list
// stay valid for the rest of the program.
const std::vector<CatalogView>& catalog_views() {
    static const auto views = build_views();
    return views;
}

// The comparison is exact, and the views are listed in upper case, so a name in lower case is not
// found. The pointer belongs to the shared list and must not be freed; null means there is no such
// view.
const CatalogView* find_catalog_view(std::string_view schema, std::string_view name) {
    for (const auto& v : catalog_views())
        if (v.schema == schema && v.name == name) return &v;
    return nullptr;
}

// Can be called again at little cost: the temp table DB:LIBL marks a connection that is already
// set up, and the function returns once it is found. Functions and temp objects belong to one
// connection and vanish with it, so a new connection goes through the whole setup.
void ensure_catalog(state::State& state) {
    sql::ensure_schema(state);
    if (state::Statement(state.db(), "SELECT 1 FROM temp.sqlite_master WHERE name = 'DB:LIBL'").row()) return;
    // Both functions are marked deterministic because their results depend on nothing but their
    // arguments; keep it so if they change, as SQLite may then reuse a result.
    sqlite3_create_function(state.db(), "HS_UNHEX", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, unhex, nullptr,
                            nullptr);
    sqlite3_create_function(state.db(), "HS_TYPE", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, type_attribute,
                            nullptr, nullptr);
    (void)sql::run_one_statement(state.db(),
                                 "CREATE TEMP TABLE \"DB:LIBL\" (ORDINAL_POSITION INTEGER, SCHEMA_NAME TEXT, "
                                 "SYSTEM_SCHEMA_NAME TEXT, TYPE TEXT, TEXT_DESCRIPTION TEXT)");
    // The views get their column names from this list, so the SELECTs need no aliases. The
    // declared types are not passed on, since an SQLite view cannot declare any. The SQLite names
    // contain a colon and a dot and have to be quoted.
    for (const auto& v : catalog_views()) {
        std::string columns;
        for (const auto& c : v.columns) {
            if (!columns.empty()) columns += ", ";
            columns += sql::quote_identifier(c.name);
        }
        (void)sql::run_one_statement(state.db(),
                                     fmt::format("CREATE TEMP VIEW IF NOT EXISTS {} ({}) AS {}",
                                                 sql::quote_identifier(v.sqlite_name), columns, view_select(v)));
    }
}

// Replaces the whole list, so rows of an earlier job or an earlier state of this one do not
// remain. ensure_catalog must have run on the same connection, and a later change to the job's
// list shows only after another call.
void fill_library_list(state::State& state, const state::Job& job) {
    (void)sql::run_one_statement(state.db(), "DELETE FROM temp.\"DB:LIBL\"");
    // Numbering runs on across the three parts: with two system libraries, a current library and
    // two user libraries, the user part gets 4 and 5.
    std::int64_t ordinal = 0;
    auto add = [&](const std::string& lib, const char* type) {
        state::Statement s(state.db(),
                           "INSERT INTO temp.\"DB:LIBL\" VALUES (?, ?, ?, ?, "
                           "coalesce((SELECT text FROM libraries WHERE name = ?), ''))");
        // The row shows the name as it stands in the job's list, while the text is looked up under
        // the name resolve_library gives for this job. A library with no entry still gets its row,
        // with an empty text.
        s.bind(1, ++ordinal).bind(2, lib).bind(3, lib).bind(4, type).bind(5, job.resolve_library(lib));
        s.step();
    };
    // The order of these three steps sets the ordinal positions: system part, current library,
    // user part. A library present in more than one part gets a row in each.
    for (const auto& l : job.system_library_list) add(l, "SYSTEM");
    // Without a current library there is no row and no gap in the numbers, as the ordinal advances
    // only when a row is added.
    if (!job.current_library.empty()) add(job.current_library, "CURRENT");
    for (const auto& l : job.library_list) add(l, "USER");
}

}  // namespace hostsim::database
