// The CL commands of the source-file catalog export and the located-compile
// preparation, run in-process against a host state, and the SQL dialect
// translation beneath RUNSQL.

#include "base/testing/read_file.hpp"
#include "host-sim/src/cl/command_objects.hpp"
#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/control/control.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/sql/one_statement.hpp"
#include "host-sim/src/sql/translate.hpp"
#include "host-sim/src/state/allocations.hpp"
#include "host-sim/src/state/seed.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <boost/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using hostsim::cl::run_command;

// Runs CL command strings through run_command against a host seeded with the libraries DEMO and
// OTHER, then checks the message ids, the stored records and the stream files. The fixture keeps
// its state in memory and starts two jobs with a QTEMP each, so that one job can probe the locks
// and temporary objects of the other. Within a test the commands build on one another, so their
// order matters. The SqlDialect tests call the translator and the statement runner directly,
// without a host. The last test runs two jobs on two threads over a state kept in a file.
class ClCommands : public ::testing::Test {
protected:
    // The state is seeded and given its root folder before it moves into the host; from then on it
    // is reached through host_->state. The jobs come last because start_job needs the host.
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart. Tests within one
        // process share the path, so TearDown has to empty it for the next one.
        root_ = fs::path(::testing::TempDir()) / ("cl-ifs-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "tmp");
        hostsim::config::Config config;
        hostsim::config::Library demo{"DEMO", "", {}};
        // Several tests rely on these two records of HELLO: their count, their text, and the
        // column at which "x int" stands in the first.
        demo.files.push_back({"QRPGLESRC", 92, 37, "", {{"HELLO", "RPGLE", "", {"dcl-s x int(10);", "return;"}}}});
        demo.files.push_back({"QCLSRC", 92, 37, "", {}});
        // OTHER holds a source file too, so a catalog query that failed to filter by schema would
        // list QSRC as well.
        config.libraries = {demo, {"OTHER", "", {{"QSRC", 92, 37, "", {}}}}};
        auto state = hostsim::state::State::open(":memory:");
        ASSERT_TRUE(state);
        ASSERT_TRUE(hostsim::state::seed(**state, config));
        (*state)->set_ifs_root(root_);
        host_ = std::make_unique<hostsim::Host>(io_, config, std::move(*state));
        job_ = start_job();
        other_ = start_job();
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // QTEMP is an ordinary library in the state, stored under a key of the job. It must be created
    // here, before a command names QTEMP, and it is what makes the same QTEMP name mean different
    // objects in job_ and other_.
    std::shared_ptr<hostsim::state::Job> start_job() {
        auto job = host_->jobs.start("TESTUSER");
        job->ccsid = 277;
        job->system_library_list = {"QSYS"};
        job->library_list = {"QTEMP", "DEMO"};
        host_->state->create_library(job->qtemp_key(), "");
        return job;
    }
    // Runs a command; returns the message ids, the failing one last.
    std::pair<bool, std::string> run(const std::string& text, hostsim::state::Job* job = nullptr) {
        // Without a job argument the command runs in job_; tests pass other_.get() to act as the
        // second job.
        auto outcome = run_command(*host_, job ? *job : *job_, text);
        if (std::getenv("CL_DEBUG")) spdlog::set_level(spdlog::level::debug);
        if (std::getenv("CL_DEBUG") && !outcome.ok)
            for (const auto& m : outcome.messages) fprintf(stderr, "%s: %s\n", m.id.c_str(), m.text.c_str());
        // Ids are joined by a blank, as in "SQL0204 SQL9010". A command that sends no message
        // gives "", so comparing with {true, ""} also checks that nothing was reported.
        std::string ids;
        for (const auto& m : outcome.messages) ids += (ids.empty() ? "" : " ") + m.id;
        return {outcome.ok, ids};
    }

    // Members are destroyed in reverse order: the jobs go first, then the host, and the io_context
    // the host was built with goes last.
    boost::asio::io_context io_;
    fs::path root_;
    std::unique_ptr<hostsim::Host> host_;
    std::shared_ptr<hostsim::state::Job> job_, other_;
};

TEST_F(ClCommands, SourceFileCatalogExportsThroughQtempAndAStreamFile) {
    // The '0' row is present even when no file matches, so the result is not empty. Each file adds
    // '1' and its name in hex: 40 bytes give 80 digits, and with the prefix 81, the length in the
    // first CAST.
    const std::string create =
        "CREATE TABLE QTEMP.IF0123ABCD AS (SELECT CAST('0' AS VARCHAR(81)) AS N FROM SYSIBM.SYSDUMMY1 UNION ALL "
        "SELECT '1' CONCAT HEX(CAST(TRIM(SYSTEM_TABLE_NAME) AS VARCHAR(40) CCSID 1208)) FROM QSYS2.SYSTABLES "
        "WHERE SYSTEM_TABLE_SCHEMA = 'DEMO' AND FILE_TYPE = 'S') WITH DATA";
    // The statement travels inside a quoted CL string, so each quote in it is doubled: 'S' becomes
    // ''S''.
    auto runsql = [](std::string statement) {
        std::string doubled;
        for (char c : statement) {
            if (c == '\'') doubled.push_back('\'');
            doubled.push_back(c);
        }
        return "RUNSQL SQL('" + doubled + "') COMMIT(*NONE)";
    };
    EXPECT_TRUE(run("CRTPF FILE(DEMO/DATA) RCDLEN(10)").first);  // not a source file: not listed
    // Makes an empty stream file beforehand, so that MBROPT(*REPLACE) meets an existing target.
    std::ofstream(root_ / "tmp/cat.txt");
    EXPECT_EQ(run(runsql(create)), (std::pair<bool, std::string>{true, ""}));
    EXPECT_FALSE(run(runsql(create)).first);  // exists now
    EXPECT_FALSE(
        run("RUNSQL SQL('DROP TABLE QTEMP.IF0123ABCD') COMMIT(*NONE)", other_.get()).first);  // QTEMP is per job
    auto copied =
        run("CPYTOIMPF FROMFILE(QTEMP/IF0123ABCD) TOSTMF('/tmp/cat.txt') MBROPT(*REPLACE) RCDDLM(*LF) "
            "DTAFMT(*DLM) STRDLM(*NONE) STMFCCSID(1208)");
    EXPECT_TRUE(copied.first) << copied.second;
    // The query has no ORDER BY, so the lines are compared as a set and not in sequence.
    std::set<std::string> lines;
    std::stringstream in(base::testing::read_file(root_ / "tmp/cat.txt"));
    for (std::string l; std::getline(in, l);) lines.insert(l);
    // QRPGLESRC is 51 52 50 47 4C 45 53 52 43 in hex and QCLSRC is 51 43 4C 53 52 43, each behind
    // its '1'. DATA is missing because its FILE_TYPE is not 'S'.
    EXPECT_EQ(lines, (std::set<std::string>{"0", "1515250474C45535243", "151434C535243"}));
    EXPECT_TRUE(run("RUNSQL SQL('DROP TABLE QTEMP.IF0123ABCD') COMMIT(*NONE)").first);
    // The message with the cause comes first, then the one that ends RUNSQL.
    EXPECT_EQ(run("RUNSQL SQL('DROP TABLE QTEMP.IF0123ABCD') COMMIT(*NONE)"),
              (std::pair<bool, std::string>{false, "SQL0204 SQL9010"}));
    // The copy has to fail once its source table is dropped, although the stream file is still
    // there.
    EXPECT_FALSE(run("CPYTOIMPF FROMFILE(QTEMP/IF0123ABCD) TOSTMF('/tmp/cat.txt')").first);
}

TEST_F(ClCommands, DigitsOfDecimalColumnsHaveTheirPrecision) {
    // Unlike the helper of the test above, this one does not double quotes, so the statements
    // below write ''/'' themselves.
    auto runsql = [&](const std::string& statement) { return run("RUNSQL SQL('" + statement + "') COMMIT(*NONE)"); };
    ASSERT_TRUE(runsql("CREATE TABLE QTEMP.N (A DECIMAL(6, 2), B INTEGER)").first);
    // DIGITS drops sign and decimal point and pads to the column's precision. In DECIMAL(6, 2),
    // 12.5 gives 001250, -3 gives 000300 and 9999.99 fills all six places. An INTEGER gets ten
    // places, which 2147483647, the largest value, fills exactly.
    ASSERT_TRUE(runsql("INSERT INTO QTEMP.N VALUES (12.5, 7), (-3, -42), (0, 0), (9999.99, 2147483647)").first);
    ASSERT_TRUE(
        runsql("CREATE TABLE QTEMP.D AS (SELECT DIGITS(A) CONCAT ''/'' CONCAT DIGITS(B) AS D FROM QTEMP.N) WITH DATA")
            .first);
    std::ofstream(root_ / "tmp/digits.txt");
    auto copied = run("CPYTOIMPF FROMFILE(QTEMP/D) TOSTMF('/tmp/digits.txt') MBROPT(*REPLACE) RCDDLM(*LF) "
                      "DTAFMT(*DLM) STRDLM(*NONE) STMFCCSID(1208)");
    ASSERT_TRUE(copied.first) << copied.second;
    std::set<std::string> lines;
    std::stringstream in(base::testing::read_file(root_ / "tmp/digits.txt"));
    for (std::string l; std::getline(in, l);) lines.insert(l);
    EXPECT_EQ(lines, (std::set<std::string>{"001250/0000000007", "000300/0000000042", "000000/0000000000",
                                            "999999/2147483647"}));
}

TEST_F(ClCommands, CatalogAuthorityFaultAndCommandCounts) {
    // Asks through the control interface, as a client would. A command that is not listed counts
    // as 0.
    auto count = [&](const std::string& command) {
        auto answer =
            boost::json::parse(hostsim::control::handle_line(*host_, R"({"commandCounts":true})")).as_object();
        EXPECT_TRUE(answer.at("ok").as_bool());
        const auto& commands = answer.at("commands").as_object();
        return commands.contains(command) ? commands.at(command).as_int64() : 0;
    };
    // The later check is relative to this value, so commands run before it do not matter.
    const auto runsql_before = count("RUNSQL");
    // The request text ties the fault to statements that mention SYSTABLES. The first statement
    // below does not, so it succeeds and leaves the single use of the fault for the second.
    host_->faults.set({.name = "sql-not-authorized", .server = "command", .request = "SYSTABLES", .once = true});
    const std::string statement =
        "RUNSQL SQL('CREATE TABLE QTEMP.CAT AS (SELECT SYSTEM_TABLE_NAME FROM QSYS2.SYSTABLES) WITH DATA') "
        "COMMIT(*NONE)";
    EXPECT_EQ(run("RUNSQL SQL('CREATE TABLE QTEMP.OTHER (A INTEGER)') COMMIT(*NONE)"),
              (std::pair<bool, std::string>{true, ""}));
    // The refused statement must not leave a table behind, or the identical retry on the next line
    // would fail because CAT exists.
    EXPECT_EQ(run(statement), (std::pair<bool, std::string>{false, "SQL0551 SQL9010"}));
    EXPECT_EQ(run(statement), (std::pair<bool, std::string>{true, ""}));  // the fault was used up
    // Three runs: the table OTHER, the refused CAT and its retry. A refused statement counts as
    // well.
    EXPECT_EQ(count("RUNSQL"), runsql_before + 3);
    EXPECT_FALSE(run("NOSUCHCMD").first);  // unknown commands are not counted
    EXPECT_EQ(count("NOSUCHCMD"), 0);
}

TEST_F(ClCommands, RunsqlEvaluatesTheStatementAndRefusesOthers) {
    struct Case {
        std::string sql;
        bool ok;
    };
    // The cases run in order on one table. Rows (1, x) and (2, y) go in, the update touches the
    // even A and makes y into yz, the delete removes row 1, and the refused cases after that must
    // change nothing. Quotes are written doubled because the text goes into a CL string as it
    // stands.
    const Case cases[] = {
        {"CREATE TABLE QTEMP.T1 (A INTEGER, B VARCHAR(10))", true},
        {"INSERT INTO QTEMP.T1 VALUES (1, ''x''), (2, ''y'')", true},
        {"UPDATE QTEMP.T1 SET B = B CONCAT ''z'' WHERE MOD(A, 2) = 0", true},
        {"DELETE FROM QTEMP.T1 WHERE A = 1", true},
        {"SELECT * FROM QTEMP.T1", false},                     // RUNSQL runs no queries
        {"INSERT INTO QTEMP.NOPE VALUES (1)", false},          // no such table
        {"PRAGMA table_info(objects)", false},                 // not the host's SQL
        {"DELETE FROM QTEMP.T1; DELETE FROM objects", false},  // one statement only
        {"INSERT INTO QTEMP.T1 VALUES (3, ''unterminated)", false},
        // What SQLite would read as a name quote, or as a comment once CCSID n
        // is dropped, never smuggles a second statement in.
        {"DELETE FROM QTEMP.T1 AS [ ''] ; DROP TABLE members; --''", false},
        {"DELETE FROM QTEMP.T1 AS ` ''` ; DROP TABLE members; --''", false},
        {"DELETE FROM QTEMP.T1 WHERE A = 1 /CCSID 37* ''x*/; DROP TABLE members; --''", false},
        {"DELETE FROM QTEMP.T1 WHERE B = ''y''CCSID 37''; DROP TABLE members; --''", false},
    };
    for (const auto& c : cases) EXPECT_EQ(run("RUNSQL SQL('" + c.sql + "') COMMIT(*NONE)").first, c.ok) << c.sql;
    // Shows that none of the second statements above ran: the member and its two records are still
    // there, and CHKOBJ still finds them.
    EXPECT_EQ(host_->state->read_records("DEMO", "QRPGLESRC", "HELLO").size(), 2u);
    EXPECT_TRUE(run("CHKOBJ OBJ(DEMO/QRPGLESRC) OBJTYPE(*FILE) MBR(HELLO)").first);
    EXPECT_TRUE(run("CPYTOIMPF FROMFILE(QTEMP/T1) TOSTMF('/tmp/t1.csv') RCDDLM(*LF)").first);
    // The one row left, (2, yz). Without DTAFMT or STRDLM the copy separates fields by commas and
    // puts character values in double quotes, but not numbers.
    EXPECT_EQ(base::testing::read_file(root_ / "tmp/t1.csv"), "2,\"yz\"\n");
}

TEST_F(ClCommands, MemberAliasesReadAndUpdateRecords) {
    // Doubles quotes for the CL string, so the statements below are written as plain SQL.
    auto runsql = [&](const std::string& statement) {
        std::string doubled;
        for (char c : statement) {
            if (c == '\'') doubled.push_back('\'');
            doubled.push_back(c);
        }
        return run("RUNSQL SQL('" + doubled + "') COMMIT(*NONE)");
    };
    // The date as a number in the form yymmdd: 18 December 2026 gives 26 * 10000 + 12 * 100 + 18 =
    // 261218.
    const std::string today = "(MOD(YEAR(CURRENT_DATE), 100) * 10000 + MONTH(CURRENT_DATE) * 100 + DAY(CURRENT_DATE))";
    // Run twice on purpose: OR REPLACE accepts an alias that exists, while the plain CREATE after
    // it must be refused.
    ASSERT_TRUE(runsql("CREATE OR REPLACE ALIAS QTEMP.IR00000001 FOR DEMO.QRPGLESRC(HELLO)").first);
    ASSERT_TRUE(runsql("CREATE OR REPLACE ALIAS QTEMP.IR00000001 FOR DEMO.QRPGLESRC(HELLO)").first);
    EXPECT_FALSE(runsql("CREATE ALIAS QTEMP.IR00000001 FOR DEMO.QRPGLESRC(HELLO)").first);
    // Keeps the old record number and sequence of each record in a work table, from which the
    // member is renumbered below. NEW_RRN starts at 0, which matches no record.
    ASSERT_TRUE(runsql("CREATE TABLE QTEMP.IS00000001 AS (SELECT RRN(S) AS OLD_RRN, 0 AS NEW_RRN, 0 AS CHANGED, "
                       "SRCSEQ, SRCDAT FROM QTEMP.IR00000001 AS S) WITH DATA")
                    .first);
    EXPECT_TRUE(
        runsql("UPDATE QTEMP.IR00000001 AS S SET SRCDTA = 'it''s new', SRCDAT = " + today + " WHERE RRN(S) = 2").first);
    // Has to run before the next update: while NEW_RRN is still 0, the subquery there would find
    // no row for any record.
    EXPECT_TRUE(runsql("UPDATE QTEMP.IS00000001 SET NEW_RRN = OLD_RRN, CHANGED = 0").first);
    // Looks up the row of the work table for each record and adds 10 to its old sequence, so 1 and
    // 2 become 11 and 12.
    EXPECT_TRUE(runsql("UPDATE QTEMP.IR00000001 AS S SET SRCSEQ = (SELECT B.SRCSEQ + 10 FROM QTEMP.IS00000001 AS B "
                       "WHERE B.NEW_RRN = RRN(S))")
                    .first);
    auto records = host_->state->read_records("DEMO", "QRPGLESRC", "HELLO");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].srcseq, 11);
    EXPECT_EQ(records[1].srcseq, 12);
    EXPECT_EQ(records[1].srcdta, "it's new");
    // The WHERE clause picked record 2, so it alone gets today's date; record 1 keeps the 0 it was
    // seeded with.
    EXPECT_GT(records[1].srcdat, 0);
    EXPECT_EQ(records[0].srcdat, 0);
    // Record 1 gives 1 * 50 / 100.0 = 0.50. The divisor is written 100.0 because 50 / 100 in
    // integers would be 0.
    EXPECT_TRUE(runsql("UPDATE QTEMP.IR00000001 AS S SET SRCSEQ = DECIMAL((RRN(S) * 50) / 100.0, 6, 2)").first);
    EXPECT_EQ(host_->state->read_records("DEMO", "QRPGLESRC", "HELLO")[0].srcseq, 0.5);
    // An alias can be dropped once; the repeat on the next line must fail.
    EXPECT_TRUE(runsql("DROP ALIAS QTEMP.IR00000001").first);
    EXPECT_FALSE(runsql("DROP ALIAS QTEMP.IR00000001").first);
    EXPECT_TRUE(runsql("DROP TABLE QTEMP.IS00000001").first);
}

