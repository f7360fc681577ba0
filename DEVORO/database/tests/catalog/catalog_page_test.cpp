// The catalog page statement, the strict decoder of its rows and their JSON.

#include "DEVORO/database/src/sql/metadata/catalog.hpp"
#include "DEVORO/database/src/sql/metadata/pages.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace devoro::sql::metadata {
namespace {

// Rows handed to the decoder and parameters expected from the statement builder are both SqlValue,
// so these two helpers build either. The kind matters as well as the content: a table page
// continues from a Text key, a column page from an Int32 one.
SqlValue text(std::string t) { return SqlValue::of_text(SqlValue::Kind::Text, std::move(t)); }
SqlValue int32(std::int64_t v) { return SqlValue::of_integer(SqlValue::Kind::Int32, v); }

// The page size is a parameter here because the tests probe its limits; the other two request
// builders fix it at 10.
SqlMetadataRequest schemas(std::string prefix = "", std::uint32_t page = 10) {
    return {.kind = SchemaListRequest{std::move(prefix)}, .page_size = page};
}
SqlMetadataRequest tables(std::string schema, NameForm form = NameForm::Sql, std::string prefix = "") {
    return {
        .kind = TableListRequest{.schema = std::move(schema), .name_prefix = std::move(prefix), .schema_form = form},
        .page_size = 10};
}
// Schema S and table T are fixed to match the rows of column_row, which the decoder compares with
// the request.
SqlMetadataRequest columns(std::string prefix = "") {
    return {.kind = ColumnListRequest{.schema = "S", .table = "T", .column_prefix = std::move(prefix)},
            .page_size = 10};
}

TEST(CatalogPage, StatementTexts) {
    // The statement fetches one row more than the page holds, so a page of 128 gives FETCH FIRST
    // 129 and a page of 10 gives 11. The extra row can show that more follow.
    const auto s = catalog_query_text(schemas("", 128), std::nullopt);
    // The whole text is compared, so a changed alias or space fails too. K is the hex of the
    // name's UTF-8 bytes, two digits per byte, which is why a 512-byte name needs VARCHAR(1024).
    // Ordering by K gives an order by bytes.
    EXPECT_EQ(s.sql,
              "WITH M AS (SELECT CAST(SCHEMA_NAME AS VARCHAR(512) CCSID 1208) AS C0,CAST(RTRIM(SYSTEM_SCHEMA_NAME) AS "
              "VARCHAR(40) CCSID 1208) AS C1,CAST(HEX(CAST(SCHEMA_NAME AS VARCHAR(512) CCSID 1208)) AS VARCHAR(1024) "
              "CCSID 1208) AS K FROM QSYS2.SYSSCHEMAS WHERE UPPER(SCHEMA_NAME) NOT IN ('QTEMP','SESSION') AND "
              "SYSTEM_SCHEMA_NAME <> 'QTEMP') SELECT C0,C1,K FROM M ORDER BY K FETCH FIRST 129 ROWS ONLY");
    // With neither a prefix nor a key to continue from, the statement has no markers, and so
    // nothing may be bound.
    EXPECT_TRUE(s.parameters.empty());

    // NameForm::System moves the schema filter to SYSTEM_TABLE_SCHEMA. That column goes through
    // RTRIM before HEX, since padding blanks would add 20 pairs to the hex and LIB would no longer
    // equal 4C4942. The key 4142 lies outside the prefix 41C3A9; the builder binds both as given
    // without relating them.
    const auto t = catalog_query_text(tables("LIB", NameForm::System, "A\xC3\xA9"), text("4142"));
    EXPECT_EQ(t.sql,
              "WITH M AS (SELECT CAST(TABLE_SCHEMA AS VARCHAR(512) CCSID 1208) AS C0,CAST(RTRIM(SYSTEM_TABLE_SCHEMA) "
              "AS VARCHAR(40) CCSID 1208) AS C1,CAST(TABLE_NAME AS VARCHAR(512) CCSID 1208) AS "
              "C2,CAST(RTRIM(SYSTEM_TABLE_NAME) AS VARCHAR(40) CCSID 1208) AS C3,CAST(TABLE_TYPE AS VARCHAR(1) CCSID "
              "1208) AS C4,CAST(HEX(CAST(TABLE_NAME AS VARCHAR(512) CCSID 1208)) AS VARCHAR(1024) CCSID 1208) AS K "
              "FROM QSYS2.SYSTABLES WHERE CAST(HEX(CAST(RTRIM(SYSTEM_TABLE_SCHEMA) AS VARCHAR(40) CCSID 1208)) AS "
              "VARCHAR(1024) CCSID 1208) = CAST(? AS VARCHAR(1024) CCSID 1208)) SELECT C0,C1,C2,C3,C4,K FROM M "
              "WHERE SUBSTR(K,1,LENGTH(CAST(? AS VARCHAR(1024) CCSID 1208))) = CAST(? AS VARCHAR(1024) CCSID 1208) "
              "AND K > CAST(? AS VARCHAR(1024) CCSID 1208) ORDER BY K FETCH FIRST 11 ROWS ONLY");
    // Parameters follow the order of the markers: schema, prefix for LENGTH, prefix for the
    // comparison, then the key. The prefix is bound twice because it has two markers. Here LENGTH
    // gives 6, so the first six digits of K must be 41C3A9.
    EXPECT_EQ(t.parameters, (std::vector<SqlValue>{text("4C4942"), text("41C3A9"), text("41C3A9"), text("4142")}));

    // Column pages are ordered by the ordinal in C6, not by name, so the key to continue from is
    // an integer.
    const auto c = catalog_query_text(columns("X"), int32(4));
    // K directly follows C16 inside M because the prefix filter still needs it, but the outer
    // SELECT leaves it out. A column row therefore has 17 cells and no hex key.
    EXPECT_NE(c.sql.find("CAST(DATETIME_PRECISION AS INTEGER) AS C16,CAST(HEX(CAST(COLUMN_NAME"), std::string::npos);
    EXPECT_NE(c.sql.find("SELECT C0,C1,C2,C3,C4,C5,C6,C7,C8,C9,C10,C11,C12,C13,C14,C15,C16 FROM M WHERE"),
              std::string::npos);
    EXPECT_TRUE(c.sql.ends_with(" AND C6 > CAST(? AS INTEGER) ORDER BY C6 FETCH FIRST 11 ROWS ONLY")) << c.sql;
    // Names are bound as hex (S is 53, T is 54, X is 58), while the ordinal is bound as a plain
    // integer.
    EXPECT_EQ(c.parameters, (std::vector<SqlValue>{text("53"), text("54"), text("58"), text("58"), int32(4)}));
    EXPECT_EQ(hex_text(""), "");
    // The digits must be upper case, as HEX returns them, or comparisons with K would fail. The
    // leading zero of 01 must stay, and FE must not be sign-extended where char is signed.
    EXPECT_EQ(hex_text("\x01\xFE"), "01FE");
}

TEST(CatalogPage, RequestChecks) {
    struct Case {
        SqlMetadataRequest request;
        // Without a value the request must be accepted; otherwise this is the exact message.
        std::optional<std::string> error;
    };
    // QTEMP is accepted as a schema prefix but refused as the schema of a table list, in either
    // case of letters. The whole name is compared, so SESSIONS passes. The NUL case passes its
    // length of 2 explicitly, because a plain literal would end at the NUL and arrive as "a". A
    // system name of 11 characters is too long, and an empty schema is refused although an empty
    // prefix is fine.
    const Case cases[] = {
        {schemas("", 0), "metadata page size must be 1–128"},
        {schemas("", 129), "metadata page size must be 1–128"},
        {schemas("QTEMP", 1), std::nullopt},
        {schemas(std::string(129, 'x')), "invalid bounded catalog name or prefix"},
        {schemas(std::string("a\0", 2)), "invalid bounded catalog name or prefix"},
        {tables("qtemp"), "temporary catalog scopes are unsupported"},
        {tables("Session", NameForm::System), "temporary catalog scopes are unsupported"},
        {tables("SESSIONS"), std::nullopt},
        {tables("ABCDEFGHIJK", NameForm::System), "invalid bounded catalog name or prefix"},
        {tables(""), "invalid bounded catalog name or prefix"},
    };
    for (const auto& c : cases) {
        auto r = check_metadata_request(c.request);
        ASSERT_EQ(r.has_value(), !c.error) << (c.error ? *c.error : "ok");
        if (c.error) {
            EXPECT_EQ(r.error().display(), *c.error);
        }
    }
}

// The key is computed from the name, so a row is consistent by default ("A" gets key 41) and a
// case can spoil a single cell. The name and schema each serve as both SQL name and system name.
std::vector<SqlValue> table_row(std::string name, std::string type = "T", std::string schema = "S") {
    return {text(schema), text(schema), text(name), text(name), text(type), text(hex_text(name))};
}

// The 17 cells stand in the order C0 to C16 of the statement. The cases below address them by
// index: 6 is the ordinal, 7 the data type, 8 the length, 13 the scale and 14 the nullable flag.
// Moving a cell here means changing those indexes too.
std::vector<SqlValue> column_row(std::int64_t ordinal, std::string name) {
    return {text("S"),        text("S"),        text("T"), text("T"),   text(name),       text(name),
            int32(ordinal),   text("VARCHAR"),  int32(10), int32(10),   SqlValue::null(), SqlValue::null(),
            SqlValue::null(), SqlValue::null(), text("Y"), int32(1208), SqlValue::null()};
}

TEST(CatalogPage, DecodesRowsStrictly) {
    using Rows = std::vector<std::vector<SqlValue>>;
    struct Case {
        const char* what;
        SqlMetadataRequest request;
        Rows rows;
        // The key the page continues from. The first row must lie strictly beyond it, just as each
        // row must lie beyond the one before.
        std::optional<SqlValue> after;
        bool ok;
    };
    // The row is taken by value, so the change stays within one case. The index is not checked and
    // must be below the row's size.
    auto with = [](std::vector<SqlValue> row, std::size_t i, SqlValue v) {
        row[i] = std::move(v);
        return row;
    };
    // Rows are checked against the request as well as for shape: a wrong schema, a name outside
    // the prefix or a key of 42 for the name A (hex 41) is refused. Keys must rise strictly, so a
    // second A fails. Ordinals start at 1 and may have gaps, as 1 then 3 shows. QTEMP and SESSION
    // are refused in any case of letters, and QTEMP also as the system name alone.
    const Case cases[] = {
        {"no rows", tables("S"), {}, std::nullopt, true},
        {"tables", tables("S"), {table_row("A"), table_row("B", "V")}, std::nullopt, true},
        {"table type empty", tables("S"), {table_row("A", "")}, std::nullopt, false},
        {"table type two bytes", tables("S"), {table_row("A", "TT")}, std::nullopt, false},
        {"other schema", tables("S"), {table_row("A", "T", "X")}, std::nullopt, false},
        {"key not the name's hex", tables("S"), {with(table_row("A"), 5, text("42"))}, std::nullopt, false},
        {"duplicate name", tables("S"), {table_row("A"), table_row("A")}, std::nullopt, false},
        {"outside the prefix", tables("S", NameForm::Sql, "B"), {table_row("A")}, std::nullopt, false},
        {"key equals after", tables("S"), {table_row("A")}, text("41"), false},
        {"five cells", tables("S"), {std::vector<SqlValue>(5, text("S"))}, std::nullopt, false},
        {"schema qtemp", schemas(), {{text("qtemp"), text("QTEMPX"), text(hex_text("qtemp"))}}, std::nullopt, false},
        {"schema Session", schemas(), {{text("Session"), text("X"), text(hex_text("Session"))}}, std::nullopt, false},
        {"system QTEMP", schemas(), {{text("Q"), text("QTEMP"), text("51")}}, std::nullopt, false},
        {"schema SESSIONS",
         schemas(),
         {{text("SESSIONS"), text("SESSIONS"), text(hex_text("SESSIONS"))}},
         std::nullopt,
         true},
        {"system name too long", schemas(), {{text("A"), text("ABCDEFGHIJK"), text("41")}}, std::nullopt, false},
        {"columns", columns(), {column_row(1, "A"), column_row(3, "B")}, std::nullopt, true},
        {"first ordinal zero", columns(), {column_row(0, "A")}, std::nullopt, false},
        {"repeated ordinal", columns(), {column_row(1, "A"), column_row(1, "B")}, std::nullopt, false},
        {"ordinal equals after", columns(), {column_row(4, "A")}, int32(4), false},
        {"ordinal after after", columns(), {column_row(5, "A")}, int32(4), true},
        {"nullable lower case", columns(), {with(column_row(1, "A"), 14, text("y"))}, std::nullopt, false},
        {"null length", columns(), {with(column_row(1, "A"), 8, SqlValue::null())}, std::nullopt, false},
        {"negative scale", columns(), {with(column_row(1, "A"), 13, int32(-1))}, std::nullopt, false},
        {"data type nine bytes", columns(), {with(column_row(1, "A"), 7, text("VARCHAR99"))}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto r = query_catalog_tables(c.request, c.rows, c.after);
        ASSERT_EQ(r.has_value(), c.ok) << c.what;
        if (!r) {
            // Each refusal gives the same category and text, so only the case's label tells which
            // check was at work.
            EXPECT_EQ(r.error().category(), ErrorCategory::Data) << c.what;
            EXPECT_EQ(r.error().display(), "unexpected catalog projection or identity") << c.what;
        } else {
            // An accepted page keeps each of its rows; a bad row fails the whole page and is not
            // skipped.
            EXPECT_EQ(r->size(), c.rows.size()) << c.what;
        }
    }
}

TEST(CatalogPage, ItemsAsJson) {
    auto rows = query_catalog_tables(columns(), {column_row(2, "A\"B")}, std::nullopt);
    ASSERT_TRUE(rows);
    // The key of a column item is its ordinal, ready to be the next page's starting point. It is
    // read here because the next statement moves the rows away.
    EXPECT_EQ((*rows)[0].key, int32(2));
    const auto json = boost::json::serialize(items_to_json(page_items(std::move(*rows))));
    // Boost.JSON keeps insertion order, so this text also fixes the order in which members are
    // added. The quote in A"B is doubled for SQL first, giving "A""B", and then escaped for JSON.
    EXPECT_EQ(json,
              R"([{"ccsid":1208,"characterLength":10,"dataType":"VARCHAR","datetimePrecision":null,"kind":"column",)"
              R"("lengthAttribute":10,"name":{"quotedSqlName":"\"A\"\"B\"","sqlName":"A\"B","systemName":"A\"B"},)"
              R"("nullable":true,"numericPrecision":null,"numericRadix":null,"octetLength":null,"ordinalPosition":2,)"
              R"("qualifiedSqlName":"\"S\".\"T\".\"A\"\"B\"","scale":null,)"
              R"("schema":{"quotedSqlName":"\"S\"","sqlName":"S","systemName":"S"},)"
              R"("table":{"quotedSqlName":"\"T\"","sqlName":"T","systemName":"T"}}])");
}

