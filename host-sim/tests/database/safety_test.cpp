// A signed-on user's SQL cannot reach host-sim's own state, against host-sim
// as a process: a string or a parenthesised or IN name where a table goes,
// a REFERENCES parent, a common table expression's name used outside its
// scope, and functions outside the allow list are refused, through the
// database server and through RUNSQL (QSYS2.QCMDEXC), and the host's
// libraries, objects and member records are as they were.

#include "db_session.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace safety_test {
using namespace dbtest;
using hostsim::testing::HostSim;

boost::json::object host_config() {
    boost::json::object extra;
    boost::json::object member{{"name", "HELLO"}, {"type", "RPGLE"}, {"lines", boost::json::array{"line one", "line two"}}};
    boost::json::object file{{"name", "QRPGLESRC"}, {"members", boost::json::array{member}}};
    extra["libraries"] = boost::json::array{
        boost::json::object{{"name", "APP"}, {"text", "Application data"}, {"sourceFiles", boost::json::array{file}}}};
    return extra;
}

// What the host holds of its own: libraries, files and the member's records.
struct HostView {
    std::vector<std::vector<std::string>> libraries, tables;
    std::string records;
    friend bool operator==(const HostView&, const HostView&) = default;
};

HostView host_view(HostSim& sim, Session& s) {
    HostView v;
    v.libraries = s.query("SELECT SCHEMA_NAME FROM QSYS2.SYSSCHEMAS ORDER BY SCHEMA_NAME");
    v.tables = s.query("SELECT TABLE_SCHEMA, TABLE_NAME FROM QSYS2.SYSTABLES ORDER BY TABLE_SCHEMA, TABLE_NAME");
    auto records = sim.control(boost::json::object{
        {"memberRecords", boost::json::object{{"library", "APP"}, {"file", "QRPGLESRC"}, {"member", "HELLO"}}}});
    v.records = records ? boost::json::serialize(records->at("records")) : records.error();
    return v;
}

TEST(DatabaseSafety, StatementsCannotReachTheHostsOwnState) {
    auto sim = HostSim::start({.extra = host_config()});
    ASSERT_TRUE(sim) << sim.error();
    Client client((*sim)->port("database"));
    ASSERT_EQ(client.open(2, "TESTUSER", "Secret1").error_class, 0);
    Session s(client);
    ASSERT_EQ(s.create_rpb().error_class, 0);
    ASSERT_EQ(s.run("CREATE TABLE APP.T (A INTEGER, B VARCHAR(20))").error_class, 0);
    const auto before = host_view(**sim, s);
    ASSERT_EQ(before.libraries.size(), 6u);
    ASSERT_NE(before.records.find("line two"), std::string::npos) << before.records;

    struct Probe {
        std::string statement;
        bool query;  // prepared and opened, else prepared and executed
        int sqlcode;  // 0: any error
    };
    const Probe probes[] = {
        {"DELETE FROM 'members'", false, -104},
        {"INSERT INTO 'libraries' VALUES ('EVIL', '', 0)", false, -104},
        {"CREATE TABLE 'members2' (A INT)", false, -104},
        {"SELECT * FROM 'sqlite_master'", true, -104},
        {"WITH X AS (SELECT 1 AS A FROM SYSIBM.SYSDUMMY1) DELETE FROM 'members'", false, -104},
        {"DELETE FROM APP.T WHERE B IN 'members'", false, -104},
        {"CREATE TABLE APP.CHILD (X VARCHAR(10) REFERENCES 'libraries'(name))", false, -104},
        // Names SQLite would take for host-sim's tables, found in the host's files instead.
        {"SELECT * FROM (members)", true, -204},
        {"SELECT * FROM APP.T WHERE B IN members", true, -204},
        // Only SQLite itself sees that this name is no common table expression.
        {"SELECT * FROM (WITH MEMBERS AS (SELECT 1 AS A FROM SYSIBM.SYSDUMMY1) SELECT * FROM MEMBERS), MEMBERS", true,
         -551},
        {"SELECT sqlite_version() FROM SYSIBM.SYSDUMMY1", true, -551},
        {"INSERT INTO APP.T SELECT 1, fts3_tokenizer('simple') FROM SYSIBM.SYSDUMMY1", false, -551},
        // RUNSQL through the procedure that runs commands.
        {"CALL QSYS2.QCMDEXC('RUNSQL SQL(''DELETE FROM ''''members'''''') COMMIT(*NONE)')", false, -443},
        {"CALL QSYS2.QCMDEXC('RUNSQL SQL(''INSERT INTO ''''libraries'''' VALUES (''''EVIL'''', '''''''', 0)'') "
         "COMMIT(*NONE)')",
         false, -443},
        {"CALL QSYS2.QCMDEXC('RUNSQL SQL(''UPDATE APP.T SET A = 1 WHERE B IN (SELECT name FROM (members))'') "
         "COMMIT(*NONE)')",
         false, -443},
    };
    for (const auto& p : probes) {
        Reply r = s.prepare(p.statement, p.query ? 2 : 1);
        if (r.error_class == 0) r = p.query ? s.open() : s.execute();
        if (p.query && r.error_class == 0) s.close();
        EXPECT_NE(r.error_class, 0) << p.statement;
        if (r.error_class != 0 && r.has(0x3807)) {
            EXPECT_EQ(r.sqlcode(), p.sqlcode) << p.statement;
            if (p.sqlcode == -551) { EXPECT_EQ(r.sqlstate(), "42501") << p.statement; }
        }
    }
    EXPECT_EQ(host_view(**sim, s), before);
}

}  // namespace safety_test