// RUNSQL under commitment control over a member alias: UPDATE, INSERT and
// DELETE stay pending until COMMIT; ROLLBACK and the end of the job put the
// records and the change time back; meanwhile other jobs cannot change the
// member.
TEST_F(ClCommands, MemberChangesUnderCommitmentControlEndWithTheUnitOfWork) {
    // The commit argument decides when a change counts: *CHG leaves it pending in the unit of
    // work, *NONE makes it final at once.
    auto runsql = [&](const std::string& statement, const std::string& commit, hostsim::state::Job* job = nullptr) {
        std::string doubled;
        for (char c : statement) {
            if (c == '\'') doubled.push_back('\'');
            doubled.push_back(c);
        }
        return run("RUNSQL SQL('" + doubled + "') COMMIT(" + commit + ")", job);
    };
    // Reads the member from the state directly and not through a job, so it shows what is stored
    // at that moment, pending work included.
    auto texts = [&] {
        std::vector<std::string> out;
        for (const auto& r : host_->state->read_records("DEMO", "QRPGLESRC", "HELLO")) out.push_back(r.srcdta);
        return out;
    };
    // The change time to the microsecond: the unit's writes fall within one
    // second of the time before, and a rollback must restore it exactly.
    auto changed = [&] {
        // Seconds and microseconds are combined into one number; -1 means the member is gone.
        for (const auto& m : host_->state->members("DEMO", "QRPGLESRC"))
            if (m.name == "HELLO") return m.changed * 1'000'000 + m.changed_usec;
        return std::int64_t{-1};
    };
    const std::vector<std::string> old_text{"dcl-s x int(10);", "return;"};
    const std::vector<std::string> new_text{"first", "second  ", "third"};
    // An alias in QTEMP belongs to its job, so both jobs create one. Without its own alias the
    // other job's update would fail for a missing name instead of for the lock.
    ASSERT_TRUE(runsql("CREATE OR REPLACE ALIAS QTEMP.IA00000001 FOR DEMO.QRPGLESRC(HELLO)", "*NONE").first);
    ASSERT_TRUE(
        runsql("CREATE OR REPLACE ALIAS QTEMP.IA00000001 FOR DEMO.QRPGLESRC(HELLO)", "*NONE", other_.get()).first);

    struct Case {
        const char* name;
        std::function<void()> end;  // ends the unit of work
        bool kept;
    };
    // COMMIT comes last because it is the one case that does not restore the old text, which the
    // loop expects at the start of each round. It also uses job_ and its alias again after the
    // "end of the job" case, so both must outlive that call.
    const std::vector<Case> cases{
        {"ROLLBACK", [&] { EXPECT_TRUE(run("ROLLBACK").first); }, false},
        {"end of the job", [&] { hostsim::cl::end_job_resources(*host_, *job_); }, false},
        {"COMMIT", [&] { EXPECT_TRUE(run("COMMIT").first); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops the test if the previous case left changed records, since the steps below count on
        // exactly these two.
        ASSERT_EQ(texts(), old_text);
        const auto changed_before = changed();
        // Record numbers shift as the unit proceeds: record 1 becomes "first", deleting record 2
        // leaves one record, and the two inserts then append records 2 and 3.
        EXPECT_TRUE(runsql("UPDATE QTEMP.IA00000001 AS S SET SRCDTA = 'first' WHERE RRN(S) = 1", "*CHG").first);
        EXPECT_TRUE(runsql("DELETE FROM QTEMP.IA00000001 AS S WHERE RRN(S) = 2", "*CHG").first);
        // The trailing blanks are intended: the text reads back as "second", as a fixed-length
        // field does not tell padding from data.
        EXPECT_TRUE(runsql("INSERT INTO QTEMP.IA00000001 (SRCSEQ, SRCDAT, SRCDTA) VALUES (2, 261218, 'second  ')",
                           "*CHG")
                        .first);
        EXPECT_TRUE(
            runsql("INSERT INTO QTEMP.IA00000001 (SRCSEQ, SRCDAT, SRCDTA) VALUES (3, 261218, 'third')", "*CHG").first);
        EXPECT_EQ(texts(), (std::vector<std::string>{"first", "second", "third"}));  // others read pending work
        // Another job cannot change the member while the unit holds it.
        EXPECT_EQ(runsql("UPDATE QTEMP.IA00000001 AS S SET SRCDTA = 'theirs'", "*NONE", other_.get()),
                  (std::pair<bool, std::string>{false, "SQL0913 SQL9010"}));
        c.end();
        if (c.kept) {
            EXPECT_EQ(texts(), (std::vector<std::string>{"first", "second", "third"}));
            // The unit's writes must move the change time forward, even within the same second, so
            // the comparison needs the microseconds.
            EXPECT_GT(changed(), changed_before);
        } else {
            EXPECT_EQ(texts(), old_text);
            // An exact match is required: a rollback that restored the text but stamped the member
            // anew would fail here.
            EXPECT_EQ(changed(), changed_before);
        }
        // The unit is over: the other job may change the member again.
        EXPECT_TRUE(runsql("UPDATE QTEMP.IA00000001 AS S SET SRCDAT = SRCDAT", "*NONE", other_.get()).first);
        // Leaves the committed records first, second and third in place for the checks after the
        // loop.
        if (c.kept) break;
        // Puts sequence numbers 1 and 2 and date 0 back, so the next case starts from the same
        // records whatever the other job's update did.
        host_->state->write_records("DEMO", "QRPGLESRC", "HELLO", {{1, 0, old_text[0]}, {2, 0, old_text[1]}});
    }
    // Deleting a record in the middle numbers the records left anew.
    EXPECT_TRUE(runsql("DELETE FROM QTEMP.IA00000001 AS S WHERE RRN(S) = 2", "*NONE").first);
    EXPECT_EQ(texts(), (std::vector<std::string>{"first", "third"}));
    // The count kept for the member has to agree with the records that can be read.
    EXPECT_EQ(host_->state->record_count("DEMO", "QRPGLESRC", "HELLO"), 2);
    EXPECT_TRUE(run("COMMIT").first);  // nothing to commit
}

TEST_F(ClCommands, LocatedCompileCommandsLockRedirectAndCleanUp) {
    // The commands must exist as objects before the compiler is looked up in QSYS. SetUp does not
    // create them.
    hostsim::cl::seed_command_objects(*host_->state);
    EXPECT_TRUE(host_->state->object("QSYS", "CRTBNDRPG", "*CMD"));  // the compiler resolves to QSYS
    // *EXCLRD keeps other jobs from changing the member but lets them read it. The lock stays with
    // job_ through the compiles below, until DLCOBJ near the end.
    EXPECT_TRUE(run("QSYS/ALCOBJ OBJ((DEMO/QRPGLESRC *FILE *EXCLRD HELLO)) WAIT(0)").first);
    // WAIT(0) makes the second job fail at once instead of waiting for the holder.
    EXPECT_EQ(run("QSYS/ALCOBJ OBJ((DEMO/QRPGLESRC *FILE *EXCLRD HELLO)) WAIT(0)", other_.get()),
              (std::pair<bool, std::string>{false, "CPF1040 CPF1002"}));
    hostsim::state::LockTarget member{"DEMO", "QRPGLESRC", "*FILE", "HELLO"};
    // Asked on behalf of the other job: updating conflicts with the lock held by job_, reading
    // does not.
    EXPECT_TRUE(hostsim::state::conflicting_holder(*host_->state, other_->number, member,
                                                   hostsim::state::LockState::SharedUpdate));
    EXPECT_FALSE(hostsim::state::conflicting_holder(*host_->state, other_->number, member,
                                                    hostsim::state::LockState::SharedRead));
    // A lock needs a member that exists.
    EXPECT_FALSE(run("QSYS/ALCOBJ OBJ((DEMO/QRPGLESRC *FILE *EXCLRD NOSUCH)) WAIT(0)").first);

    // This file receives the compiler's event records. Its record length of 400 sets the size of
    // each record in the fixed-length copy further down.
    EXPECT_TRUE(run("QSYS/CRTPF FILE(QTEMP/IC89ABCDEF) RCDLEN(400) MBR(HELLO) MAXMBRS(1) SIZE(*NOMAX)").first);
    EXPECT_FALSE(run("QSYS/CRTPF FILE(QTEMP/IC89ABCDEF) RCDLEN(400) MBR(HELLO) MAXMBRS(1) SIZE(*NOMAX)").first);
    // From here on a compile that writes EVFEVENT puts its records into member HELLO of the file
    // in QTEMP.
    EXPECT_TRUE(run("QSYS/OVRDBF FILE(EVFEVENT) TOFILE(QTEMP/IC89ABCDEF) MBR(HELLO) OVRSCOPE(*JOB)").first);
    // Scripts the outcome of the next CRTBNDRPG. `once` makes it apply to a single compile, and
    // `match` names the source text at which the diagnostic is placed.
    auto answer = hostsim::control::handle_line(
        *host_,
        R"({"compileScript": {"command": "CRTBNDRPG", "once": true, "diagnostics": [{"id": "RNF7030", "text": "The name or indicator X is not defined.", "severity": 30, "match": "x int"}], "messages": [{"id": "RNF7030", "text": "The name is not defined.", "severity": 30}]}})");
    EXPECT_EQ(answer, R"({"ok":true})");
    EXPECT_EQ(run("CRTBNDRPG PGM(DEMO/HELLO) SRCFILE(DEMO/QRPGLESRC) SRCMBR(HELLO) OPTION(*EVENTF)"),
              (std::pair<bool, std::string>{false, "RNF7030 RNS9310"}));
    // The script is used up by now, so this compile fails because of the missing member. Neither
    // this compile nor the later ones ask for *EVENTF, so the event records read below are still
    // those of the first.
    EXPECT_EQ(run("CRTBNDRPG PGM(DEMO/HELLO) SRCFILE(DEMO/QRPGLESRC) SRCMBR(NOSUCH)").first, false);
    EXPECT_TRUE(run("CRTBNDRPG PGM(DEMO/HELLO) SRCFILE(DEMO/QRPGLESRC)").first);  // no script: success
    // A script without a command name, used up by the CRTSQLCI that follows. It makes that compile
    // leave a member HELLO in QTEMP/QSQLTEMP1.
    EXPECT_EQ(hostsim::control::handle_line(*host_,
                                            R"({"compileScript": {"once": true, "generated": {"file": "QSQLTEMP1"}}})"),
              R"({"ok":true})");
    EXPECT_TRUE(run("CRTSQLCI OBJ(DEMO/HELLO) SRCFILE(DEMO/QRPGLESRC)").first);
    EXPECT_TRUE(host_->state->member_exists(job_->qtemp_key(), "QSQLTEMP1", "HELLO"));
    EXPECT_TRUE(host_->state->object("DEMO", "HELLO", "*PGM"));

    // The stream file commands name a database member by its path under /QSYS.LIB.
    const std::string member_path = "/QSYS.LIB/QTEMP.LIB/IC89ABCDEF.FILE/HELLO.MBR";
    EXPECT_TRUE(run("QSYS/CPYTOSTMF FROMMBR('" + member_path +
                    "') TOSTMF('/tmp/ev.txt') STMFOPT(*NONE) CVTDTA(*AUTO) "
                    "DBFCCSID(277) STMFCCSID(1208) ENDLINFMT(*LF)")
                    .first);
    // The records of the compile that ran: its member, the line and column of
    // the text the diagnostic rule matched, and the member's extent.
    const auto events = base::testing::read_file(root_ / "tmp/ev.txt");
    ASSERT_TRUE(events.starts_with("TIMESTAMP 0 ")) << events;
    // "TIMESTAMP 0 " is 12 characters long, and the 14 characters after it are the time. It is
    // taken from the output because it changes from run to run.
    const auto stamp = events.substr(12, 14);
    // The numbers follow from the source: DEMO/QRPGLESRC(HELLO) has 21 characters, "x int" covers
    // columns 7 to 11 of record 1, the message text has 39 characters, and FILEEND gives the
    // member's two records.
    EXPECT_EQ(events, "TIMESTAMP 0 " + stamp + "\nPROCESSOR 0 000 1\nFILEID 0 001 000000 021 DEMO/QRPGLESRC(HELLO) " +
                          stamp +
                          " 0\nERROR 0 001 1 000001 000001 007 000001 011 RNF7030 S 30 039 The name or indicator X is "
                          "not defined.\nFILEEND 0 001 000002\n");
    // STMFOPT(*NONE) refuses to write over a stream file that exists.
    EXPECT_FALSE(run("QSYS/CPYTOSTMF FROMMBR('" + member_path + "') TOSTMF('/tmp/ev.txt') STMFOPT(*NONE)").first);
    // The same records without conversion and without line ends, so the file holds the bytes in
    // CCSID 277.
    EXPECT_TRUE(run("QSYS/CPYTOSTMF FROMMBR('" + member_path +
                    "') TOSTMF('/tmp/ev.bin') STMFOPT(*NONE) CVTDTA(*NONE) "
                    "DBFCCSID(277) STMFCCSID(277) ENDLINFMT(*FIXED)")
                    .first);
    auto fixed = base::testing::read_file(root_ / "tmp/ev.bin");
    ASSERT_EQ(fixed.size(), 5 * 400u);  // the five records, each filled out to 400 bytes
    // Decodes just the first record. Its text starts with the same 12 + 14 = 26 characters as the
    // converted copy.
    auto first =
        hostsim::wire::decode(hostsim::wire::ByteView(reinterpret_cast<const std::uint8_t*>(fixed.data()), 400), 277);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->substr(0, 26), "TIMESTAMP 0 " + stamp);

    // The clean-up steps run twice each: the first removes the link or override, and the repeat
    // has to report that it is gone.
    EXPECT_TRUE(run("QSYS/RMVLNK OBJLNK('/tmp/ev.txt')").first);
    EXPECT_EQ(run("QSYS/RMVLNK OBJLNK('/tmp/ev.txt')"), (std::pair<bool, std::string>{false, "CPFA0A9"}));
    EXPECT_TRUE(run("QSYS/DLTOVR FILE(EVFEVENT) LVL(*JOB)").first);
    EXPECT_EQ(run("QSYS/DLTOVR FILE(EVFEVENT) LVL(*JOB)"), (std::pair<bool, std::string>{false, "CPF9841"}));
    // The lock is still listed here, so neither the compiles nor the clean-up above released it.
    EXPECT_NE(hostsim::control::handle_line(*host_, R"({"allocations":true})").find("*EXCLRD"), std::string::npos);
    EXPECT_TRUE(run("QSYS/DLCOBJ OBJ((DEMO/QRPGLESRC *FILE *EXCLRD HELLO))").first);
    EXPECT_EQ(hostsim::control::handle_line(*host_, R"({"allocations":true})"), R"({"allocations":[],"ok":true})");
    // Releasing a lock that the job no longer holds is an error.
    EXPECT_FALSE(run("QSYS/DLCOBJ OBJ((DEMO/QRPGLESRC *FILE *EXCLRD HELLO))").first);
    // The same request that the other job was refused at the start now succeeds.
    EXPECT_TRUE(run("QSYS/ALCOBJ OBJ((DEMO/QRPGLESRC *FILE *EXCLRD HELLO)) WAIT(0)", other_.get()).first);
}

TEST(SqlDialect, TranslatesToSqlite) {
    // Stands in for the catalog. Table names become [schema|name], so the expected texts show
    // which words were taken for tables. V is marked as a view, and D and M have column types, on
    // which the DIGITS, HEX and LENGTH cases depend.
    auto resolve = [](const hostsim::sql::TableName& t) {
        hostsim::sql::ResolvedTable r{"[" + t.schema + "|" + t.name + "]", "rowid", t.name == "V"};
        if (t.name == "D") r.column_types = {{"N", "DECIMAL(6, 2)"}, {"I", "INTEGER"}, {"C", "CHAR(4)"}};
        if (t.name == "M") r.column_types = {{"SRCSEQ", "ZONED(6, 2)"}, {"SRCDTA", "CHAR(80) CCSID 273"}};
        return r;
    };
    struct Case {
        const char* in;
        const char* out;
    };
    // The output is compared character by character, blanks included. Unquoted names are raised to
    // upper case, while "a" in double quotes keeps its case. INTEGER has no precision of its own
    // and is passed as 10, 0. WITH NO DATA becomes LIMIT 0, which creates the columns without
    // rows.
    const Case cases[] = {
        {"select a concat b from x.y where c = 'it''s'", "SELECT A || B FROM [X|Y] WHERE C = 'it''s'"},
        {"SELECT CAST(N AS VARCHAR(40) CCSID 1208) FROM T", "SELECT CAST(N AS VARCHAR(40) ) FROM [|T]"},
        {"SELECT 1 FROM A, B.C AS X, D FETCH FIRST 5 ROWS ONLY", "SELECT 1 FROM [|A], [B|C] AS X, [|D] LIMIT 5"},
        {"UPDATE QTEMP.A AS S SET SRCDAT = YEAR(CURRENT DATE) WHERE RRN(S) = 3",
         "UPDATE [QTEMP|A] AS S SET SRCDAT = YEAR(CURRENT_DATE) WHERE S.rowid = 3"},
        {"CREATE TABLE QTEMP.X AS (SELECT ')' AS N FROM Y) WITH DATA",
         "CREATE TABLE [QTEMP|X] AS SELECT ')' AS N FROM [|Y]"},
        {"CREATE TABLE X AS (SELECT 1 FROM Y) WITH NO DATA",
         "CREATE TABLE [|X] AS SELECT * FROM (SELECT 1 FROM [|Y]) LIMIT 0"},
        {"insert into \"a\".b (c) values (1) -- note", "INSERT INTO [a|B] (C) VALUES (1)"},
        // DIGITS of a decimal or integer column takes its precision and scale; of anything else not.
        {"SELECT DIGITS(N), DIGITS(X.I) FROM D X", "SELECT DIGITS(N, 6, 2), DIGITS(X.I, 10, 0) FROM [|D] X"},
        {"SELECT DIGITS(C), DIGITS(N + 1) FROM D", "SELECT DIGITS(C), DIGITS(N + 1) FROM [|D]"},
        // Record fields of a member read as the host stores them, inside HEX and as LENGTH's argument only.
        {"SELECT HEX(SRCSEQ), HEX(SUBSTR(SRCDTA, 1, 4)), LENGTH(SRCDTA), LENGTH(TRIM(SRCDTA)), SRCDTA FROM M",
         "SELECT HEX(HS_ZONED(SRCSEQ, 6, 2)), HEX(SUBSTR(HS_HOST_CHAR(SRCDTA, 80, 273), 1, 4)), "
         "LENGTH(HS_HOST_CHAR(SRCDTA, 80, 273)), LENGTH(TRIM(SRCDTA)), SRCDTA FROM [|M]"},
        // The same fields named through their table's correlation name; a name of another table stays as it is.
        {"SELECT HEX(A.SRCSEQ), LENGTH(A.SRCDTA), HEX(B.N), A.SRCDTA FROM M AS A, D AS B",
         "SELECT HEX(HS_ZONED(A.SRCSEQ, 6, 2)), LENGTH(HS_HOST_CHAR(A.SRCDTA, 80, 273)), HEX(B.N), A.SRCDTA "
         "FROM [|M] AS A, [|D] AS B"},
        // Pieces that meet once CCSID n is dropped stay apart.
        {"SELECT 1 -CCSID 5- 1, 'a'CCSID 5'b' FROM T", "SELECT 1 - - 1, 'a' 'b' FROM [|T]"},
        {"SELECT X FROM (SELECT Y FROM Z) WHERE Q IN (SELECT R FROM S)",
         "SELECT X FROM (SELECT Y FROM [|Z]) WHERE Q IN (SELECT R FROM [|S])"},
        // An UPDATE of a view drops its correlation: the view's own name stands for it in subqueries.
        {"UPDATE Q.V AS S SET A = (SELECT B FROM T AS B WHERE B.N = RRN(S)) WHERE RRN(S) = 1 AND S.C = 2",
         "UPDATE [Q|V] SET A = (SELECT B FROM [|T] AS B WHERE B.N = [Q|V].rowid) WHERE rowid = 1 AND C = 2"},
    };
    for (const auto& c : cases) {
        auto t = hostsim::sql::translate(c.in, resolve);
        // Stops at the first refusal, because the result is dereferenced on the next line.
        ASSERT_TRUE(t) << c.in << ": " << t.error();
        EXPECT_EQ(t->sql, c.out) << c.in;
    }
    // Each text must be refused, not passed on: SQLite itself would accept ATTACH, as well as
    // brackets and backticks around names. The others are left open, use a host variable or hold a
    // second statement.
    for (const char* bad :
         {"ATTACH DATABASE 'x' AS y", "SELECT 'open", "CREATE TABLE X AS (SELECT 1) WITH", "SELECT (1",
          "SELECT [A] FROM T", "SELECT `A` FROM T", "SELECT A FROM T WHERE B = :X", "SELECT 1 FROM T; DROP TABLE T"}) {
        EXPECT_FALSE(hostsim::sql::translate(bad, resolve)) << bad;
    }
    // sizeof counts the terminating NUL, so one is taken off. The view then spans the NUL inside
    // the literal, where a plain C string would end.
    const char with_nul[] = "SELECT 'a\0' FROM T";
    EXPECT_FALSE(hostsim::sql::translate(std::string_view(with_nul, sizeof with_nul - 1), resolve));
}

TEST(SqlDialect, RunsExactlyOneStatement) {
    sqlite3* db = nullptr;
    // An in-memory database belongs to its connection, so the cases must share this one.
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_TRUE(hostsim::sql::run_one_statement(db, "CREATE TABLE keep (x)"));
    struct Case {
        std::string sql;
        bool ok;
    };
    // SQLite stops reading at a NUL byte and would not see the DROP behind it, so such a text has
    // to be refused as a whole.
    const char with_nul[] = "DELETE FROM keep WHERE x = 'a\0'; DROP TABLE keep";
    const Case cases[] = {
        {"INSERT INTO keep VALUES (1);  \n", true},
        {"SELECT * FROM keep", true},
        {"DELETE FROM keep; DROP TABLE keep", false},
        {"DELETE FROM keep -- only a comment after it", true},
        {"DELETE FROM keep; -- a comment is a second piece of text", false},
        {std::string(with_nul, sizeof with_nul - 1), false},
        {"", false},
    };
    // A closing semicolon with blanks after it is allowed, but further text after the semicolon is
    // not, even a comment. An empty text counts as no statement and fails.
    for (const auto& c : cases) EXPECT_EQ(hostsim::sql::run_one_statement(db, c.sql).has_value(), c.ok) << c.sql;
    // Succeeds also when the table is empty, as the accepted DELETE leaves it.
    EXPECT_TRUE(hostsim::sql::run_one_statement(db, "SELECT x FROM keep"));  // the table is still there
    sqlite3_close(db);
}

}  // namespace

