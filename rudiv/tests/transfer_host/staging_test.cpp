// Report reads and staging removal against host-sim as its own process: the
// rows of a query come back through a QTEMP table and a stream file that are
// removed again, a save output file is read and parsed through the report
// SQL as the host evaluates it, and staging removal deletes what is
// registered (in reverse order for QTEMP), tolerating what is already gone,
// and turns every problem into a warning.

#include "endpoints.hpp"

#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/native/staging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace {

using namespace rudiv::transfer;
using namespace std::chrono_literals;
using rudiv::testing::outcome;
using rudiv::testing::run;
using zezuz::testing::run_advancing;

// Each test opens a NativeEndpoint on the simulated host, runs the native staging functions with
// it and an OperationRecord, and then checks the returned result, the commands noted in the record
// and what is still registered in the endpoint. Setup goes through the same command route, so
// tests that compare commands first note how many the record holds and look only at later ones.
// The two timeout tests combine a hang fault with a manual clock, so that a limit runs out without
// real waiting.
class Staging : public rudiv::testing::SimSuite<Staging> {
public:
    // Keeps the host's IFS in a directory on disk, so a test can place a /tmp file with write_disk
    // and check under ifs_root() that it is gone.
    static boost::json::object host_config() { return {{"ifsRoot", "ifs"}}; }
};


// Must return void, because a failing ASSERT_TRUE returns from the function it stands in. It
// leaves only this helper: the calling test runs on after the failure.
void sql(NativeEndpoint& endpoint, OperationRecord& record, const std::string& statement) {
    const auto done = run(native::run_copy_command(endpoint, native::runsql_command(statement), record));
    ASSERT_TRUE(done) << statement << ": " << done.error().display();
}

// Copies the command texts from index `from` onward; a `from` at or past the end gives an empty
// list.
std::vector<std::string> commands_of(const OperationRecord& record, std::size_t from = 0) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < record.commands.size(); ++i) out.push_back(record.commands[i].command);
    return out;
}

TEST_F(Staging, QueryRowsComeBackThroughATableAndAStreamFileThatAreRemovedAgain) {
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    // Set by hand because create_staging is not called here; the stream file's path,
    // /tmp/<table>.txt, starts with it.
    endpoint.staging_directory = "/tmp";
    OperationRecord record;
    sql(endpoint, record, "CREATE TABLE QTEMP.ROWS (L VARCHAR(100))");
    // The rows go in out of order so that ORDER BY has an effect, and the doubled quote is SQL for
    // the single one in "A|it's".
    sql(endpoint, record, "INSERT INTO QTEMP.ROWS VALUES ('B|2'), ('A|it''s'), ('C|3')");
    const std::size_t before = record.commands.size();
    const auto fetched = run(native::fetch_report_text(endpoint, "SELECT L FROM QTEMP.ROWS ORDER BY L", record));
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_EQ(*fetched, "A|it's\nB|2\nC|3\n");
    const auto sent = commands_of(record, before);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(sent[0].starts_with("QSYS/RUNSQL SQL('CREATE TABLE QTEMP.IX")) << sent[0];
    // The table's name is not fixed by the test, so it is cut out of the first command: the ten
    // characters after "QTEMP.", beginning with IX. Ten is also the longest object name the
    // platform takes.
    const std::string table = sent[0].substr(std::string("QSYS/RUNSQL SQL('CREATE TABLE QTEMP.").size(), 10);
    // These options give the text its exact form: *LF ends every row with a newline, STRDLM(*NONE)
    // adds no quotes around the values, and CCSID 1208 is UTF-8.
    EXPECT_EQ(sent[1], "QSYS/CPYTOIMPF FROMFILE(QTEMP/" + table + ") TOSTMF('/tmp/" + table +
                           ".txt') MBROPT(*REPLACE) RCDDLM(*LF) DTAFMT(*DLM) STRDLM(*NONE) STMFCCSID(1208)");
    EXPECT_EQ(sent[2], "QSYS/DLTF FILE(QTEMP/" + table + ")");
    EXPECT_EQ(sent[3], "QSYS/RMVLNK OBJLNK('/tmp/" + table + ".txt')");
    // The fetch also takes its two artefacts off the lists, so a later cleanup_staging has nothing
    // of them left to delete.
    EXPECT_TRUE(endpoint.qtemp_files.empty());
    EXPECT_TRUE(endpoint.stream_files.empty());
    EXPECT_FALSE(std::filesystem::exists(ifs_root() / "tmp" / (table + ".txt")));
    EXPECT_TRUE(record.cleanup_warnings.empty());

    // A query the host refuses: nothing was created, nothing is removed.
    const std::size_t refused_at = record.commands.size();
    EXPECT_FALSE(run(native::fetch_report_text(endpoint, "SELECT NOPE FROM QTEMP.NOTHERE", record)));
    // Only the refused command was added: no copy and no delete followed it.
    EXPECT_EQ(record.commands.size(), refused_at + 1);
    EXPECT_TRUE(endpoint.qtemp_files.empty());
}