TEST(CatalogPage, OutcomeJson) {
    SqlMetadataResult result;
    result.page = SqlMetadataPage{{CatalogSchema{make_catalog_name("A", "A")}}, false, "token"};
    result.receipt.stage = "complete";
    result.receipt.outcome = SqlRequestOutcome::ServerAcknowledged;
    // Only the statement release is set; the other two cleanup states keep their default, which is
    // written as notRequired.
    result.receipt.cleanup.statement_release = SqlCleanupState::Acknowledged;
    // Fields without a value are written as null and not left out. The excluded schemas and the
    // scope are added by the conversion; the page above does not carry them.
    EXPECT_EQ(boost::json::serialize(outcome_to_json(result)),
              R"({"cleanup":{"cursorClose":"notRequired","parameterRelease":"notRequired",)"
              R"("statementRelease":"acknowledged"},"closeRequired":false,"diagnostic":null,"errorCategory":null,)"
              R"("outcome":"serverAcknowledged","page":{"complete":false,"continuation":"token",)"
              R"("excludedSchemas":["QTEMP","SESSION"],"items":[{"kind":"schema","name":{"quotedSqlName":"\"A\"",)"
              R"("sqlName":"A","systemName":"A"}}],"scope":"catalogVisible"},"stage":"complete",)"
              R"("unsupportedDescriptor":null,"unsupportedReason":null})");

    struct Case {
        std::string stage;
        bool descriptor;
        std::string reason;
    };
    // The reason is derived from the stage at which the request stopped. A descriptor failure
    // takes precedence: at the same stage, fetch, it turns fetch_profile_or_budget into
    // scalar_descriptor.
    const Case cases[] = {
        {"fetch", false, "fetch_profile_or_budget"},  {"decode", false, "catalog_row_profile"},
        {"prepare", false, "prepare_profile"},        {"execute", false, "binding_or_open_profile"},
        {"publication", false, "publication_budget"}, {"fetch", true, "scalar_descriptor"},
    };
    for (const auto& c : cases) {
        SqlMetadataResult failed;
        failed.receipt.stage = c.stage;
        failed.receipt.error_category = ErrorCategory::Unsupported;
        if (c.descriptor) failed.receipt.descriptor_failure = query_wire::SqlUnsupportedDescriptor{.native_type = 996};
        const auto o = outcome_to_json(failed);
        EXPECT_EQ(o.at("unsupportedReason").as_string(), c.reason) << c.stage;
        // No page was set on this result, so the member is present but null.
        EXPECT_TRUE(o.at("page").is_null());
        EXPECT_EQ(o.at("errorCategory").as_string(), "Unsupported");
    }
}

}  // namespace
}  // namespace devoro::sql::metadata