// Two jobs' statements at once on a state in a file (as host-sim keeps it,
// one SQLite connection per thread): each statement that writes waits for
// the other's write instead of failing with SQL0913, also the ones that read
// first (a table made from a query, the save command's outfile duplicated).
TEST(ClCommandsSideBySide, TwoJobsStatementsWaitForEachOthersWrites) {
    const fs::path folder = fs::path(::testing::TempDir()) / ("cl-side-" + std::to_string(::getpid()));
    fs::create_directories(folder / "ifs" / "tmp");
    // Declared before the state and the host, so it is destroyed after them and removes the folder
    // once they are gone. It also runs when an ASSERT returns early.
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } cleanup{folder};
    hostsim::config::Config config;
    config.libraries = {{"DEMO", "", {{"QRPGLESRC", 92, 37, "", {{"HELLO", "RPGLE", "", {"return;"}}}}}}};
    // A file is needed here: with ":memory:" each connection would get a database of its own and
    // the threads would not meet.
    auto state = hostsim::state::State::open((folder / "state.db").string());
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(hostsim::state::seed(**state, config));
    (*state)->set_ifs_root(folder / "ifs");
    boost::asio::io_context io;
    hostsim::Host host(io, config, std::move(*state));
    std::vector<std::shared_ptr<hostsim::state::Job>> jobs;
    // Both jobs and their QTEMP libraries are set up before a thread starts, so the threads just
    // read the vector.
    for (int i = 0; i < 2; ++i) {
        auto job = host.jobs.start("TESTUSER");
        job->system_library_list = {"QSYS"};
        job->library_list = {"QTEMP", "DEMO"};
        host.state->create_library(job->qtemp_key(), "");
        jobs.push_back(job);
    }
    // One list per side: each thread writes to its own, which needs no lock, and the main thread
    // reads them after the joins.
    std::vector<std::string> refused[2];
    const auto work = [&](int side) {
        auto& job = *jobs[side];
        // Four commands in 40 rounds make 160 per job and 320 in all, to give the writes many
        // chances to overlap. Each round deletes what it created, so the next can use the same
        // names, and separate QTEMPs keep the jobs from clashing over them.
        for (int round = 0; round < 40; ++round) {
            for (const std::string command :
                 {"CRTDUPOBJ OBJ(QASAVOBJ) FROMLIB(QSYS) OBJTYPE(*FILE) TOLIB(QTEMP) NEWOBJ(SAVEOUT) DATA(*NO)",
                  "RUNSQL SQL('CREATE TABLE QTEMP.LISTED AS (SELECT SYSTEM_TABLE_NAME FROM QSYS2.SYSTABLES "
                  "WHERE SYSTEM_TABLE_SCHEMA = ''DEMO'') WITH DATA') COMMIT(*NONE)",
                  "RUNSQL SQL('DROP TABLE QTEMP.LISTED') COMMIT(*NONE)", "DLTF FILE(QTEMP/SAVEOUT)"}) {
                auto outcome = run_command(host, job, command);
                if (!outcome.ok) {
                    std::string ids;
                    for (const auto& m : outcome.messages) ids += " " + m.id + ": " + m.text;
                    // The first 24 characters are enough to tell which command was refused.
                    refused[side].push_back(command.substr(0, 24) + ids);
                }
            }
        }
        // Runs on the worker thread, so the clean-up of one job may also overlap with statements
        // of the other.
        hostsim::cl::end_job_resources(host, job);
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    // Both threads must end before the lists are read and before the host they use is destroyed.
    first.join();
    second.join();
    for (int side = 0; side < 2; ++side) {
        // The message is built just when the check fails, so refused[side][0] is not read from an
        // empty list.
        EXPECT_TRUE(refused[side].empty()) << refused[side].size() << " refused, the first: " << refused[side][0];
    }
}
