// The database server's dialect as a client sees it: a table of statements
// and the rows they answer, the schema and library-list settings, the
// catalog views generated from the tables that exist, and the browsing
// statements an agent's tools send (paged catalogue reads and tables read
// by delimited names under both namings).

#include "db_session.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
using namespace dbtest;
using hostsim::testing::HostSim;
using Rows = std::vector<std::vector<std::string>>;

struct Fixture {
    std::unique_ptr<HostSim> sim;
    std::unique_ptr<Client> client;
    std::unique_ptr<Session> s;
};

Fixture start(std::uint16_t naming) {
    Fixture f;
    boost::json::object extra;
    extra["libraries"] = boost::json::array{boost::json::object{{"name", "APP"}, {"text", "Application"}},
                                            boost::json::object{{"name", "LIB2"}, {"text", "Second"}}};
    auto sim = HostSim::start({.extra = extra});
    EXPECT_TRUE(sim) << sim.error();
    f.sim = std::move(*sim);
    f.client = std::make_unique<Client>(f.sim->port("database"));
    f.client->open(2, "TESTUSER", "Secret1", naming);
    f.s = std::make_unique<Session>(*f.client);
    f.s->create_rpb();
    return f;
}

TEST(DatabaseDialect, StatementsAnswerAsTheHostWould) {
    auto f = start(1);
    auto& s = *f.s;
    for (const char* setup :
         {"CREATE TABLE APP.DEPT (DEPTNO CHAR(3) NOT NULL PRIMARY KEY, NAME VARCHAR(20))",
          "CREATE TABLE APP.EMP (ID INTEGER NOT NULL PRIMARY KEY, DEPT CHAR(3) REFERENCES APP.DEPT (DEPTNO) ON DELETE "
          "CASCADE, SALARY DECIMAL(9,2))",
          "INSERT INTO APP.DEPT VALUES ('A00', 'Admin'), ('B01', 'Build')",
          "INSERT INTO APP.EMP VALUES (1, 'A00', 1000.50), (2, 'B01', 2000), (3, 'B01', 3000.25)"}) {
        ASSERT_EQ(s.run(setup).error_class, 0) << setup;
    }
    struct Case {
        const char* sql;
        Rows rows;
    } cases[] = {
        {"SELECT CURRENT_SCHEMA FROM SYSIBM.SYSDUMMY1", {{"*LIBL"}}},
        {"SELECT CAST(CURRENT SCHEMA AS VARCHAR(512) CCSID 1208) FROM SYSIBM.SYSDUMMY1", {{"*LIBL"}}},
        {"SELECT ID FROM APP/EMP ORDER BY ID FETCH FIRST 2 ROWS ONLY", {{"1"}, {"2"}}},
        {"SELECT HEX(CAST('AB' AS VARCHAR(10) CCSID 1208)) FROM SYSIBM.SYSDUMMY1", {{"4142"}}},
        {"SELECT CAST(SALARY AS DECIMAL(5,1)) FROM APP.EMP WHERE ID = 3", {{"3000.2"}}},
        {"SELECT E.ID, D.NAME FROM APP.EMP E JOIN APP.DEPT D ON D.DEPTNO = E.DEPT WHERE E.SALARY > 1500 ORDER BY 1",
         {{"2", "Build"}, {"3", "Build"}}},
        {"SELECT COUNT(*) FROM APP.EMP", {{"3"}}},
        {"WITH M AS (SELECT ID, SALARY AS S FROM APP.EMP) SELECT S FROM M WHERE ID = 1", {{"1000.50"}}},
        {"SELECT SCHEMA_NAME FROM QSYS2.SYSSCHEMAS WHERE SCHEMA_NAME IN ('APP', 'LIB2') ORDER BY 1",
         {{"APP"}, {"LIB2"}}},
        {"SELECT TABLE_NAME, TABLE_TYPE, FILE_TYPE, COLUMN_COUNT FROM QSYS2.SYSTABLES WHERE TABLE_SCHEMA = 'APP' "
         "ORDER BY 1",
         {{"DEPT", "T", "D", "2"}, {"EMP", "T", "D", "3"}}},
        {"SELECT COLUMN_NAME, ORDINAL_POSITION, DATA_TYPE, LENGTH, NUMERIC_SCALE, IS_NULLABLE FROM QSYS2.SYSCOLUMNS "
         "WHERE TABLE_NAME = 'EMP' ORDER BY ORDINAL_POSITION",
         {{"ID", "1", "INTEGER", "4", "0", "N"},
          {"DEPT", "2", "CHAR", "3", "NULL", "Y"},
          {"SALARY", "3", "DECIMAL", "9", "2", "Y"}}},
        {"SELECT CONSTRAINT_TYPE, TABLE_NAME FROM QSYS2.SYSCST WHERE TABLE_SCHEMA = 'APP' ORDER BY 2, 1",
         {{"PRIMARY KEY", "DEPT"}, {"FOREIGN KEY", "EMP"}, {"PRIMARY KEY", "EMP"}}},
        {"SELECT UNIQUE_CONSTRAINT_NAME, DELETE_RULE, UPDATE_RULE FROM QSYS2.SYSREFCST WHERE CONSTRAINT_SCHEMA = 'APP'",
         {{"DEPT_PK", "CASCADE", "NO ACTION"}}},
        {"SELECT PKTABLE_NAME, PKCOLUMN_NAME, FKTABLE_NAME, FKCOLUMN_NAME, KEY_SEQ, DELETE_RULE FROM "
         "SYSIBM.SQLFOREIGNKEYS WHERE FKTABLE_SCHEM = 'APP'",
         {{"DEPT", "DEPTNO", "EMP", "DEPT", "1", "0"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(s.query(c.sql), c.rows) << c.sql;
}

TEST(DatabaseDialect, SchemaAndLibraryListFollowTheSettings) {
    auto f = start(0);
    auto& s = *f.s;
    // SQL naming with no schema set: the user's.
    EXPECT_EQ(s.query("SELECT CURRENT_SCHEMA FROM SYSIBM.SYSDUMMY1"), (Rows{{"TESTUSER"}}));
    ASSERT_EQ(s.run("SET CURRENT SCHEMA = \"APP\"").error_class, 0);
    EXPECT_EQ(s.query("SELECT CAST(CURRENT_SCHEMA AS VARCHAR(512) CCSID 1208) FROM SYSIBM.SYSDUMMY1"), (Rows{{"APP"}}));
    ASSERT_EQ(s.run("CREATE TABLE T1 (X INTEGER)").error_class, 0);
    ASSERT_EQ(s.run("INSERT INTO T1 VALUES (7)").error_class, 0);
    EXPECT_EQ(s.query("SELECT X FROM APP.T1"), (Rows{{"7"}}));
    // The library list changes through QCMDEXC and reads back in order.
    auto call = s.run("CALL QSYS2.QCMDEXC('CHGLIBL LIBL(LIB2 APP) CURLIB(APP)')");
    ASSERT_EQ(call.error_class, 0);
    auto libl = s.query(
        "SELECT ORDINAL_POSITION, CAST(SYSTEM_SCHEMA_NAME AS VARCHAR(40) CCSID 1208), CAST(SCHEMA_NAME AS "
        "VARCHAR(512) CCSID 1208), CAST(TYPE AS VARCHAR(15) CCSID 1208) FROM QSYS2.LIBRARY_LIST_INFO ORDER BY "
        "ORDINAL_POSITION");
    ASSERT_GE(libl.size(), 3u);
    Rows tail(libl.end() - 3, libl.end());
    auto n = libl.size();
    EXPECT_EQ(tail, (Rows{{std::to_string(n - 2), "APP", "APP", "CURRENT"},
                          {std::to_string(n - 1), "LIB2", "LIB2", "USER"},
                          {std::to_string(n), "APP", "APP", "USER"}}));
    EXPECT_EQ(libl.front()[3], "SYSTEM");
    // A failing command is an SQL error of the CALL.
    auto bad = s.run("CALL QSYS2.QCMDEXC('CHGLIBL LIBL(NOSUCHLIB)')");
    EXPECT_EQ(bad.error_class, 1);
    EXPECT_EQ(bad.sqlcode(), -443);
}

TEST(DatabaseDialect, CatalogQueriesOfTheClientAreDescribedByTheirCasts) {
    auto f = start(0);
    auto& s = *f.s;
    ASSERT_EQ(s.run("CREATE TABLE APP.ORDERS (ID INTEGER)").error_class, 0);
    auto sql =
        "WITH M AS (SELECT CAST(TABLE_SCHEMA AS VARCHAR(512) CCSID 1208) AS C0,CAST(RTRIM(SYSTEM_TABLE_SCHEMA) AS "
        "VARCHAR(40) CCSID 1208) AS C1,CAST(TABLE_NAME AS VARCHAR(512) CCSID 1208) AS C2,CAST(RTRIM(SYSTEM_TABLE_NAME) "
        "AS VARCHAR(40) CCSID 1208) AS C3,CAST(TABLE_TYPE AS VARCHAR(1) CCSID 1208) AS C4,CAST(HEX(CAST(TABLE_NAME AS "
        "VARCHAR(512) CCSID 1208)) AS VARCHAR(1024) CCSID 1208) AS K FROM QSYS2.SYSTABLES WHERE "
        "CAST(HEX(CAST(TABLE_SCHEMA AS VARCHAR(512) CCSID 1208)) AS VARCHAR(1024) CCSID 1208) = CAST(? AS "
        "VARCHAR(1024) CCSID 1208)) SELECT C0,C1,C2,C3,C4,K FROM M WHERE SUBSTR(K,1,LENGTH(CAST(? AS VARCHAR(1024) "
        "CCSID 1208))) = CAST(? AS VARCHAR(1024) CCSID 1208) ORDER BY K FETCH FIRST 129 ROWS ONLY";
    auto p = s.prepare(sql, 2);
    ASSERT_EQ(p.error_class, 0);
    ASSERT_EQ(s.markers().size(), 3u);
    for (const auto& m : s.markers()) {
        EXPECT_EQ(m.type & 0xFFFE, 448);
        EXPECT_EQ(m.width, 1026u);
        EXPECT_EQ(m.ccsid, 1208);
    }
    auto o = s.open({varchar_value("415050", 1208), varchar_value("4F", 1208), varchar_value("4F", 1208)});
    ASSERT_EQ(o.error_class, 0);
    const auto& cols = s.columns();
    ASSERT_EQ(cols.size(), 6u);
    EXPECT_EQ(cols[0].width, 514u);
    EXPECT_EQ(cols[4].width, 3u);
    EXPECT_EQ(cols[5].width, 1026u);
    for (const auto& c : cols) EXPECT_EQ(c.ccsid, 1208);
    auto rows = rows_of(s.fetch(10), cols);
    EXPECT_EQ(rows, (Rows{{"APP", "APP", "ORDERS", "ORDERS", "T", "4F5244455253"}}));
}

// A page of `all` as OFFSET/FETCH NEXT should answer it.
Rows page_of(const Rows& all, std::size_t offset, std::size_t size) {
    if (offset >= all.size()) return {};
    return Rows(all.begin() + static_cast<std::ptrdiff_t>(offset),
                all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), offset + size)));
}

TEST(DatabaseDialect, BrowsingStatementsPageTheCatalogueAndReadTablesByDelimitedNames) {
    // A schema and a table whose names hold a double quote and an
    // apostrophe, beside a table whose name is a prefix of theirs: each
    // name, delimited or as a literal, matches only itself.
    for (std::uint16_t naming : {0, 1}) {
        SCOPED_TRACE(naming == 0 ? "sql naming" : "system naming");
        auto f = start(naming);
        auto& s = *f.s;
        const std::string sep = naming == 0 ? "." : "/";
        const std::string odd = "\"Q\"\"S'1\"" + sep + "\"T\"\"A'B\"";
        for (const std::string& setup :
             {std::string("CREATE SCHEMA \"Q\"\"S'1\""),
              "CREATE TABLE " + odd + " (ID INTEGER NOT NULL PRIMARY KEY, \"N\"\"M\" VARCHAR(10), AMOUNT DECIMAL(7,2))",
              "CREATE TABLE \"Q\"\"S'1\"" + sep + "\"T\" (ID INTEGER)",
              "INSERT INTO " + odd + " VALUES (1, 'one', 1.50), (2, 'two', 2), (3, 'three', 3.25), (4, NULL, 4)",
              "INSERT INTO \"Q\"\"S'1\"" + sep + "\"T\" VALUES (99)", "CREATE TABLE APP" + sep + "T (X INTEGER)",
              "CREATE TABLE LIB2" + sep + "ZZ (X INTEGER)"}) {
            ASSERT_EQ(s.run(setup).error_class, 0) << setup;
        }
        const std::string schemas = "\"QSYS2\"" + sep + "\"SYSSCHEMAS\"";
        const std::string tables = "\"QSYS2\"" + sep + "\"SYSTABLES\"";
        const std::string columns = "\"QSYS2\"" + sep + "\"SYSCOLUMNS\"";
        const auto all_schemas = s.query("SELECT SCHEMA_NAME FROM QSYS2" + sep + "SYSSCHEMAS ORDER BY SCHEMA_NAME");
        ASSERT_GE(all_schemas.size(), 4u);
        EXPECT_NE(std::ranges::find(all_schemas, std::vector<std::string>{"Q\"S'1"}), all_schemas.end());
        const auto all_tables =
            s.query("SELECT TABLE_NAME, TABLE_TYPE FROM QSYS2" + sep + "SYSTABLES ORDER BY TABLE_NAME DESC");
        ASSERT_GE(all_tables.size(), 4u);
        struct Case {
            std::string sql;
            Rows rows;
        } cases[] = {
            {"SELECT SCHEMA_NAME FROM " + schemas + " ORDER BY SCHEMA_NAME OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY",
             page_of(all_schemas, 0, 50)},
            {"SELECT SCHEMA_NAME FROM " + schemas + " ORDER BY SCHEMA_NAME OFFSET 2 ROWS FETCH NEXT 2 ROWS ONLY",
             page_of(all_schemas, 2, 2)},
            {"SELECT SCHEMA_NAME FROM " + schemas + " ORDER BY SCHEMA_NAME OFFSET 9223372036854775800 ROWS FETCH "
             "NEXT 100 ROWS ONLY",
             {}},
            {"SELECT \"TABLE_NAME\", \"TABLE_TYPE\" FROM " + tables +
                 " ORDER BY \"TABLE_NAME\" DESC OFFSET 1 ROWS FETCH NEXT 2 ROWS ONLY",
             page_of(all_tables, 1, 2)},
            {"SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM " + tables +
                 " WHERE TABLE_SCHEMA = 'Q\"S''1' ORDER BY TABLE_NAME OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY",
             {{"Q\"S'1", "T", "T"}, {"Q\"S'1", "T\"A'B", "T"}}},
            {"SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM " + tables +
                 " WHERE TABLE_SCHEMA = 'Q\"S''1' ORDER BY TABLE_NAME OFFSET 1 ROWS FETCH NEXT 1 ROWS ONLY",
             {{"Q\"S'1", "T\"A'B", "T"}}},
            {"SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM " + tables +
                 " WHERE TABLE_SCHEMA = 'Q\"S'' OR ''1''=''1' ORDER BY TABLE_NAME OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY",
             {}},
            {"SELECT COLUMN_NAME, DATA_TYPE, LENGTH, NUMERIC_SCALE, IS_NULLABLE, ORDINAL_POSITION FROM " + columns +
                 " WHERE TABLE_SCHEMA = 'Q\"S''1' AND TABLE_NAME = 'T\"A''B' ORDER BY ORDINAL_POSITION OFFSET 0 ROWS "
                 "FETCH NEXT 50 ROWS ONLY",
             {{"ID", "INTEGER", "4", "0", "N", "1"},
              {"N\"M", "VARCHAR", "10", "NULL", "Y", "2"},
              {"AMOUNT", "DECIMAL", "7", "2", "Y", "3"}}},
            {"SELECT COLUMN_NAME, DATA_TYPE, LENGTH, NUMERIC_SCALE, IS_NULLABLE, ORDINAL_POSITION FROM " + columns +
                 " WHERE TABLE_SCHEMA = 'Q\"S''1' AND TABLE_NAME = 'T\"A''B' ORDER BY ORDINAL_POSITION OFFSET 2 ROWS "
                 "FETCH NEXT 5 ROWS ONLY",
             {{"AMOUNT", "DECIMAL", "7", "2", "Y", "3"}}},
            {"SELECT \"ID\", \"N\"\"M\" FROM " + odd + " ORDER BY \"ID\" DESC OFFSET 1 ROWS FETCH NEXT 2 ROWS ONLY",
             {{"3", "three"}, {"2", "two"}}},
            {"SELECT * FROM " + odd + " ORDER BY \"N\"\"M\" ASC, \"ID\" DESC OFFSET 0 ROWS FETCH NEXT 2 ROWS ONLY",
             {{"4", "NULL", "4.00"}, {"1", "one", "1.50"}}},
            {"SELECT * FROM " + odd + " ORDER BY \"ID\" ASC OFFSET 4 ROWS FETCH NEXT 100 ROWS ONLY", {}},
            {"SELECT * FROM \"Q\"\"S'1\"" + sep + "\"T\" ORDER BY \"ID\" ASC OFFSET 0 ROWS FETCH NEXT 1 ROWS ONLY",
             {{"99"}}},
        };
        for (const auto& c : cases) EXPECT_EQ(s.query(c.sql), c.rows) << c.sql;
        // A delimited name keeps its letter case: the stored upper-case name
        // is not found under another spelling.
        auto p = s.prepare("SELECT * FROM \"Q\"\"S'1\"" + sep + "\"t\" ORDER BY \"ID\" ASC OFFSET 0 ROWS FETCH NEXT "
                           "1 ROWS ONLY",
                           2);
        EXPECT_EQ(p.error_class, 1);
        EXPECT_EQ(p.sqlcode(), -204);
    }
}

}  // namespace
