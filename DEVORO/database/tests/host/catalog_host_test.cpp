// Catalog pages and relationships against host-sim as its own process: pages
// with continuations in key order, the refusals of spent, foreign and stale
// continuations, the columns of a table, and the foreign keys between two
// tables in both directions.

#include "DEVORO/database/src/sql/environment/environment.hpp"
#include "DEVORO/database/src/sql/metadata/pages.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"
#include "DEVORO/database/src/sql/relationships/relationships.hpp"

#include "DEVORO/database/tests/support/host_session.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace devoro::sql::metadata {
namespace {

using zezuz::testing::run;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

// SetUp runs before each test, so the tables are created anew through that test's session. The
// session and the clock come from the base fixture.
class CatalogHost : public host_test::HostSessionTest {
protected:
    void SetUp() override {
        HostSessionTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone. Without this check
        // the loop below would go on to use a session that may not exist.
        if (HasFatalFailure()) return;
        // The order matters: a foreign key needs its parent table first, so DEPT precedes EMP and
        // PROJ, and PROJ precedes TASK. EMP also refers to itself through BOSS. ALONE takes no
        // part in any key and serves as the unrelated table.
        for (const char* ddl : {
                 "CREATE TABLE APP.DEPT (DEPTNO CHAR(3) NOT NULL PRIMARY KEY, NAME VARCHAR(20))",
                 "CREATE TABLE APP.EMP (ID INTEGER NOT NULL PRIMARY KEY, DEPT CHAR(3) REFERENCES APP.DEPT (DEPTNO) "
                 "ON DELETE CASCADE, BOSS INTEGER REFERENCES APP.EMP (ID), SALARY DECIMAL(9,2))",
                 "CREATE TABLE APP.PROJ (PNO INTEGER NOT NULL, SEQ INTEGER NOT NULL, DEPT CHAR(3) REFERENCES "
                 "APP.DEPT (DEPTNO), PRIMARY KEY (PNO, SEQ))",
                 "CREATE TABLE APP.TASK (TNO INTEGER NOT NULL PRIMARY KEY, PNO INTEGER, SEQ INTEGER, FOREIGN KEY "
                 "(PNO, SEQ) REFERENCES APP.PROJ (PNO, SEQ))",
                 "CREATE TABLE APP.ALONE (X INTEGER)",
             }) {
            auto handle =
                run(query::prepare(*session, ddl, SqlStatementClass::NonQuery, query::SqlPrepareRoute::General,
                                   {.rows = 1, .bytes = 1'000'000, .lifetime = 60s}));
            // The message is evaluated only on failure, when there is an error to read. A failed
            // statement ends SetUp, and the test body is then not run.
            ASSERT_TRUE(handle) << ddl << ": " << handle.error().display();
            auto done = run(query::execute_nonquery(*session, *handle, {}));
            ASSERT_TRUE(done) << ddl << ": " << done.error().display();
            // Takes the session and no handle: the current statement is given up before the next
            // round prepares another one.
            run(query::release_statement(*session));
        }
    }

    // An item holds one alternative, so at most one of the three lookups adds a name, and the
    // page's order is kept. An item of another kind would add nothing and show up as a missing
    // name.
    static Names names(const SqlMetadataPage& page) {
        Names out;
        for (const auto& item : page.items) {
            if (const auto* t = std::get_if<CatalogTable>(&item)) out.push_back(t->name.sqlName);
            if (const auto* s = std::get_if<CatalogSchema>(&item)) out.push_back(s->name.sqlName);
            if (const auto* c = std::get_if<CatalogColumn>(&item)) out.push_back(c->name.sqlName);
        }
        return out;
    }

