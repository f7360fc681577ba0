// Foreign keys between two tables: the scope check, the statement and its
// parameters, the strict decoder with its issues, and the JSON report.

#include "DEVORO/database/src/sql/relationships/relationships.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace devoro::sql::relationships {
namespace {

using metadata::hex_text;
using metadata::NameForm;
using Row = std::vector<SqlValue>;

SqlValue text(std::string t) { return SqlValue::of_text(SqlValue::Kind::Text, std::move(t)); }
SqlValue int32(std::int64_t v) { return SqlValue::of_integer(SqlValue::Kind::Int32, v); }

// Side 0 is named in the SQL form as S.T0 whatever the argument; form1 changes the name form of
// side 1 alone. The names match those endpoint() writes for each side, so the scope and the
// hand-made rows agree.
RelationshipScope scope(NameForm form1 = NameForm::Sql) {
    return {
        {RelationshipSide{{NameForm::Sql, "S"}, {NameForm::Sql, "T0"}}, RelationshipSide{{form1, "S"}, {form1, "T1"}}}};
}

// A catalog row has 38 cells, and those left out here stay null. Cell 0 is 0 for an endpoint row,
// cell 1 is the side and cell 2 counts the tables found. The name cells are filled just for one
// match, so a count of 0 or 2 gives a row with no identity.
Row endpoint(std::uint8_t side, std::int64_t matches = 1, std::string table_type = "T") {
    Row row(38, SqlValue::null());
    row[0] = int32(0);
    row[1] = int32(side);
    row[2] = int32(matches);
    if (matches == 1) {
        // Cells 3 and 4, like 5 and 6, hold the same text twice, so the row fits a scope in either
        // name form.
        row[3] = row[4] = text("S");
        row[5] = row[6] = text(fmt::format("T{}", side));
        row[7] = text(std::move(table_type));
        row[8] = text("D");
        // This is the table's column count; ReportJson expects it back as columnCount 3.
        row[9] = int32(3);
    }
    return row;
}

// A key row of constraint `name` on side `side` referencing the other side's table.
Row key_row(std::uint8_t side, std::string name, std::int64_t sequence, std::int64_t columns = 1) {
    // A key row repeats cells 1 to 9 of its endpoint row, and the decoder refuses the whole result
    // if they differ. Building on endpoint() keeps both equal.
    Row row = endpoint(side);
    row[0] = int32(1);
    // The sides are 0 and 1, so 1 - side is the opposite one: a key on side 0 references T1.
    const std::string other = fmt::format("T{}", 1 - side);
    row[10] = row[11] = text("S");
    row[12] = text(name);
    // Cell 13 is the number of columns the constraint claims, while cell 25 is the position of
    // this row. A composite key of two columns therefore needs two rows, both with 2 here and with
    // 1 and 2 there.
    row[13] = int32(columns);
    row[14] = row[15] = text("S");
    row[16] = text(other + "_PK");
    row[17] = row[18] = text("S");
    row[19] = row[20] = text(other);
    row[21] = text("PRIMARY KEY");
    row[22] = text("ESTABLISHED");
    row[23] = text("YES");
    row[24] = text("NO");
    row[25] = int32(sequence);
    row[26] = row[27] = text(fmt::format("F{}", sequence));
    row[28] = row[29] = text(fmt::format("P{}", sequence));
    row[30] = text("NO ACTION");
    row[31] = text("CASCADE");
    row[32] = int32(3);
    row[33] = int32(0);
    // Repeats the key name of cell 16. The two must be equal, or the constraint is reported as
    // invalidConstraint.
    row[34] = text(other + "_PK");
    row[35] = row[36] = text("ZIDSIM");
    // The grouping key joins the hex of schema and constraint name with a G, which is no hex
    // digit, so the split is unambiguous. Constraint FK in schema S gives 53G464B. Two names of
    // 512 bytes give 1024 + 1 + 1024 = 2049 characters, the longest value accepted.
    row[37] = text(hex_text("S") + "G" + hex_text(name));
    return row;
}

std::vector<Row> base() { return {endpoint(0), endpoint(1)}; }

TEST(Relationships, CatalogRowsAreCheckedValueByValue) {
    // Replaces one cell of a valid key row, so a refusal can come from that cell alone.
    const auto with = [](std::size_t index, SqlValue value) {
        Row row = key_row(0, "FK", 1);
        row[index] = std::move(value);
        return row;
    };
    Row short_row = key_row(0, "FK", 1);
    short_row.pop_back();
    Row long_row = key_row(0, "FK", 1);
    long_row.push_back(SqlValue::null());
    struct Case {
        const char* name;
        Row row;
        bool accepted;
    };
    // The limits are tested on both sides: 512 and 513 bytes for a name, 2,049 and 2,050 for the
    // grouping key. The text with a NUL passes its length 3 explicitly, since a plain literal
    // would end at the A.
    const Case cases[] = {
        {"endpoint row", endpoint(1), true},
        {"key row", key_row(1, "FK", 2), true},
        {"37 values", short_row, false},
        {"39 values", long_row, false},
        {"value 0 is 2", with(0, int32(2)), false},
        {"value 1 is 2", with(1, int32(2)), false},
        {"value 2 null", with(2, SqlValue::null()), false},
        {"value 2 negative", with(2, int32(-1)), false},
        {"value 9 null", with(9, SqlValue::null()), true},
        {"value 33 null", with(33, SqlValue::null()), true},
        {"value 13 text", with(13, text("1")), false},
        {"value 25 a 64-bit integer", with(25, SqlValue::of_integer(SqlValue::Kind::Int64, 1)), false},
        {"value 5 of 512 bytes", with(5, text(std::string(512, 'A'))), true},
        {"value 5 of 513 bytes", with(5, text(std::string(513, 'A'))), false},
        {"value 5 holds NUL", with(5, text(std::string("A\0B", 3))), false},
        {"value 5 an integer", with(5, int32(1)), false},
        {"value 37 of 2,049 bytes", with(37, text(std::string(2'049, 'A'))), true},
        {"value 37 of 2,050 bytes", with(37, text(std::string(2'050, 'A'))), false},
    };
    for (const auto& c : cases) {
        // The second row need not fit the first: a key row of side 1 passes here without an
        // endpoint row for side 1. Relations between rows are left to decode_relationships.
        const std::vector<Row> rows{endpoint(0), c.row};
        auto checked = metadata::check_catalog_rows(rows);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
        if (checked) {
            // Accepted rows come back unchanged, in the same order.
            EXPECT_EQ(*checked, rows) << c.name;
        } else {
            EXPECT_EQ(checked.error().display(), "unexpected catalog projection or identity") << c.name;
            EXPECT_EQ(checked.error().category(), ErrorCategory::Data) << c.name;
        }
    }
}

TEST(Relationships, ScopeChecks) {
    auto with_schema = [](std::uint8_t side, BoundedCatalogName schema) {
        auto s = scope();
        s.sides[side].schema = std::move(schema);
        return s;
    };
    struct Case {
        RelationshipScope scope;
        std::optional<std::string> error;
    };
    // The temporary schema names are matched without regard to case and as whole names: qtemp and
    // Session are refused, QTEMPX passes. A system name of 11 characters is too long, and an empty
    // name is refused too.
    const Case cases[] = {
        {scope(), std::nullopt},
        {with_schema(0, {NameForm::Sql, "qtemp"}), "temporary relationship scopes are unsupported"},
        {with_schema(1, {NameForm::System, "Session"}), "temporary relationship scopes are unsupported"},
        {with_schema(0, {NameForm::Sql, "QTEMPX"}), std::nullopt},
        {with_schema(1, {NameForm::System, "ABCDEFGHIJK"}), "invalid bounded catalog name or prefix"},
        {with_schema(0, {NameForm::Sql, ""}), "invalid bounded catalog name or prefix"},
    };
    for (const auto& c : cases) {
        auto r = check_relationship_scope(c.scope);
        // This has to stop the test on a mismatch, because reading error() from a successful
        // result is undefined.
        ASSERT_EQ(r.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(r.error().display(), *c.error);
        }
    }
    // The temporary-name rule looks at the schema; a table that happens to be called QTEMP is
    // accepted.
    auto qtemp_table = scope();
    qtemp_table.sides[0].table.text = "QTEMP";
    EXPECT_TRUE(check_relationship_scope(qtemp_table));
}

TEST(Relationships, StatementAndParameters) {
    auto s = scope(NameForm::System);
    // The two UTF-8 bytes of an accented letter show that parameters carry the hex of the bytes,
    // here C3A9, and not the text itself.
    s.sides[0].table.text = "\xC3\xA9";
    const auto q = relationships_query(s);
    // The markers are bound in the order schema then table, side 0 before side 1. T1 becomes 5431.
    EXPECT_EQ(q.parameters, (std::vector<SqlValue>{text("53"), text("C3A9"), text("53"), text("5431")}));
    EXPECT_EQ(std::count(q.sql.begin(), q.sql.end(), '\n'), 14);
    EXPECT_TRUE(q.sql.starts_with(
        "WITH E AS (SELECT 0 S,CAST(COUNT(*) AS INTEGER) N,MIN(CAST(T.TABLE_SCHEMA AS VARCHAR(512) CCSID 1208)) "
        "SSQL,"));
    // Names are compared as the hex of their UTF-8 form, so a column of up to 512 bytes needs 1024
    // characters.
    EXPECT_NE(q.sql.find("FROM QSYS2.SYSTABLES T WHERE CAST(HEX(CAST(T.TABLE_SCHEMA AS VARCHAR(512) CCSID 1208)) AS "
                         "VARCHAR(1024) CCSID 1208) = CAST(? AS VARCHAR(1024) CCSID 1208) AND "
                         "CAST(HEX(CAST(T.TABLE_NAME AS"),
              std::string::npos);
    EXPECT_NE(q.sql.find(" UNION ALL SELECT 1 S,"), std::string::npos);
    // Side 1 was given in the system form, so it is matched on the system columns. Trailing blanks
    // have to go before HEX: a blank-padded S would yield 53 followed by 20s and not equal the
    // parameter 53.
    EXPECT_NE(q.sql.find("WHERE CAST(HEX(CAST(RTRIM(T.SYSTEM_TABLE_SCHEMA) AS VARCHAR(40) CCSID 1208)) AS"),
              std::string::npos);
    EXPECT_NE(q.sql.find("\nSELECT CAST(0 AS INTEGER) C0,CAST(S AS INTEGER) C1,"), std::string::npos);
    // The endpoint half fills the key-only columns with typed nulls, so both halves of the UNION
    // ALL have the same number and types of columns.
    EXPECT_NE(q.sql.find("CAST(NULL AS VARCHAR(2049) CCSID 1208) C37 FROM E\nUNION ALL\nSELECT CAST(1 AS INTEGER),"),
              std::string::npos);
    EXPECT_NE(q.sql.find("CAST(HEX(CAST(FKS AS VARCHAR(512) CCSID 1208))||'G'||HEX(CAST(FKN AS VARCHAR(512) CCSID "
                         "1208)) AS VARCHAR(2049) CCSID 1208) FROM K\n"),
              std::string::npos);
    // The decoder depends on this order: endpoint rows first, then keys by side, constraint and
    // column sequence, so the rows of one composite key are adjacent. The row count equals
    // kRowLimit.
    EXPECT_TRUE(q.sql.ends_with("\nORDER BY C0,C1,C37,C25 FETCH FIRST 131 ROWS ONLY"));
}

// These results decode successfully even when something in them is unusable. Status 0 means
// nothing was dropped, 1 that a constraint was left out with an issue, and 2 that an endpoint
// itself could not be used.
TEST(Relationships, DecodesConstraintsAndIssues) {
    using Issues = std::vector<std::string>;
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::uint8_t status;
        std::size_t relationships;
        Issues issues;
    };
    auto rows = [](std::vector<Row> extra) {
        auto r = base();
        for (auto& row : extra) r.push_back(std::move(row));
        return r;
    };
    auto changed = [](Row row, std::size_t i, SqlValue v) {
        row[i] = std::move(v);
        return row;
    };
    // Two rows numbered 1 and 2 of a declared 2 form one relationship. Rows 1 and 3 have the right
    // count but a gap, which is invalid; row 1 alone is incomplete. A bad FKB does not take the
    // good FKA with it.
    const Case cases[] = {
        {"no foreign keys", base(), 0, 0, {}},
        {"one key each way", rows({key_row(0, "FK0", 1), key_row(1, "FK1", 1)}), 0, 2, {}},
        {"composite key", rows({key_row(0, "FK", 1, 2), key_row(0, "FK", 2, 2)}), 0, 1, {}},
        {"view on side 1", {endpoint(0), endpoint(1, 1, "V")}, 2, 0, {"endpointUnsupported"}},
        {"nothing on side 0", {endpoint(0, 0), endpoint(1)}, 2, 0, {"endpointUnresolved"}},
        {"two on side 1", {endpoint(0), endpoint(1, 2)}, 2, 0, {"endpointAmbiguous"}},
        {"sequence skips", rows({key_row(0, "FK", 1, 2), key_row(0, "FK", 3, 2)}), 1, 0, {"invalidConstraint"}},
        {"referential rows missing",
         rows({changed(key_row(0, "FK", 1), 13, SqlValue::null())}),
         1,
         0,
         {"incompleteConstraint"}},
        {"not established", rows({changed(key_row(0, "FK", 1), 22, text("DEFINED"))}), 1, 0, {"incompleteConstraint"}},
        {"count differs from rows", rows({key_row(0, "FK", 1, 2)}), 1, 0, {"incompleteConstraint"}},
        {"primary key name differs",
         rows({changed(key_row(0, "FK", 1), 34, text("OTHER"))}),
         1,
         0,
         {"invalidConstraint"}},
        {"unknown delete rule", rows({changed(key_row(0, "FK", 1), 31, text("NOTHING"))}), 1, 0, {"invalidConstraint"}},
        {"other constraint still reported",
         rows({key_row(0, "FKA", 1), changed(key_row(0, "FKB", 1), 22, text("X"))}),
         1,
         1,
         {"incompleteConstraint"}},
    };
    for (const auto& c : cases) {
        auto r = decode_relationships(scope(), c.rows);
        // The streamed error() is evaluated just when the assertion fails, so it is not read from
        // a successful result.
        ASSERT_TRUE(r) << c.what << ": " << r.error().display();
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(r->relationships.size(), c.relationships) << c.what;
        Issues reasons;
        for (const auto& i : r->issues) reasons.push_back(i.reason);
        EXPECT_EQ(reasons, c.issues) << c.what;
    }
}

// Unlike a bad constraint, a result whose structure or identity is wrong gives an error and no
// partial report.
TEST(Relationships, WholeDecodeFailures) {
    auto with = [](Row extra) {
        auto r = base();
        r.push_back(std::move(extra));
        return r;
    };
    auto changed = [](Row row, std::size_t i, SqlValue v) {
        row[i] = std::move(v);
        return row;
    };
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::string error;
    };
    const std::string unexpected = "unexpected catalog projection or identity";
    // The overlong constraint name still carries the grouping key of FK, yet the name error is
    // expected, so the name bound is checked before the key is compared. T9 is put in cell 5, the
    // SQL name, because the scope names side 1 in that form.
    const Case cases[] = {
        {"one row", {endpoint(0)}, unexpected},
        {"key not the constraint's hex", with(changed(key_row(0, "FK", 1), 37, text("53G00"))), unexpected},
        {"third row is an endpoint", with(endpoint(1)), unexpected},
        {"key row differs from its endpoint", with(changed(key_row(0, "FK", 1), 9, int32(4))), unexpected},
        {"endpoint sides swapped", {endpoint(1), endpoint(0)}, unexpected},
        {"37 cells", with(Row(37, SqlValue::null())), unexpected},
        {"constraint name too long", with(changed(key_row(0, "FK", 1), 12, text(std::string(129, 'x')))),
         "invalid bounded catalog name or prefix"},
        {"endpoint names another table", {endpoint(0), changed(endpoint(1), 5, text("T9"))}, unexpected},
    };
    for (const auto& c : cases) {
        auto r = decode_relationships(scope(), c.rows);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().display(), c.error) << c.what;
    }
}

TEST(Relationships, LimitsBecomeIssues) {
    // 128 one-column constraints fill the grouped rows; the 131st row continues the 130th's constraint.
    std::vector<Row> rows = base();
    // Zero padding keeps the names in the statement's sort order, FK000 to FK126, with FKZZ after
    // them.
    for (int i = 0; i < 127; ++i) rows.push_back(key_row(0, fmt::format("FK{:03}", i), 1));
    rows.push_back(key_row(0, "FKZZ", 1, 2));
    rows.push_back(key_row(0, "FKZZ", 2, 2));
    // Two endpoints, 127 single keys and two rows of FKZZ make 131. If the limit changes, this
    // setup no longer reaches it and must be adapted.
    ASSERT_EQ(rows.size(), kRowLimit);
    auto r = decode_relationships(scope(), rows);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->relationships.size(), 32u);
    ASSERT_GE(r->issues.size(), 2u);
    // The row limit concerns the whole result, so its issue names no side, schema or constraint.
    EXPECT_EQ(r->issues[0], (RelationshipIssue{std::nullopt, std::nullopt, std::nullopt, "rowLimit"}));
    std::size_t alternatives = 0;
    for (const auto& i : r->issues) alternatives += i.reason == "alternativeLimit";
    // Of the 127 complete constraints the first 32 are kept and each of the other 95 gets its own
    // issue. FKZZ is not among them, as it is cut short and reported separately.
    EXPECT_EQ(alternatives, 127u - 32u);
    EXPECT_EQ(r->issues.back(), (RelationshipIssue{0, "S", "FKZZ", "incompleteComposite"}));
    EXPECT_EQ(r->relationships.front().constraintName, "FK000");
}

TEST(Relationships, ReportJson) {
    auto rows = base();
    auto key = key_row(1, "FK", 1);
    // A null here must reach the report as null and not be turned into false.
    key[23] = SqlValue::null();
    rows.push_back(key);
    auto decoded = decode_relationships(scope(), rows);
    ASSERT_TRUE(decoded);
    RelationshipsReport report{.endpoints = decoded->endpoints,
                               .relationships = decoded->relationships,
                               .issues = decoded->issues,
                               .status = decoded->status,
                               .outcome = SqlRequestOutcome::ServerAcknowledged,
                               .stage = "complete"};
    const auto json = boost::json::serialize(report_to_json(report));
    // Boost.JSON writes object members in insertion order, so checking the start and end of the
    // text also fixes the order of the members there.
    EXPECT_TRUE(json.starts_with(R"({"cleanup":{"cursorClose":"notRequired","parameterRelease":"notRequired",)"
                                 R"("statementRelease":"notRequired"},"closeRequired":false,)"
                                 R"("coverage":"completeVisible","diagnostic":null,"endpoints":[{"columnCount":3,)"))
        << json;
    // The dependent side is the one holding the foreign key, here 1. The SQL name includes its own
    // double quotes, which JSON escapes.
    EXPECT_NE(json.find(R"("dependentSide":1,"dependentTable":{"name":{"quotedSqlName":"\"T1\"")"), std::string::npos);
    EXPECT_NE(json.find(R"("enabled":null,"expectedColumnCount":1,"pairs":[{"dependent":)"), std::string::npos);
    EXPECT_NE(json.find(R"("checkPending":false,)"), std::string::npos);
    EXPECT_TRUE(json.ends_with(R"("scope":"catalogVisible","stage":"complete","unsupportedDescriptor":null})")) << json;
}

}  // namespace
}  // namespace devoro::sql::relationships