TEST_F(Staging, ASaveOutputFileIsReadThroughTheReportSql) {
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    endpoint.staging_directory = "/tmp";
    // Has to match the name of the QTEMP table created below, which stands in for the output file
    // of a save.
    endpoint.outfile_name = "SAVEOUT";
    OperationRecord record;
    sql(endpoint, record,
        "CREATE TABLE QTEMP.SAVEOUT (SROINF CHAR(10), SROLIB CHAR(10), SRONAM CHAR(10), SROTYP CHAR(10), "
        "SROMNM CHAR(10), SROSTA CHAR(1), SROMSG CHAR(7), SROSAV DECIMAL(10, 0), SROERR DECIMAL(6, 0), "
        "SROMIT CHAR(1), SROATT CHAR(10), SROOWN CHAR(10))");
    // The first two rows describe the same file, once with a blank member name and once for member
    // HELLO, so they must come back as two separate objects.
    sql(endpoint, record,
        "INSERT INTO QTEMP.SAVEOUT VALUES ('*MBR', 'SRC', 'QRPGLESRC', '*FILE', '', '1', '', 2, 0, '0', 'PF', "
        "'QPGMR'), ('*MBR', 'SRC', 'QRPGLESRC', '*FILE', 'HELLO', '1', '', 2, 0, '0', 'PF', 'QPGMR'), ('*MBR', "
        "'SRC', 'A.B', '*PGM', '', '1', '', 2, 0, '0', 'RPGLE', 'OWNER')");
    auto request = validate_copy_request("SRC", "DEST", 1 << 20);
    ASSERT_TRUE(request);
    request->selection = ObjectItems{{{"QRPGLESRC", "*FILE", ""}, {"A.B", "*PGM", ""}}};
    const auto report = run(native::read_native_report(endpoint, false, *request, {}, record));
    ASSERT_TRUE(report) << report.error().display();
    // CHAR(10) columns pad their values with blanks, yet the expected names have none. Being a
    // set, it does not depend on the order of the rows.
    const std::set<LibraryObject> expected = {{"A.B", "*PGM", "", "RPGLE"},
                                              {"QRPGLESRC", "*FILE", "", "PF"},
                                              {"QRPGLESRC", "*FILE", "HELLO", "PF"}};
    EXPECT_EQ(report->objects, expected);
    // Owners are keyed by name and type without the member, so both QRPGLESRC rows fall under one
    // key.
    EXPECT_EQ(report->owners.at(ObjectKey{"A.B", "*PGM"}), "OWNER");
    // The selection names QRPGLESRC without a member, and the additional HELLO entry is accepted
    // with it.
    EXPECT_TRUE(reports::check_save_report(report->objects, request->selection));

    // One object not saved: the report is refused.
    sql(endpoint, record, "UPDATE QTEMP.SAVEOUT SET SROERR = 1");
    // The UPDATE has no WHERE clause, so SROERR is now 1 in all three rows. The refusal comes from
    // the read itself, before check_save_report is involved.
    const auto refused = run(native::read_native_report(endpoint, false, *request, {}, record));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "native save report contains omitted/unsaved objects or inconsistent totals");
}