    // For requests that must succeed; tests that expect a refusal call run_metadata_request
    // themselves. Besides the page it checks the receipt: acknowledged by the server and with no
    // close left to do. On an error it records the failure and returns an empty result.
    SqlMetadataResult page(SqlMetadataRequest request) {
        auto r = run(run_metadata_request(*session, std::move(request)));
        EXPECT_TRUE(r) << r.error().display();
        if (!r) return {};
        EXPECT_TRUE(r->page) << boost::json::serialize(outcome_to_json(*r));
        EXPECT_EQ(r->receipt.outcome, SqlRequestOutcome::ServerAcknowledged);
        EXPECT_FALSE(r->receipt.close_required);
        return std::move(*r);
    }

    // Builds the whole request again for every page, because a continuation is accepted only with
    // the page size and prefix it was issued for.
    static SqlMetadataRequest tables(std::uint32_t page_size, std::optional<std::string> token = std::nullopt,
                                     std::string prefix = "") {
        return {.kind = TableListRequest{.schema = "APP", .name_prefix = std::move(prefix)},
                .page_size = page_size,
                .continuation = std::move(token)};
    }
};

TEST_F(CatalogHost, TablesInPagesWithContinuations) {
    Names all;
    // Empty for the first request; afterwards it carries the continuation of the page just read,
    // and the loop ends when a page brings none.
    std::optional<std::string> token;
    std::vector<bool> complete;
    do {
        auto r = page(tables(2, token));
        // Leaves the test when there is no page, since the lines below read through it.
        ASSERT_TRUE(r.page);
        for (auto& n : names(*r.page)) all.push_back(n);
        complete.push_back(r.page->complete);
        token = r.page->continuation;
        // A page either is complete or has a continuation, never both and never neither.
        EXPECT_EQ(token.has_value(), !r.page->complete);
    } while (token);
    // Sorted by name, not by creation: ALONE was created last and comes first.
    EXPECT_EQ(all, (Names{"ALONE", "DEPT", "EMP", "PROJ", "TASK"}));
    // Five tables in pages of two give 2, 2 and 1, so the third page alone is complete.
    EXPECT_EQ(complete, (std::vector<bool>{false, false, true}));
    // Exactly the page size and the end of the data: complete, no continuation.
    auto exact = page(tables(5));
    EXPECT_TRUE(exact.page->complete);
    EXPECT_FALSE(exact.page->continuation);
    auto prefixed = page(tables(10, std::nullopt, "P"));
    EXPECT_EQ(names(*prefixed.page), Names{"PROJ"});
    const auto json = boost::json::serialize(outcome_to_json(prefixed));
    // Both parts of the qualified name are quoted, and the quotes are escaped inside the JSON
    // string. Including the start of the next key pins the end of the name.
    EXPECT_NE(json.find(R"("qualifiedSqlName":"\"APP\".\"PROJ\"","schema":)"), std::string::npos) << json;
}

TEST_F(CatalogHost, ContinuationsAreUsedOnceForTheSameRequest) {
    auto first = page(tables(2));
    ASSERT_TRUE(first.page->continuation);
    // A copy of its own, because the same token is sent again with several requests and once more
    // after it is spent.
    const std::string token = *first.page->continuation;
    struct Case {
        SqlMetadataRequest request;
        std::string error;
    };
    // A different page size or prefix is refused and leaves the continuation usable.
    for (const auto& c : {Case{tables(3, token), "foreign or changed metadata continuation"},
                          Case{tables(2, token, "E"), "foreign or changed metadata continuation"},
                          Case{tables(2, "0123"), "foreign or changed metadata continuation"}}) {
        // The cases are const elements of an initializer list, so the request is copied here and
        // not moved.
        auto r = run(run_metadata_request(*session, c.request));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().category(), ErrorCategory::InvalidInput);
        EXPECT_EQ(r.error().display(), c.error);
    }
    // The unchanged request still works after the three refusals and goes on behind ALONE and
    // DEPT.
    auto second = page(tables(2, token));
    EXPECT_EQ(names(*second.page), (Names{"EMP", "PROJ"}));
    // The spent token: the second page stored a newer continuation.
    auto spent = run(run_metadata_request(*session, tables(2, token)));
    ASSERT_FALSE(spent);
    EXPECT_EQ(spent.error().display(), "foreign or changed metadata continuation");
    // The newer one dies with another request on the session.
    ASSERT_TRUE(run(environment::refresh_environment(*session)));
    auto moved = run(run_metadata_request(*session, tables(2, second.page->continuation)));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().display(), "metadata continuation expired or session context changed");
    // The same request as just before now gets another message: the first refusal reports the
    // continuation as expired, the repeat finds it stale.
    auto stale = run(run_metadata_request(*session, tables(2, second.page->continuation)));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().display(), "stale metadata continuation");
    // And with time.
    auto third = page(tables(2));
    // Moves the test's clock without waiting. After 60 seconds a continuation must no longer be
    // accepted, even with no other request in between.
    clock.advance(60s);
    auto expired = run(run_metadata_request(*session, tables(2, third.page->continuation)));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().display(), "metadata continuation expired or session context changed");
}

