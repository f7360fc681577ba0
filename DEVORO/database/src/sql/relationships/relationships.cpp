/*
 * Builds one catalog statement for two table endpoints, decodes its rows and renders the result as
 * JSON. The statement returns two endpoint rows first, side 0 then side 1, followed by one row per
 * foreign key column, and every row carries the same cells C0 to C37. The decoder reads those
 * cells by index, so the projection, the key column table and the indices in the decoder have to
 * change together. A row that breaks the expected shape fails the whole decode, while a fault
 * confined to one constraint becomes an issue and the other constraints are still returned. An
 * endpoint that is missing, ambiguous or unsupported ends the decode before any constraint row is
 * read.
 */
#include "DEVORO/database/src/sql/relationships/relationships.hpp"

#include "DEVORO/database/src/sql/environment/readback.hpp"

#include <fmt/format.h>

#include <map>
#include <tuple>

namespace devoro::sql::relationships {
namespace {

using metadata::hex_text;
using metadata::NameForm;
using Row = std::vector<SqlValue>;

// C0 to C9 describe the row and its endpoint, C10 to C36 are the 27 entries of kKeyColumns, and
// C37 is the constraint sort key: 10 + 27 + 1 = 38.
constexpr std::size_t kCells = 38;

// Used when the shape or the identity of the rows is wrong; a name that fails its own check gets
// invalid_name and another category.
ZezuzError unexpected() { return new_zezuz_error(ErrorCategory::Data, "unexpected catalog projection or identity"); }
ZezuzError invalid_name() {
    return new_zezuz_error(ErrorCategory::InvalidInput, "invalid bounded catalog name or prefix");
}

// CCSID 1208 is UTF-8, so n counts bytes, not characters.
std::string vc(int n) { return fmt::format("VARCHAR({}) CCSID 1208", n); }

// An aggregate without GROUP BY returns one row even when no table matches, so each side has
// exactly one row with its count in N. With N = 1 each MIN is simply the value of the one matching
// table; with N = 0 they are null, and with N above 1 they may mix several tables, so the decoder
// reads them only for N = 1.
std::string endpoint_subquery(const RelationshipSide& side, int s, std::vector<SqlValue>& parameters) {
    const std::string schema_sql = fmt::format("CAST(T.TABLE_SCHEMA AS {})", vc(512));
    // RTRIM keeps trailing blanks out of the comparison: the hex of "AB" is 4142, but with one
    // blank of padding it would be 414220 and would not match.
    const std::string schema_system = fmt::format("CAST(RTRIM(T.SYSTEM_TABLE_SCHEMA) AS {})", vc(40));
    const std::string table_sql = fmt::format("CAST(T.TABLE_NAME AS {})", vc(512));
    const std::string table_system = fmt::format("CAST(RTRIM(T.SYSTEM_TABLE_NAME) AS {})", vc(40));
    // Adds the parameter together with its marker, so the order of the calls must be the order of
    // the markers in the WHERE clause: schema, then table. A name of 512 bytes gives 1024 hex
    // digits, which is the length of the cast.
    auto predicate = [&](const BoundedCatalogName& name, std::string_view sql_cast, std::string_view system_cast) {
        parameters.push_back(SqlValue::of_text(SqlValue::Kind::Text, hex_text(name.text)));
        return fmt::format("CAST(HEX({}) AS VARCHAR(1024) CCSID 1208) = CAST(? AS VARCHAR(1024) CCSID 1208)",
                           name.form == NameForm::System ? system_cast : sql_cast);
    };
    const std::string schema_predicate = predicate(side.schema, schema_sql, schema_system);
    const std::string table_predicate = predicate(side.table, table_sql, table_system);
    return fmt::format(
        "SELECT {} S,CAST(COUNT(*) AS INTEGER) N,MIN({}) SSQL,MIN({}) SSYS,MIN({}) TSQL,MIN({}) TSYS,MIN(TABLE_TYPE) "
        "TT,MIN(FILE_TYPE) FT,MIN(COLUMN_COUNT) NC FROM QSYS2.SYSTABLES T WHERE {} AND {}",
        s, schema_sql, schema_system, table_sql, table_system, schema_predicate, table_predicate);
}

// Comparing the hex of both values makes the match byte for byte, whatever collation the columns
// have. If either side is null the comparison is not true, so the row does not join.
std::string join(std::string_view a, std::string_view b) {
    return fmt::format("HEX(CAST({} AS {})) = HEX(CAST({} AS {}))", a, vc(512), b, vc(512));
}

// Names and types of C10-C36.
struct KeyColumn {
    std::string_view name;
    int varchar;  // 0 for INTEGER
};
// The entry at index i becomes cell C(10 + i): SEQ at index 15 is C25 and PCAT at index 26 is C36.
// Inserting or moving an entry shifts the indices used by the decoder and by ORDER BY.
constexpr KeyColumn kKeyColumns[] = {
    {"FKS", 512}, {"FKSS", 40}, {"FKN", 512},  {"NK", 0},    {"PKS", 512},  {"PKSS", 40},  {"PKN", 512},
    {"PS", 512},  {"PSS", 40},  {"PT", 512},   {"PTS", 40},  {"PKT", 11},   {"ST", 11},    {"EN", 3},
    {"CP", 3},    {"SEQ", 0},   {"FCOL", 512}, {"FSYS", 40}, {"PCOL", 512}, {"PSYS", 40},  {"UR", 11},
    {"DR", 11},   {"FU", 0},    {"FD", 0},     {"FPN", 512}, {"FCAT", 512}, {"PCAT", 512},
};

// Writes the select list for one branch of the UNION ALL. Both branches need the same number of
// cells with matching types, so the endpoint branch fills C10 to C37 with typed nulls.
std::string projection(bool endpoint) {
    std::vector<std::string> cells;
    // C0 is 0 for an endpoint row and 1 for a key row; as the first sort column it puts the
    // endpoint rows first.
    cells.push_back(endpoint ? "CAST(0 AS INTEGER)" : "CAST(1 AS INTEGER)");
    cells.push_back("CAST(S AS INTEGER)");
    cells.push_back("CAST(N AS INTEGER)");
    cells.push_back(fmt::format("CAST(SSQL AS {})", vc(512)));
    cells.push_back(fmt::format("CAST(RTRIM(SSYS) AS {})", vc(40)));
    cells.push_back(fmt::format("CAST(TSQL AS {})", vc(512)));
    cells.push_back(fmt::format("CAST(RTRIM(TSYS) AS {})", vc(40)));
    cells.push_back(fmt::format("CAST(TT AS {})", vc(1)));
    cells.push_back(fmt::format("CAST(FT AS {})", vc(1)));
    cells.push_back("CAST(NC AS INTEGER)");
    for (const auto& c : kKeyColumns) {
        const std::string type = c.varchar ? vc(c.varchar) : "INTEGER";
        cells.push_back(endpoint ? fmt::format("CAST(NULL AS {})", type) : fmt::format("CAST({} AS {})", c.name, type));
    }
    // Hex digits never include 'G', so it marks the end of the schema without ambiguity. Two names
    // of 512 bytes need 1024 + 1 + 1024 = 2049 characters.
    cells.push_back(
        endpoint ? fmt::format("CAST(NULL AS {})", vc(2049))
                 : fmt::format("CAST(HEX(CAST(FKS AS {0}))||'G'||HEX(CAST(FKN AS {0})) AS {1})", vc(512), vc(2049)));
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ',';
        out += cells[i];
        // The names C0 to C37 are given in the endpoint branch, which is the first SELECT, and
        // ORDER BY refers to them.
        if (endpoint) out += fmt::format(" C{}", i);
    }
    return out;
}

// Cell readers of the decoder.
std::optional<std::int32_t> as_integer(const Row& row, std::size_t i) {
    // Null, another kind and a negative number all give an empty result. Callers compare that
    // result directly with a number, and an empty one is unequal to any number.
    if (row[i].kind != SqlValue::Kind::Int32 || row[i].integer() < 0) return std::nullopt;
    return static_cast<std::int32_t>(row[i].integer());
}
// The pointer refers into the row, so it must not outlive it; null means that the cell is not
// text.
const std::string* as_text(const Row& row, std::size_t i) {
    return row[i].kind == SqlValue::Kind::Text ? &row[i].text() : nullptr;
}
// Two adjacent text cells bounded as requested names are.
Result<CatalogName> name_pair(const Row& row, std::size_t i) {
    // The SQL name is at i and the system name at i + 1, the order in which the projection writes
    // each pair. A cell that is not text is a data error, a text that breaks the name rules an
    // invalid name.
    const auto* sql_name = as_text(row, i);
    const auto* system_name = as_text(row, i + 1);
    if (!sql_name || !system_name) return std::unexpected(unexpected());
    if (!metadata::check_catalog_name({NameForm::Sql, *sql_name}) ||
        !metadata::check_catalog_name({NameForm::System, *system_name}))
        return std::unexpected(invalid_name());
    return metadata::make_catalog_name(*sql_name, *system_name);
}
// Compares only the form that was asked for; the other form is whatever the catalog returned.
bool matches_request(const CatalogName& name, const BoundedCatalogName& requested) {
    return (requested.form == NameForm::System ? name.systemName : name.sqlName) == requested.text;
}

using RelationshipKey = std::tuple<std::uint8_t, std::string, std::string>;

// Incomplete means that catalog data is missing or the constraint is not in a usable state;
// Invalid means that the cells contradict each other or hold unexpected values. The caller turns
// them into different issue reasons.
enum class GroupFailure : std::uint8_t { Incomplete, Invalid };

struct UpdateRule {
    std::string_view text;
    std::int32_t code;
};
// Each rule text is paired with the number expected in C32 for updates or C33 for deletes, so the
// two catalog sources of a rule can be checked against each other.
constexpr UpdateRule kUpdateRules[] = {{"NO ACTION", 3}, {"RESTRICT", 1}};
constexpr UpdateRule kDeleteRules[] = {
    {"CASCADE", 0}, {"RESTRICT", 1}, {"SET NULL", 2}, {"NO ACTION", 3}, {"SET DEFAULT", 4}};

// A cell that is not text and a rule missing from the table both give no code, which makes the
// constraint invalid.
template <std::size_t N>
std::optional<std::int32_t> rule_code(const std::string* text, const UpdateRule (&rules)[N]) {
    if (!text) return std::nullopt;
    for (const auto& r : rules)
        if (r.text == *text) return r.code;
    return std::nullopt;
}

// "YES", "NO" or null; anything else is invalid.
std::optional<std::optional<bool>> tri_state(const Row& row, std::size_t i) {
    // The outer optional tells whether the cell is valid, the inner one holds the answer. A null
    // cell gives a filled outer and an empty inner optional, while a text such as "MAYBE" gives an
    // empty outer one.
    if (row[i].kind == SqlValue::Kind::Null) return std::optional<bool>{};
    const auto* t = as_text(row, i);
    if (t && *t == "YES") return std::optional<bool>(true);
    if (t && *t == "NO") return std::optional<bool>(false);
    return std::nullopt;
}

// Turns the rows of one constraint into a relationship, or says why it can't. The group must not
// be empty, its rows must be in server order, and both endpoints must already be supported,
// because their tables are dereferenced here.
std::expected<TableRelationship, GroupFailure> decode_relationship(const std::vector<const Row*>& group,
                                                                   const DecodedRelationships& decoded,
                                                                   std::uint8_t side) {
    const auto invalid = std::unexpected(GroupFailure::Invalid);
    const auto incomplete = std::unexpected(GroupFailure::Incomplete);
    const Row& r0 = *group.front();
    // Checks the first row for nulls before anything else, so that a constraint whose outer joins
    // found nothing is reported as incomplete and not as invalid. C23 and C24 are skipped because
    // null is a legal "unknown" there.
    for (std::size_t i = 13; i <= 36; ++i) {
        if ((i <= 22 || i >= 25) && r0[i].kind == SqlValue::Kind::Null) return incomplete;
    }
    const auto expected = as_integer(r0, 13);
    if (!expected) return invalid;
    // The catalog's column count must equal the number of rows: a count of 3 with 2 rows is
    // incomplete. The bound of 128 is also the largest number of key rows that the row limit
    // leaves for grouping.
    if (*expected == 0 || static_cast<std::size_t>(*expected) != group.size() || *expected > 128) return incomplete;
    const auto referenced_schema = name_pair(r0, 17);
    const auto referenced_table = name_pair(r0, 19);
    if (!referenced_schema || !referenced_table) return invalid;
    const TableIdentity referenced{*referenced_schema, *referenced_table};
    // The parent table has to be the endpoint on the opposite side, 1 - side. If both sides name
    // the same table, a foreign key to itself can be found once for each side.
    const auto& other = decoded.endpoints[1 - side];
    if (!other.table || *other.table != referenced) return invalid;
    const auto* parent_kind = as_text(r0, 21);
    const auto* state = as_text(r0, 22);
    if (!parent_kind || !state) return invalid;
    if ((*parent_kind != "UNIQUE" && *parent_kind != "PRIMARY KEY") || *state != "ESTABLISHED") return incomplete;
    const auto update_code = rule_code(as_text(r0, 30), kUpdateRules);
    const auto delete_code = rule_code(as_text(r0, 31), kDeleteRules);
    if (!update_code || !delete_code) return invalid;

    TableRelationship out;
    for (std::size_t i = 0; i < group.size(); ++i) {
        const Row& row = *group[i];
        for (std::size_t c = 0; c < kCells; ++c) {
            // C25 to C29 hold the sequence and the two column names and may differ between rows;
            // the other cells describe the constraint and must repeat the first row exactly.
            if ((c <= 24 || c >= 30) && !(row[c] == r0[c])) return invalid;
        }
        // Sequences must run 1, 2, 3 without a gap or a repeat, which relies on the rows being
        // sorted by C25 within the constraint.
        const auto sequence = as_integer(row, 25);
        if (!sequence || static_cast<std::size_t>(*sequence) != i + 1) return invalid;
        // The rule numbers of each row must agree with the rule texts: "CASCADE" in C31 needs 0 in
        // C33.
        if (as_integer(row, 32) != update_code || as_integer(row, 33) != delete_code) return invalid;
        const auto* pk_name = as_text(row, 34);
        const auto* referenced_name = as_text(row, 16);
        if (!pk_name || !referenced_name || *pk_name != *referenced_name) return invalid;
        auto dependent = name_pair(row, 26);
        auto referenced_column = name_pair(row, 28);
        if (!dependent || !referenced_column) return invalid;
        // A column may appear once on each side of the key, so the pairs A to X and B to X make
        // the constraint invalid. The scan is quadratic, but over at most 128 pairs.
        for (const auto& p : out.pairs) {
            if (p.dependent == *dependent || p.referenced == *referenced_column) return invalid;
        }
        out.pairs.push_back({static_cast<std::uint16_t>(i + 1), std::move(*dependent), std::move(*referenced_column)});
    }
    auto constraint_schema = name_pair(r0, 10);
    auto referenced_constraint_schema = name_pair(r0, 14);
    const auto* constraint_name = as_text(r0, 12);
    const auto* referenced_constraint_name = as_text(r0, 16);
    const auto enabled = tri_state(r0, 23);
    const auto check_pending = tri_state(r0, 24);
    const auto* dependent_catalog = as_text(r0, 35);
    const auto* referenced_catalog = as_text(r0, 36);
    if (!constraint_schema || !referenced_constraint_schema || !constraint_name || !referenced_constraint_name ||
        !enabled || !check_pending || !dependent_catalog || !referenced_catalog)
        return invalid;
    out.dependentSide = side;
    out.constraintSchema = std::move(*constraint_schema);
    out.constraintName = *constraint_name;
    out.referencedConstraintSchema = std::move(*referenced_constraint_schema);
    out.referencedConstraintName = *referenced_constraint_name;
    out.dependentTable = *decoded.endpoints[side].table;
    out.referencedTable = referenced;
    out.expectedColumnCount = static_cast<std::uint16_t>(*expected);
    out.parentKind = *parent_kind;
    out.constraintState = *state;
    out.enabled = *enabled;
    out.checkPending = *check_pending;
    // rule_code has already refused a cell that is not text, so neither pointer is null here.
    out.updateRule = *as_text(r0, 30);
    out.deleteRule = *as_text(r0, 31);
    out.dependentCatalog = *dependent_catalog;
    out.referencedCatalog = *referenced_catalog;
    return out;
}

// An absent value is written as JSON null, so the member itself is still present.
boost::json::value optional_text(const std::optional<std::string>& v) {
    return v ? boost::json::value(*v) : boost::json::value(nullptr);
}
boost::json::value optional_bool(const std::optional<bool>& v) {
    return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

}  // namespace

// The side stays empty, and without names so do the schema and the name.
RelationshipIssue projection_issue(std::optional<ConstraintNames> names, std::string_view code) {
    RelationshipIssue issue{.reason = std::string(code)};
    if (names) {
        issue.constraintSchema = std::move(names->schema);
        issue.constraintName = std::move(names->name);
    }
    return issue;
}

// Stops at the first failing name, side 0 before side 1 and schema before table. The session
// schema check looks at the text whichever form the name has.
Result<void> check_relationship_scope(const RelationshipScope& scope) {
    for (const auto& side : scope.sides) {
        if (auto ok = metadata::check_catalog_name(side.schema); !ok) return ok;
        if (auto ok = metadata::check_catalog_name(side.table); !ok) return ok;
        if (metadata::is_session_schema(side.schema.text))
            return std::unexpected(
                new_zezuz_error(ErrorCategory::Unsupported, "temporary relationship scopes are unsupported"));
    }
    return {};
}

// The parameters come out in marker order: schema and table of side 0, then schema and table of
// side 1.
RelationshipQuery relationships_query(const RelationshipScope& scope) {
    RelationshipQuery query;
    // The two calls append to the same parameter list, so they stay separate statements in this
    // order; as arguments of one call their order of evaluation would not be fixed.
    const std::string e0 = endpoint_subquery(scope.sides[0], 0, query.parameters);
    const std::string e1 = endpoint_subquery(scope.sides[1], 1, query.parameters);
    // E holds the two endpoint rows, C adds their foreign keys, and K adds one row per key column.
    // The IS NULL tests in C keep a constraint whose parent could not be found, so the decoder can
    // report it instead of losing it silently. The sort puts endpoints first, then groups by side
    // and constraint, then orders by key sequence. The limit of 131 in the text must equal
    // kRowLimit: 2 endpoint rows, 128 key rows and one more that shows the result was cut.
    const std::vector<std::string> lines{
        fmt::format("WITH E AS ({} UNION ALL {}),", e0, e1),
        "C AS (SELECT E.*,D.CONSTRAINT_SCHEMA FKS,RTRIM(D.SYSTEM_CONSTRAINT_SCHEMA) FKSS,D.CONSTRAINT_NAME "
        "FKN,R.COLUMN_COUNT NK,R.UNIQUE_CONSTRAINT_SCHEMA PKS,RTRIM(R.SYSTEM_UNIQUE_CONSTRAINT_SCHEMA) "
        "PKSS,R.UNIQUE_CONSTRAINT_NAME PKN,P.TABLE_SCHEMA PS,RTRIM(P.SYSTEM_TABLE_SCHEMA) PSS,P.TABLE_NAME "
        "PT,RTRIM(P.SYSTEM_TABLE_NAME) PTS,P.CONSTRAINT_TYPE PKT,D.CONSTRAINT_STATE ST,D.ENABLED EN,D.CHECK_PENDING "
        "CP,R.UPDATE_RULE UR,R.DELETE_RULE DR",
        fmt::format("FROM E JOIN QSYS2.SYSCST D ON {} AND {}", join("D.TABLE_SCHEMA", "E.SSQL"),
                    join("D.TABLE_NAME", "E.TSQL")),
        fmt::format("LEFT JOIN QSYS2.SYSREFCST R ON {} AND {}", join("R.CONSTRAINT_SCHEMA", "D.CONSTRAINT_SCHEMA"),
                    join("R.CONSTRAINT_NAME", "D.CONSTRAINT_NAME")),
        fmt::format("LEFT JOIN QSYS2.SYSCST P ON {} AND {}", join("P.CONSTRAINT_SCHEMA", "R.UNIQUE_CONSTRAINT_SCHEMA"),
                    join("P.CONSTRAINT_NAME", "R.UNIQUE_CONSTRAINT_NAME")),
        "LEFT JOIN E O ON O.S=1-E.S",
        fmt::format("WHERE E.N=1 AND E.TT IN ('T','P') AND E.FT='D' AND D.CONSTRAINT_TYPE='FOREIGN KEY' AND (({} AND "
                    "{}) OR R.CONSTRAINT_NAME IS NULL OR R.UNIQUE_CONSTRAINT_NAME IS NULL OR P.CONSTRAINT_NAME IS "
                    "NULL)),",
                    join("P.TABLE_SCHEMA", "O.SSQL"), join("P.TABLE_NAME", "O.TSQL")),
        "K AS (SELECT C.*,F.KEY_SEQ SEQ,F.FKCOLUMN_NAME FCOL,RTRIM(FC.SYSTEM_COLUMN_NAME) FSYS,F.PKCOLUMN_NAME "
        "PCOL,RTRIM(PC.SYSTEM_COLUMN_NAME) PSYS,F.UPDATE_RULE FU,F.DELETE_RULE FD,F.PK_NAME FPN,F.FKTABLE_CAT "
        "FCAT,F.PKTABLE_CAT PCAT FROM C",
        fmt::format("LEFT JOIN SYSIBM.SQLFOREIGNKEYS F ON {} AND {} AND {} AND {} AND {} AND {}",
                    join("F.FKTABLE_SCHEM", "C.SSQL"), join("F.FKTABLE_NAME", "C.TSQL"), join("F.FK_NAME", "C.FKN"),
                    join("F.PKTABLE_SCHEM", "C.PS"), join("F.PKTABLE_NAME", "C.PT"), join("F.PK_NAME", "C.PKN")),
        fmt::format("LEFT JOIN QSYS2.SYSCOLUMNS FC ON {} AND {} AND {}", join("FC.TABLE_SCHEMA", "C.SSQL"),
                    join("FC.TABLE_NAME", "C.TSQL"), join("FC.COLUMN_NAME", "F.FKCOLUMN_NAME")),
        fmt::format("LEFT JOIN QSYS2.SYSCOLUMNS PC ON {} AND {} AND {})", join("PC.TABLE_SCHEMA", "C.PS"),
                    join("PC.TABLE_NAME", "C.PT"), join("PC.COLUMN_NAME", "F.PKCOLUMN_NAME")),
        fmt::format("SELECT {} FROM E", projection(true)),
        "UNION ALL",
        fmt::format("SELECT {} FROM K", projection(false)),
        "ORDER BY C0,C1,C37,C25 FETCH FIRST 131 ROWS ONLY",
    };
    query.sql = fmt::format("{}", fmt::join(lines, "\n"));
    return query;
}

// A match count other than 1 is not an error here: the endpoint comes back unsupported and without
// a table, and the caller picks the reason from the count.
Result<RelationshipEndpoint> decode_endpoint(const RelationshipScope& scope, const Row& row, std::uint8_t side) {
    const auto read_side = as_integer(row, 1);
    const auto matches = as_integer(row, 2);
    if (!read_side || *read_side != side || !matches) return std::unexpected(unexpected());
    // An endpoint row has nulls in all key cells, so a value there means that the row is of the
    // wrong sort.
    for (std::size_t i = 10; i < kCells; ++i)
        if (row[i].kind != SqlValue::Kind::Null) return std::unexpected(unexpected());
    RelationshipEndpoint endpoint{.matchCount = static_cast<std::uint32_t>(*matches), .side = side};
    if (*matches != 1) return endpoint;
    auto schema = name_pair(row, 3);
    if (!schema) return std::unexpected(std::move(schema.error()));
    auto table = name_pair(row, 5);
    if (!table) return std::unexpected(std::move(table.error()));
    // Repeats on the returned names the comparison the server made, so a row for another table is
    // refused.
    if (!matches_request(*schema, scope.sides[side].schema) || !matches_request(*table, scope.sides[side].table))
        return std::unexpected(unexpected());
    const auto* table_type = as_text(row, 7);
    const auto* file_type = as_text(row, 8);
    const auto columns = as_integer(row, 9);
    if (!table_type || table_type->size() != 1 || !file_type || file_type->size() != 1 || !columns)
        return std::unexpected(unexpected());
    // Must run before the names are moved into the table below, because it still reads both of
    // them. A session schema is checked in both forms, since the request may have used only one.
    endpoint.supported = (*table_type == "T" || *table_type == "P") && *file_type == "D" &&
                         !metadata::is_session_schema(schema->sqlName) &&
                         !metadata::is_session_schema(schema->systemName);
    endpoint.table = TableIdentity{std::move(*schema), std::move(*table)};
    endpoint.tableType = *table_type;
    endpoint.fileType = *file_type;
    endpoint.columnCount = *columns;
    return endpoint;
}

// Works in three passes: the two endpoints, then the shape of every key row, then each constraint
// on its own. Fewer than 2 rows or more than 131 is an error, as is a row without exactly 38
// cells.
Result<DecodedRelationships> decode_relationships(const RelationshipScope& scope, const std::vector<Row>& rows) {
    if (rows.size() < 2 || rows.size() > kRowLimit) return std::unexpected(unexpected());
    for (const auto& row : rows)
        if (row.size() != kCells) return std::unexpected(unexpected());
    DecodedRelationships decoded;
    for (std::uint8_t side = 0; side < 2; ++side) {
        // An empty result also differs from 0, so a null or wrongly typed C0 is refused too.
        if (as_integer(rows[side], 0) != 0) return std::unexpected(unexpected());
        auto endpoint = decode_endpoint(scope, rows[side], side);
        if (!endpoint) return std::unexpected(std::move(endpoint.error()));
        decoded.endpoints[side] = std::move(*endpoint);
    }
    // Both sides are looked at before returning, so two bad endpoints give two issues.
    for (const auto& endpoint : decoded.endpoints) {
        if (endpoint.supported) continue;
        const char* reason = endpoint.matchCount == 0   ? "endpointUnresolved"
                             : endpoint.matchCount == 1 ? "endpointUnsupported"
                                                        : "endpointAmbiguous";
        decoded.issues.push_back({endpoint.side, std::nullopt, std::nullopt, reason});
    }
    if (!decoded.issues.empty()) {
        // Status 2 leaves the relationships empty, and key rows that may follow are not examined.
        decoded.status = 2;
        return decoded;
    }

    // Runs parallel to the key rows: keys[i] belongs to rows[i + 2].
    std::vector<RelationshipKey> keys;
    for (std::size_t r = 2; r < rows.size(); ++r) {
        const Row& row = rows[r];
        if (as_integer(row, 0) != 1) return std::unexpected(unexpected());
        const auto side = as_integer(row, 1);
        if (!side || *side > 1) return std::unexpected(unexpected());
        const Row& endpoint_row = rows[static_cast<std::size_t>(*side)];
        // Key rows carry a copy of their endpoint's cells, so C2 to C9 must equal those of the
        // endpoint row with the same side.
        for (std::size_t c = 2; c <= 9; ++c)
            if (!(row[c] == endpoint_row[c])) return std::unexpected(unexpected());
        auto schema = name_pair(row, 10);
        if (!schema) return std::unexpected(std::move(schema.error()));
        const auto* name = as_text(row, 12);
        if (!name) return std::unexpected(unexpected());
        if (!metadata::check_catalog_name({NameForm::Sql, *name})) return std::unexpected(invalid_name());
        const auto* key = as_text(row, 37);
        // Rebuilds the sort key from the two names: schema "A" and name "B" must give "41G42".
        // This ties the order the server used to the names that are grouped here.
        if (!key || *key != hex_text(schema->sqlName) + "G" + hex_text(*name)) return std::unexpected(unexpected());
        keys.emplace_back(static_cast<std::uint8_t>(*side), schema->sqlName, *name);
    }

    // The map fixes the output order by side, schema and name, while the rows inside a group keep
    // the server's order. The groups hold pointers into `rows`, which must stay unchanged until
    // the loop below ends.
    std::map<RelationshipKey, std::vector<const Row*>> groups;
    // The 131st row only shows that there was more and is left out of the groups: 131 rows give
    // 130 - 2 = 128 grouped rows, 5 rows give 3.
    const std::size_t grouped = std::min(rows.size(), kRowLimit - 1) - 2;
    for (std::size_t i = 0; i < grouped; ++i) groups[keys[i]].push_back(&rows[i + 2]);
    std::optional<RelationshipKey> cut;
    if (rows.size() == kRowLimit) {
        decoded.issues.push_back(projection_issue(std::nullopt, "rowLimit"));
        // The extra row's key tells which constraint was cut. If it continues the last group, that
        // group is incomplete; if it starts a new constraint, no group has its key and the last
        // group is still decoded normally.
        cut = keys.back();
    }
    for (const auto& [key, group] : groups) {
        const auto& [side, schema, name] = key;
        auto issue = [&](const char* reason) { decoded.issues.push_back({side, schema, name, reason}); };
        if (cut && key == *cut) {
            issue("incompleteComposite");
            continue;
        }
        auto relationship = decode_relationship(group, decoded, side);
        if (!relationship) {
            // Decoding comes before the limit check, so a faulty constraint keeps its own reason
            // even when 32 relationships are already stored.
            issue(relationship.error() == GroupFailure::Incomplete ? "incompleteConstraint" : "invalidConstraint");
        } else if (decoded.relationships.size() < kMaxRelationships) {
            decoded.relationships.push_back(std::move(*relationship));
        } else {
            // From the 33rd good relationship on, only the constraint's names are kept, as an
            // issue.
            issue("alternativeLimit");
        }
    }
    // Any issue, including "rowLimit", lowers the status to 1, though the decoded relationships
    // are still returned.
    decoded.status = decoded.issues.empty() ? 0 : 1;
    return decoded;
}

// Members are assigned in ascending name order here and in the writers below. boost::json::object
// keeps insertion order, so a new member belongs at its sorted place.
boost::json::object table_identity_to_json(const TableIdentity& table) {
    boost::json::object o;
    o["name"] = metadata::catalog_name_to_json(table.name);
    o["schema"] = metadata::catalog_name_to_json(table.schema);
    return o;
}

// For an endpoint that did not match exactly one table, the table, both types and the column count
// are null, and matchCount tells why.
boost::json::array endpoints_to_json(const std::array<RelationshipEndpoint, 2>& endpoints) {
    boost::json::array a;
    for (const auto& e : endpoints) {
        boost::json::object o;
        o["columnCount"] = e.columnCount ? boost::json::value(*e.columnCount) : boost::json::value(nullptr);
        o["fileType"] = optional_text(e.fileType);
        o["matchCount"] = e.matchCount;
        o["side"] = e.side;
        o["supported"] = e.supported;
        o["table"] = e.table ? boost::json::value(table_identity_to_json(*e.table)) : boost::json::value(nullptr);
        o["tableType"] = optional_text(e.tableType);
        a.push_back(std::move(o));
    }
    return a;
}

// Pairs are written in key sequence order, as the decoder stored them.
boost::json::array column_pairs_to_json(const std::vector<RelationshipColumnPair>& pairs) {
    boost::json::array a;
    for (const auto& p : pairs) {
        boost::json::object o;
        o["dependent"] = metadata::catalog_name_to_json(p.dependent);
        o["keySequence"] = p.keySequence;
        o["referenced"] = metadata::catalog_name_to_json(p.referenced);
        a.push_back(std::move(o));
    }
    return a;
}

boost::json::array relationships_to_json(const std::vector<TableRelationship>& relationships) {
    boost::json::array a;
    for (const auto& r : relationships) {
        boost::json::object o;
        o["checkPending"] = optional_bool(r.checkPending);
        o["constraintName"] = r.constraintName;
        o["constraintSchema"] = metadata::catalog_name_to_json(r.constraintSchema);
        o["constraintState"] = r.constraintState;
        o["deleteRule"] = r.deleteRule;
        o["dependentCatalog"] = r.dependentCatalog;
        o["dependentSide"] = r.dependentSide;
        o["dependentTable"] = table_identity_to_json(r.dependentTable);
        o["enabled"] = optional_bool(r.enabled);
        o["expectedColumnCount"] = r.expectedColumnCount;
        o["pairs"] = column_pairs_to_json(r.pairs);
        o["parentKind"] = r.parentKind;
        o["referencedCatalog"] = r.referencedCatalog;
        o["referencedConstraintName"] = r.referencedConstraintName;
        o["referencedConstraintSchema"] = metadata::catalog_name_to_json(r.referencedConstraintSchema);
        o["referencedTable"] = table_identity_to_json(r.referencedTable);
        o["updateRule"] = r.updateRule;
        a.push_back(std::move(o));
    }
    return a;
}

// An issue about the whole result, such as "rowLimit", has null for its side and both names.
boost::json::array issues_to_json(const std::vector<RelationshipIssue>& issues) {
    boost::json::array a;
    for (const auto& i : issues) {
        boost::json::object o;
        o["constraintName"] = optional_text(i.constraintName);
        o["constraintSchema"] = optional_text(i.constraintSchema);
        o["reason"] = i.reason;
        o["side"] = i.side ? boost::json::value(*i.side) : boost::json::value(nullptr);
        a.push_back(std::move(o));
    }
    return a;
}

// Endpoints are null when the report has none, which differs from endpoints that were read but not
// resolved.
boost::json::object report_to_json(const RelationshipsReport& report) {
    static constexpr std::string_view kCoverage[] = {"completeVisible", "incomplete", "unavailable"};
    boost::json::object o;
    o["cleanup"] = cleanup_to_json(report.cleanup);
    o["closeRequired"] = report.closeRequired;
    // The status is the index into kCoverage; anything above 2 is clamped and reads "unavailable",
    // which is also what a report with its default status gives.
    o["coverage"] = kCoverage[std::min<std::size_t>(report.status, 2)];
    o["diagnostic"] = diagnostic_to_json(report.diagnostic);
    o["endpoints"] =
        report.endpoints ? boost::json::value(endpoints_to_json(*report.endpoints)) : boost::json::value(nullptr);
    o["errorCategory"] = category_to_json(report.errorCategory);
    o["issues"] = issues_to_json(report.issues);
    o["outcome"] = to_string(report.outcome);
    o["relationships"] = relationships_to_json(report.relationships);
    o["scope"] = "catalogVisible";
    o["stage"] = report.stage;
    o["unsupportedDescriptor"] = unsupported_descriptor_to_json(report.descriptorFailure);
    return o;
}

}  // namespace devoro::sql::relationships