TEST_F(Staging, RemovalDeletesWhatIsRegisteredAndEndsTheJob) {
    write_disk("tmp/keep-a.txt", "a");
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
    OperationRecord record;
    for (const auto* name : {"FIRSTSAVF", "SECONDSAVF"}) {
        ASSERT_EQ(outcome(run(native::run_copy_command(endpoint, std::string("QSYS/CRTSAVF FILE(QTEMP/") + name + ")",
                                                    record))),
                  "<ok>");
        // The order of registration matters, since the expected deletions below run backwards
        // through this list.
        endpoint.qtemp_files.push_back(name);
    }
    endpoint.qtemp_files.push_back("GONE");  // already deleted
    endpoint.stream_files = {"/tmp/keep-a.txt", "/tmp/never-made.txt"};
    const std::size_t before = record.commands.size();
    // Gives no result to check; trouble shows only in record.cleanup_warnings.
    run(native::cleanup_staging(endpoint, record));
    // Stream files go first, in list order, then the QTEMP files from last to first: FIRSTSAVF,
    // SECONDSAVF, GONE are deleted as GONE, SECONDSAVF, FIRSTSAVF.
    EXPECT_EQ(commands_of(record, before),
              (std::vector<std::string>{"QSYS/RMVLNK OBJLNK('/tmp/keep-a.txt')",
                                        "QSYS/RMVLNK OBJLNK('/tmp/never-made.txt')", "QSYS/DLTF FILE(QTEMP/GONE)",
                                        "QSYS/DLTF FILE(QTEMP/SECONDSAVF)", "QSYS/DLTF FILE(QTEMP/FIRSTSAVF)"}));
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(record.cleanup_warnings.empty()) << record.cleanup_warnings.front();
    EXPECT_FALSE(std::filesystem::exists(ifs_root() / "tmp/keep-a.txt"));
    EXPECT_TRUE(endpoint.qtemp_files.empty());
    EXPECT_TRUE(endpoint.stream_files.empty());
    // Both sessions are given up as well, so the endpoint cannot run further commands after
    // cleanup.
    EXPECT_FALSE(endpoint.command.has_value());
    EXPECT_FALSE(endpoint.files.has_value());
}

TEST_F(Staging, AfterAStalledCleanupCommandEveryRemainingArtefactIsWarnedAbout) {
    base::async::ManualClock clock;
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", clock);
    OperationRecord record;
    endpoint.stream_files = {"/tmp/a.txt"};
    endpoint.qtemp_files = {"SAVF", "OUT"};
    const auto before = counts().request("command", "run-command");
    fault("hang", "command", "run-command");
    // cleanup_staging yields no value, so this wrapper returns true to give run_advancing a
    // result.
    auto cleanup = [&]() -> boost::asio::awaitable<bool> {
        co_await native::cleanup_staging(endpoint, record);
        co_return true;
    };
    // The condition holds once the host has counted the hanging request, so the time passes while
    // the command is waiting. Five seconds cover the cleanup limit; the creation test below allows
    // 600.
    run_advancing(cleanup(), clock, [&] { return counts().request("command", "run-command") > before; }, 5s);
    // Only the first command times out. The remaining ones fail at once on the unusable transport,
    // but each artefact still gets its own warning, in removal order.
    EXPECT_EQ(record.cleanup_warnings,
              (std::vector<std::string>{
                  "source retained file /tmp/a.txt: library-copy cleanup command timed out",
                  "source QTEMP/OUT cleanup unconfirmed: library-copy command transport is unusable",
                  "source QTEMP/SAVF cleanup unconfirmed: library-copy command transport is unusable",
                  "source command session close failed"}));
    // A command that got no answer is not recorded, unlike the refused query above, which did add
    // an entry.
    EXPECT_TRUE(record.commands.empty());
}

TEST_F(Staging, ADirectoryCreationWithoutAnswerIsAnUnknownOutcomeThatNothingRetries) {
    base::async::ManualClock clock;
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "destination", clock);
    OperationRecord record;
    // The staging directory's name is built from this id and the endpoint's role, which is why the
    // expected path can be written out below.
    record.operation_id = "0123456789abcdef0123456789abcdef";
    const auto before = counts().request("command", "run-command");
    fault("hang", "command", "run-command");
    const auto created = run_advancing(native::create_staging(endpoint, record, new_cancel_flag()), clock,
                                       [&] { return counts().request("command", "run-command") > before; }, 600s);
    EXPECT_EQ(outcome(created), "library-copy native command timed out");
    const std::string directory = "/tmp/zezuz-copy-0123456789abcdef0123456789abcdef-destination";
    EXPECT_EQ(record.cleanup_warnings,
              std::vector<std::string>{"destination staging creation outcome unknown for " + directory});
    EXPECT_TRUE(record.remote_outcome_unknown);
    // The directory may exist on the host, so its path is kept here for recovery even though the
    // endpoint does not register it.
    EXPECT_EQ(record.recovery_paths, std::vector<std::string>{directory});
    EXPECT_FALSE(endpoint.staging_directory.has_value());  // not registered: its removal is not attempted
    EXPECT_TRUE(endpoint.qtemp_files.empty());
    EXPECT_EQ(counts().request("command", "run-command"), before + 1);  // nothing was sent again
}

}  // namespace