TEST_F(CatalogHost, SchemasAndColumns) {
    auto schemas = page({.kind = SchemaListRequest{"APP"}, .page_size = 10});
    EXPECT_EQ(names(*schemas.page), Names{"APP"});
    // The text is a prefix and not a full name: "L" finds LIB2.
    auto libs = page({.kind = SchemaListRequest{"L"}, .page_size = 10});
    EXPECT_EQ(names(*libs.page), Names{"LIB2"});

    auto columns = page({.kind = ColumnListRequest{.schema = "APP", .table = "EMP"}, .page_size = 3});
    // Columns come in the order of the table definition; by name BOSS would be first.
    EXPECT_EQ(names(*columns.page), (Names{"ID", "DEPT", "BOSS"}));
    ASSERT_TRUE(columns.page->continuation);
    // The helper returns by value; binding the result to a const reference keeps it alive to the
    // end of the test, which the reference into its items below relies on.
    const auto& salary = page({.kind = ColumnListRequest{.schema = "APP", .table = "EMP"},
                               .page_size = 3,
                               .continuation = columns.page->continuation});
    ASSERT_EQ(salary.page->items.size(), 1u);
    const auto& c = std::get<CatalogColumn>(salary.page->items[0]);
    EXPECT_EQ(c.name.sqlName, "SALARY");
    // Counted within the table and not within the page, where this column is the first.
    EXPECT_EQ(c.ordinalPosition, 4);
    EXPECT_EQ(c.dataType, "DECIMAL");
    EXPECT_EQ(c.numericPrecision, 9);
    EXPECT_EQ(c.scale, 2);
    EXPECT_TRUE(c.nullable);
    EXPECT_TRUE(salary.page->complete);
    const auto id = std::get<CatalogColumn>(columns.page->items[0]);
    EXPECT_FALSE(id.nullable);
    EXPECT_FALSE(id.characterLength);

    // Names this short are the same in both forms, so asking by system name must find the same
    // table.
    auto system_form = page(
        {.kind =
             ColumnListRequest{
                 .schema = "APP", .table = "DEPT", .schema_form = NameForm::System, .table_form = NameForm::System},
         .page_size = 10});
    EXPECT_EQ(names(*system_form.page), (Names{"DEPTNO", "NAME"}));

    // The lower-case spelling must be recognised as the temporary schema as well. The request goes
    // past the page helper because a refusal is expected.
    auto temporary = run(run_metadata_request(*session, {.kind = TableListRequest{.schema = "qtemp"}, .page_size = 1}));
    ASSERT_FALSE(temporary);
    EXPECT_EQ(temporary.error().display(), "temporary catalog scopes are unsupported");
}

// The columns of a table of every text type and of types whose names the
// catalog abbreviates to fit its eight characters ("TIMESTMP", "VARG",
// "VARBIN"): a text column's length attribute and character length in
// characters, its octet length in the bytes a value may hold (a varying value
// without its length prefix, a large object its declared length, two bytes a
// graphic character).
TEST_F(CatalogHost, ColumnsOfEveryTextTypeWithTheirTypesAndLengths) {
    auto handle =
        run(query::prepare(*session,
                           "CREATE TABLE APP.TEXTS (A CHAR(5), B VARCHAR(10), C GRAPHIC(4), D VARGRAPHIC(10), "
                           "E CLOB(100), F CLOB(1M), G DBCLOB(100), H DBCLOB(1M), I TIMESTAMP, "
                           "J VARBINARY(8))",
                           SqlStatementClass::NonQuery, query::SqlPrepareRoute::General,
                           {.rows = 1, .bytes = 1'000'000, .lifetime = 60s}));
    ASSERT_TRUE(handle) << handle.error().display();
    ASSERT_TRUE(run(query::execute_nonquery(*session, *handle, {})));
    run(query::release_statement(*session));

    struct Expected {
        std::string name;
        std::string type;
        std::int32_t length;
        std::optional<std::int32_t> characters;  // text columns only
        std::optional<std::int32_t> octets;
    };
    // Graphic types take two bytes a character: VARGRAPHIC(10) has 20 octets, and DBCLOB(1M) has
    // 1048576 characters in 2097152 octets. For the other text types both numbers are equal.
    const std::vector<Expected> expected = {
        {"A", "CHAR", 5, 5, 5},
        {"B", "VARCHAR", 10, 10, 10},
        {"C", "GRAPHIC", 4, 4, 8},
        {"D", "VARG", 10, 10, 20},
        {"E", "CLOB", 100, 100, 100},
        {"F", "CLOB", 1048576, 1048576, 1048576},
        {"G", "DBCLOB", 100, 100, 200},
        {"H", "DBCLOB", 1048576, 1048576, 2097152},
        {"I", "TIMESTMP", 26, std::nullopt, std::nullopt},
        {"J", "VARBIN", 8, std::nullopt, std::nullopt},
    };
    // Twenty is more than the ten columns, so one page holds them all.
    auto columns = page({.kind = ColumnListRequest{.schema = "APP", .table = "TEXTS"}, .page_size = 20});
    ASSERT_TRUE(columns.page);
    // The loop indexes the items by the expected rows, so the counts must agree first.
    ASSERT_EQ(columns.page->items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& c = std::get<CatalogColumn>(columns.page->items[i]);
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(c.name.sqlName, expected[i].name);
        EXPECT_EQ(c.dataType, expected[i].type);
        EXPECT_EQ(c.lengthAttribute, expected[i].length);
        // The timestamp and binary columns skip both comparisons; their character and octet
        // lengths are left unchecked.
        if (expected[i].characters) {
            EXPECT_EQ(c.characterLength, expected[i].characters);
            EXPECT_EQ(c.octetLength, expected[i].octets);
        }
    }
}

TEST_F(CatalogHost, EnvironmentIsCurrentAgainAfterACleanPage) {
    auto snapshot = run(environment::apply_environment(*session, std::nullopt));
    ASSERT_TRUE(snapshot);
    // The result is dropped, as the checks that matter run inside the helper.
    page(tables(2));
    // Read through the snapshot taken before the page: it must be current, and the session must
    // still hold it, not a replacement.
    EXPECT_TRUE((*snapshot)->current);
    EXPECT_EQ(session->environment, *snapshot);
}

// The relationships of two tables through the page collection.
std::optional<relationships::DecodedRelationships> related(SqlSession& session,
                                                           const relationships::RelationshipScope& scope) {
    EXPECT_TRUE(relationships::check_relationship_scope(scope));
    auto query = relationships::relationships_query(scope);
    std::optional<relationships::DecodedRelationships> decoded;
    // Writes the relationships to the local above and returns the number of rows taken in, here
    // all of them. A decoding error is passed on to the collector and leaves the local empty. The
    // captures by reference hold because run finishes the collection before this function returns.
    const MetadataRowDecoder decoder = [&](const std::vector<std::vector<SqlValue>>& rows) -> Result<std::size_t> {
        auto r = relationships::decode_relationships(scope, rows);
        if (!r) return std::unexpected(std::move(r.error()));
        decoded = std::move(*r);
        return rows.size();
    };
    // Filled in by the collector; the stage tells in the failure message how far it got.
    std::string stage;
    bool acknowledged = false;
    auto done = run(collect_metadata_page(session, query.sql, std::move(query.parameters), relationships::kRowLimit,
                                          decoder, stage, acknowledged));
    EXPECT_TRUE(done) << stage << ": " << done.error().display();
    // Released after a failure too, so that the next query of the test can use the session.
    run(query::release_statement(session));
    return decoded;
}

// The position of a side is what dependentSide refers to. The name form can be chosen for the
// second side alone; the first is given by SQL name.
relationships::RelationshipScope sides(std::string t0, std::string t1, NameForm form1 = NameForm::Sql) {
    return {{relationships::RelationshipSide{{NameForm::Sql, "APP"}, {NameForm::Sql, std::move(t0)}},
             relationships::RelationshipSide{{form1, "APP"}, {form1, std::move(t1)}}}};
}

TEST_F(CatalogHost, RelationshipsBothWays) {
    auto emp_dept = related(*session, sides("EMP", "DEPT", NameForm::System));
    ASSERT_TRUE(emp_dept);
    EXPECT_EQ(emp_dept->status, 0);
    // Exactly one: the key of EMP on itself through BOSS is not a relationship between these two
    // tables.
    ASSERT_EQ(emp_dept->relationships.size(), 1u);
    const auto& r = emp_dept->relationships[0];
    EXPECT_EQ(r.dependentSide, 0);
    EXPECT_EQ(r.dependentTable.name.sqlName, "EMP");
    EXPECT_EQ(r.referencedTable.name.sqlName, "DEPT");
    EXPECT_EQ(r.deleteRule, "CASCADE");
    // The table definition has no ON UPDATE clause, and the catalog reports this rule for it.
    EXPECT_EQ(r.updateRule, "NO ACTION");
    EXPECT_EQ(r.parentKind, "PRIMARY KEY");
    ASSERT_EQ(r.pairs.size(), 1u);
    EXPECT_EQ(r.pairs[0].dependent.sqlName, "DEPT");
    EXPECT_EQ(r.pairs[0].referenced.sqlName, "DEPTNO");

    // The same key asked for from the other side: EMP is still the dependent table, but now in
    // position 1.
    auto dept_emp = related(*session, sides("DEPT", "EMP"));
    ASSERT_TRUE(dept_emp);
    ASSERT_EQ(dept_emp->relationships.size(), 1u);
    EXPECT_EQ(dept_emp->relationships[0].dependentSide, 1);

    auto composite = related(*session, sides("PROJ", "TASK"));
    ASSERT_TRUE(composite);
    // A key of two columns is one relationship with two pairs, in the order of the key, not two
    // relationships.
    ASSERT_EQ(composite->relationships.size(), 1u);
    const auto& pairs = composite->relationships[0].pairs;
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].dependent.sqlName, "PNO");
    EXPECT_EQ(pairs[1].referenced.sqlName, "SEQ");

    // Two existing tables without a key between them are a normal answer: status 0 and an empty
    // list.
    auto none = related(*session, sides("ALONE", "DEPT"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 0);
    EXPECT_TRUE(none->relationships.empty());

    // A table that does not exist is no failure of the query either. It comes back as status 2
    // with one issue, and the side that does exist is still reported as supported.
    auto missing = related(*session, sides("NOSUCH", "DEPT"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 2);
    ASSERT_EQ(missing->issues.size(), 1u);
    EXPECT_EQ(missing->issues[0].reason, "endpointUnresolved");
    EXPECT_TRUE(missing->endpoints[1].supported);
}

}  // namespace
}  // namespace devoro::sql::metadata
