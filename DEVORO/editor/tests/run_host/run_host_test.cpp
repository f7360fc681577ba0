// Statements of editor runs against host-sim as its own process: what each
// route writes into the statement's outcome, what reaches the host (counted
// by host-sim, so that nothing uncertain is sent twice), and what the editor
// session keeps afterwards.

#include "DEVORO/editor/tests/run_host/harness.hpp"

#include "DEVORO/editor/src/editor/session/run/outcome.hpp"
#include "DEVORO/editor/src/editor/session/transaction.hpp"

#include <future>

namespace devoro::editor::run_test {
namespace {

using namespace std::chrono_literals;

// The returned reference points into `o`, so the object must stay alive while the array is read. A
// missing key or a value that is not an array throws and so fails the test, whereas `word` gives
// an empty string for both.
const json::array& array_at(const json::object& o, std::string_view key) { return o.at(key).as_array(); }

// Runs one table's life on a single session: the cases build on each other in order, so a failed
// CREATE or INSERT shows up in the row counts of the SELECTs after it.
TEST(RunStatement, StatementsRunOnceAndReportTheirOutcome) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    // `rows` is the number of rows in the statement's display. It is 0 for a non-query, whose
    // outcome still carries a `rows` array, since `array_at` would throw without one.
    struct Case {
        std::string text;
        std::uint32_t version;
        std::string status;
        std::string kind;
        std::string outcome;
        std::size_t rows;
    };
    // The order matters: the INSERT puts in the three rows that both SELECTs and the final UPDATE
    // count on. Versions 1 and 2 are mixed to show that the outcome has the same form in both.
    const Case cases[] = {
        {"CREATE TABLE QGPL.RUNS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))", 2, "completed", "nonquery",
         "serverAcknowledged", 0},
        {"INSERT INTO QGPL.RUNS VALUES (1, 'a'), (2, 'b'), (3, 'c')", 1, "completed", "nonquery",
         "serverAcknowledged", 0},
        {"UPDATE QGPL.RUNS SET NAME = 'z' WHERE ID > 1", 2, "completed", "nonquery", "serverAcknowledged", 0},
        {"SELECT ID, NAME FROM QGPL.RUNS ORDER BY ID", 2, "completed", "query", "serverAcknowledged", 3},
        {"SELECT ID FROM QGPL.RUNS", 1, "completed", "query", "serverAcknowledged", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const json::object out = h->run(c.text, c.version);
        EXPECT_EQ(word(out, "status"), c.status) << json::serialize(out);
        EXPECT_EQ(word(out, "kind"), c.kind);
        EXPECT_EQ(word(out, "outcome"), c.outcome);
        EXPECT_EQ(array_at(out, "rows").size(), c.rows);
        // Non-queries are prepared too, so their statement has to be released on the host just
        // like that of a query.
        EXPECT_EQ(word(out.at("cleanup").as_object(), "statementRelease"), "acknowledged");
        EXPECT_TRUE(out.contains("elapsedMs"));
        EXPECT_TRUE(out.at("messages").is_array());
        // The run drops the context before it executes; the session stays.
        EXPECT_FALSE(h->state.context);
        ASSERT_TRUE(h->state.database);
        EXPECT_FALSE(h->state.failed);
    }
    // Without a WHERE the UPDATE changes all three rows. The count is expected as the text "3":
    // `word` gives an empty string for a number, so this also checks the type.
    const json::object changed = h->run("UPDATE QGPL.RUNS SET NAME = 'y'", 2);
    EXPECT_EQ(word(changed, "affectedRows"), "3");
    // Each statement was prepared once; the non-queries executed once.
    EXPECT_EQ(h->count("prepare"), 6);
    // The four executes are the CREATE, the INSERT and the two UPDATEs. The two SELECTs are opened
    // as cursors, and a fifth execute here would mean that something was sent twice.
    EXPECT_EQ(h->count("execute"), 4);
}

// Covers statements that are prepared and then turned down from what the prepare tells about them,
// and at the end one that is turned down even before its prepare.
TEST(RunStatement, StatementsRefusedBeforeExecutionAreClosedUnsent) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    // The DATALINK and GRAPHIC columns are there for the SELECTs that version 4 refuses and
    // version 5 shows. Both set-up statements must succeed, or the refusals below could come from
    // a missing table.
    ASSERT_EQ(h->run("CREATE TABLE QGPL.GATE (ID INTEGER, L DATALINK(200), G GRAPHIC(2))", 2).at("status"),
              "completed");
    ASSERT_EQ(h->run("INSERT INTO QGPL.GATE VALUES (1, 'http://example.com/a', 'xy')", 2).at("status"), "completed");
    // An empty `code` stands for an outcome without one, because `word` gives an empty string for
    // a missing key. `metadata_omitted` tells whether the outcome must carry the `metadataOmitted`
    // key at all, whatever its value.
    struct Case {
        std::string text;
        std::uint32_t version;
        std::uint64_t budget;
        std::string status;
        std::string code;
        bool metadata_omitted;
    };
    // Three reasons to stop are mixed here: a column type the version may not show, a marker
    // without a value, and a budget that is too small. The last case gets 65,536 instead of the
    // usual 516,071 (524,288 - 25 - 8,192) and ends as limited, not failed, with no code.
    const Case cases[] = {
        {"SELECT CAST(1.5 AS DOUBLE) FROM SYSIBM.SYSDUMMY1", 4, kRunBudget, "failed", "executionVersionRequired", true},
        {"SELECT CAST('x' AS VARGRAPHIC(4)) FROM SYSIBM.SYSDUMMY1", 3, kRunBudget, "failed",
         "executionVersionRequired", true},
        {"SELECT L FROM QGPL.GATE", 4, kRunBudget, "failed", "executionVersionRequired", true},
        {"SELECT G FROM QGPL.GATE", 4, kRunBudget, "failed", "executionVersionRequired", true},
        {"INSERT INTO QGPL.GATE (ID) VALUES (?)", 2, kRunBudget, "failed", "parametersRequired", false},
        {"SELECT ID FROM QGPL.GATE", 2, 65'536, "limited", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The counts run on since the harness was set up and already hold the set-up's CREATE and
        // INSERT, so each case compares against its own start. Both kinds of open are added up,
        // because either one would start a cursor.
        const auto opens = h->count("open") + h->count("open-describe-fetch");
        const auto executes = h->count("execute");
        const json::object out = h->run(c.text, c.version, c.budget);
        EXPECT_EQ(word(out, "status"), c.status) << json::serialize(out);
        EXPECT_EQ(word(out, "code"), c.code);
        EXPECT_EQ(word(out, "outcome"), "notSent");
        EXPECT_EQ(out.contains("metadataOmitted"), c.metadata_omitted);
        // The case with the unanswered marker is the one that keeps its column metadata, so its
        // columns are not checked here.
        if (c.metadata_omitted) {
            EXPECT_TRUE(array_at(out, "columns").empty());
        }
        // Although nothing was executed, the prepare reached the host and left a statement there,
        // which has to be released.
        EXPECT_EQ(word(out.at("cleanup").as_object(), "statementRelease"), "acknowledged");
        EXPECT_EQ(h->count("open") + h->count("open-describe-fetch"), opens);
        EXPECT_EQ(h->count("execute"), executes);
        EXPECT_FALSE(h->state.failed);
    }
    // Version 5 shows what version 4 may not.
    const json::object shown = h->run("SELECT CAST(1.5 AS DOUBLE) FROM SYSIBM.SYSDUMMY1", 5);
    // The same cast that version 4 refused above completes here on the same session, so the
    // refusal came from the version and left the session able to run it.
    EXPECT_EQ(word(shown, "status"), "completed") << json::serialize(shown);
    EXPECT_EQ(array_at(shown, "rows").size(), 1u);
    const json::object link = h->run("SELECT L, G FROM QGPL.GATE", 5);
    EXPECT_EQ(word(link, "status"), "completed") << json::serialize(link);
    // An ASSERT, because the next lines index both columns; carrying on with fewer would read past
    // the array.
    ASSERT_EQ(array_at(link, "columns").size(), 2u);
    EXPECT_EQ(word(array_at(link, "columns")[0].as_object(), "dataType"), "datalink");
    EXPECT_EQ(word(array_at(link, "columns")[1].as_object(), "dataType"), "graphic");
    EXPECT_EQ(array_at(link, "columns")[1].at("nativeType"), 469);
    ASSERT_EQ(array_at(link, "rows").size(), 1u);
    // The first cell of the only row is the DATALINK, and it reads back as the text the INSERT
    // stored.
    EXPECT_EQ(word(array_at(link, "rows")[0].as_array()[0].as_object(), "value"), "http://example.com/a");
    // Automatic preparation refuses what it does not know, before sending.
    const auto prepares = h->count("prepare");
    // Version 1 turns down a CREATE TABLE, while version 2 ran one at the start of this test. The
    // name is a new one, so an existing table cannot be the cause.
    const json::object refused = h->run("CREATE TABLE QGPL.GATE2 (ID INTEGER)", 1);
    EXPECT_EQ(word(refused, "stage"), "prepare");
    EXPECT_EQ(word(refused.at("error").as_object(), "code"), "unsupportedStatementKind");
    // The whole object is compared, so an extra or missing entry fails as well. All three steps
    // are `notRequired` because no prepare went out; the cases above did prepare and therefore had
    // a release to acknowledge.
    EXPECT_EQ(refused.at("cleanup"), (json::object{{"cursorClose", "notRequired"},
                                                  {"parameterRelease", "notRequired"},
                                                  {"statementRelease", "notRequired"}}));
    EXPECT_EQ(h->count("prepare"), prepares);
    EXPECT_TRUE(h->state.database);
}

// What a refused prepare leaves: a definite refusal is released and the
// session goes on; a connection or authorization class leaves the host's
// state unknown, so the whole database session is closed.
TEST(RunStatement, PrepareRefusalsKeepOrCloseTheSessionByTheirClass) {
    // `preset` picks which refusal the host gives, with its SQLSTATE noted beside each case, and
    // `kept` says whether the session must survive it.
    struct Case {
        std::string fault;
        std::int64_t preset;
        bool kept;
    };
    const Case cases[] = {
        {"sql-refuse", 1, true},        // 42704
        {"sql-refuse", 2, true},        // 22001
        {"sql-refuse", 3, false},       // 08001
        {"sql-refuse", 4, false},       // 28000
        {"sql-refuse-after", 1, true},  // 42704, the statement left prepared on the host
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault + " " + std::to_string(c.preset));
        auto h = Harness::make();
        ASSERT_TRUE(h);
        // The fault is set for one request, so in the kept cases the second statement's prepare
        // goes through. A lasting fault would refuse that one as well.
        h->fault(c.fault, "prepare", c.preset, true);
        const json::object out = h->run("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2);
        EXPECT_EQ(word(out, "status"), "failed") << json::serialize(out);
        EXPECT_EQ(word(out, "stage"), "prepare");
        EXPECT_EQ(out.at("executionStarted"), false);
        // Counted before the follow-up statement runs: a refused prepare must not be tried again,
        // whichever class it has.
        EXPECT_EQ(h->count("prepare"), 1);
        if (c.kept) {
            // The outcome speaks of the statement's execution, not of the prepare: the host did
            // get the prepare, but there was nothing yet that could have changed data.
            EXPECT_EQ(word(out, "outcome"), "notSent");
            // The release is sent even though the prepare was refused. For `sql-refuse-after` it
            // matters most, as the host still holds the prepared statement.
            EXPECT_EQ(word(out.at("cleanup").as_object(), "statementRelease"), "acknowledged");
            EXPECT_FALSE(out.contains("close"));
            ASSERT_TRUE(h->state.database);
            EXPECT_FALSE(h->state.failed);
            // The session goes on with the next statement.
            EXPECT_EQ(word(h->run("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2), "status"), "completed");
        } else {
            // The closing shows in two places: the statement's display gets a `close` report, and
            // the editor's state loses its database, is marked failed and has `run_close` set.
            EXPECT_EQ(word(out, "outcome"), "unknown");
            EXPECT_TRUE(out.at("close").as_object().at("sessionEstablished").as_bool());
            EXPECT_TRUE(out.at("messages").is_array());
            EXPECT_FALSE(h->state.database);
            EXPECT_TRUE(h->state.failed);
            EXPECT_TRUE(h->state.run_close);
        }
    }
}

// The harness runs each statement with a row limit of 100, so a table of 250 rows passes it and a
// result of three rows ends by its data.
TEST(RunStatement, PagingStopsAtTheRowLimitAndEndOfDataFormsEndIt) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    ASSERT_EQ(h->run("CREATE TABLE QGPL.MANY (ID INTEGER)", 2).at("status"), "completed");
    std::string insert = "INSERT INTO QGPL.MANY VALUES (0)";
    // The loop adds 1 to 249 to the 0 already in the text, which gives 250 rows in one INSERT.
    for (int i = 1; i < 250; ++i) insert += ", (" + std::to_string(i) + ")";
    ASSERT_EQ(h->run(insert, 2).at("status"), "completed");
    const json::object limited = h->run("SELECT ID FROM QGPL.MANY", 2);
    EXPECT_EQ(word(limited, "status"), "limited") << json::serialize(limited).substr(0, 400);
    EXPECT_EQ(word(limited, "limitReached"), "rows");
    EXPECT_EQ(array_at(limited, "rows").size(), 100u);

    // Every form the host may end the data with ends the result alike.
    for (const std::int64_t form : {0, 1, 2}) {
        SCOPED_TRACE(form);
        // Form 0 sets no fault and takes the host's usual ending. The other forms are set on the
        // fetch and on the open, so that the form applies whichever of the two replies ends the
        // data.
        if (form != 0) {
            h->fault("sql-end-of-data", "fetch", form);
            h->fault("sql-end-of-data", "open", form);
        }
        // The IDs 0, 1 and 2 match, far below the limit of 100, so a status of completed can come
        // from the end of data alone.
        const json::object out = h->run("SELECT ID FROM QGPL.MANY WHERE ID < 3", 2);
        EXPECT_EQ(word(out, "status"), "completed") << json::serialize(out);
        EXPECT_EQ(out.at("endOfData"), true);
        EXPECT_EQ(array_at(out, "rows").size(), 3u);
        // These faults are not set for one request only and would last into the next form, so they
        // are cleared after each round.
        ASSERT_TRUE(h->sim->clear_faults());
    }
}

TEST(RunStatement, ServerWarningsComeWithTextAndIdWithinTheMessageBudget) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    ASSERT_EQ(h->run("CREATE TABLE QGPL.WARN (ID INTEGER)", 2).at("status"), "completed");
    // The value is the length of the warning's text: 1,500 fits the budget, so the text must come
    // back whole and the list uncut. The fault lasts until it is cleared.
    h->fault("sql-warning", "execute", 1'500);
    const json::object out = h->run("INSERT INTO QGPL.WARN VALUES (1)", 2);
    EXPECT_EQ(word(out, "status"), "completed") << json::serialize(out).substr(0, 600);
    const auto& messages = array_at(out, "messages");
    ASSERT_EQ(messages.size(), 1u) << json::serialize(messages).substr(0, 600);
    const auto& first = messages.front().as_object();
    EXPECT_EQ(word(first, "messageId"), "SQL0445");
    EXPECT_EQ(first.at("sqlcode"), 445);
    EXPECT_EQ(word(first, "sqlstate"), "01004");
    EXPECT_EQ(word(first, "text").size(), 1'500u);
    EXPECT_EQ(out.at("messagesTruncated"), false);
    ASSERT_TRUE(h->sim->clear_faults());
    // Several warnings of one statement past the 8,192-byte budget: the list
    // stops within it and says it was cut.
    for (const char* point : {"prepare", "open", "fetch"}) h->fault("sql-warning", point, 2'040);
    // Three result sets make enough requests to overflow the list: one prepare, three opens and at
    // least three fetches, each with a warning of 2,040 characters. Five such texts already make
    // 10,200, more than the 8,192 allowed.
    const json::object cut = h->run("CALL HOSTSIM.RESULT_SETS(3)", 3);
    const auto& kept = array_at(cut, "messages");
    // Reaching the budget drops what no longer fits but keeps the warnings taken before.
    EXPECT_FALSE(kept.empty()) << json::serialize(cut).substr(0, 600);
    // The budget is measured on the list as compact JSON, so keys, quotes and brackets count along
    // with the texts.
    EXPECT_LE(session::run::compact_json_size(kept), session::run::kServerMessageBudget);
    EXPECT_EQ(cut.at("messagesTruncated"), true) << json::serialize(cut).substr(0, 3000);
    ASSERT_TRUE(h->sim->clear_faults());
    // A text longer than a message text can be is not taken; the list says so.
    h->fault("sql-warning", "execute", 3'000);
    const json::object long_text = h->run("INSERT INTO QGPL.WARN VALUES (2)", 2);
    EXPECT_EQ(long_text.at("messagesTruncated"), true);
    // A warning that is still listed has null for its text, not a shortened one.
    for (const auto& m : array_at(long_text, "messages")) EXPECT_TRUE(m.at("text").is_null());
}

TEST(RunStatement, TheLargestAffectedRowCountIsWrittenExactly) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    ASSERT_EQ(h->run("CREATE TABLE QGPL.HUGE (ID INTEGER)", 2).at("status"), "completed");
    // SQLERRD(3) is a signed 32-bit field.
    h->fault("sql-affected-rows", "execute", 2'147'483'647);
    const json::object out = h->run("INSERT INTO QGPL.HUGE VALUES (1)", 2);
    EXPECT_EQ(word(out, "status"), "completed") << json::serialize(out);
    // The count stands twice in the outcome: as text at the top level and as a number under
    // `execution`. Both must hold 2^31 - 1 without rounding or a change of sign.
    EXPECT_EQ(word(out, "affectedRows"), "2147483647");
    EXPECT_EQ(out.at("execution").as_object().at("affectedRows"), 2'147'483'647);
}

// A session at functional level 4 still opens and gets its environment, since the harness is
// built. It is the statement that is refused, before its prepare, because it could not be
// cancelled once it runs.
TEST(RunStatement, FunctionalLevelBelowFiveRefusesCancellationBeforeSending) {
    hostsim::testing::Options options;
    options.extra["databaseServer"] = json::object{{"functionalLevel", 4}};
    auto h = Harness::make(0, options);
    ASSERT_TRUE(h);
    const json::object out = h->run("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2);
    EXPECT_EQ(word(out, "status"), "failed");
    EXPECT_EQ(word(out, "code"), "cancellationSetupFailed");
    EXPECT_EQ(word(out, "outcome"), "notSent");
    EXPECT_EQ(word(out.at("error").as_object(), "category"), "Unsupported");
    EXPECT_EQ(h->count("prepare"), 0);
}

// A slow statement cancelled by the editor: at most one queryActive event,
// one cancel request to the host, the outcome cancelled, the session usable.
TEST(RunStatement, CancelOfASlowStatementSendsOneCancel) {
    // `h` is declared before the future and so outlives it. The future of `std::async` waits in
    // its destructor, so the thread is done with the harness before the harness goes, even when an
    // ASSERT leaves the test early.
    auto h = Harness::make();
    ASSERT_TRUE(h);
    // The COUNT(*) needs the whole recursion of 2,000,000,000 steps before it has its one row,
    // which keeps the host at work in the open long enough for the cancel to arrive.
    constexpr std::string_view kSlow =
        "WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R WHERE N < 2000000000) "
        "SELECT COUNT(*) FROM R";
    auto running = std::async(std::launch::async, [&] { return h->run(std::string(kSlow), 2); });
    // The cancel comes once the cursor's open runs on the host: first the
    // open reached the host, then its job runs a request (the open; the
    // client sends nothing else meanwhile, and a cancel before the host
    // starts the open's work would be forgotten when it starts).
    bool opened = false;
    // Polls for up to 60,000 waits of 1 ms, a minute or somewhat more, so that a run that does not
    // get this far fails the test at the ASSERT below.
    for (int i = 0; i < 60'000 && !opened; ++i) {
        opened = h->count("open") + h->count("open-describe-fetch") > 0;
        if (!opened) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(opened);
    bool in_request = false;
    for (int i = 0; i < 60'000 && !in_request; ++i) {
        // Asked over host-sim's control channel, not over the database session, which is busy with
        // the open.
        auto jobs = h->sim->control(json::object{{"databaseJobsInRequest", true}});
        ASSERT_TRUE(jobs) << jobs.error();
        in_request = !jobs->at("jobs").as_array().empty();
        if (!in_request) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(in_request);
    // The run id and the 1 are those the harness claimed the slot with; the cancel is addressed to
    // that claim.
    EXPECT_EQ(execution::cancel_run(*h->state.slot, kRunId, 1).at("ok"), true);
    // A plain `get` would block for as long as the statement runs, so the wait is bounded first.
    if (running.wait_for(60s) != std::future_status::ready) {
        // Not cancelled: say what the host saw, and end the statement's
        // connections so that the run returns.
        auto jobs = h->sim->control(json::object{{"databaseJobsInRequest", true}});
        ADD_FAILURE() << "the cancelled statement still runs; requests " << json::serialize(h->counts())
                      << " jobs in request " << (jobs ? json::serialize(*jobs) : jobs.error());
        (void)h->sim->control(json::object{{"killConnections", true}});
    }
    const json::object out = running.get();
    EXPECT_EQ(word(out, "status"), "cancelled") << json::serialize(out);
    const auto& cancellation = array_at(out, "cancellation");
    ASSERT_FALSE(cancellation.empty());
    EXPECT_EQ(word(cancellation.front().as_object(), "main"), "interrupted");
    EXPECT_EQ(h->count("cancel"), 1);
    // The events are read once the run has returned, so the queue holds all that it sent.
    const auto events = h->drain_events();
    int active = 0;
    for (const auto& e : events) {
        if (word(e, "event") != "queryActive") continue;
        ++active;
        EXPECT_EQ(word(e, "phase"), "open");
        EXPECT_EQ(word(e, "runId"), kRunId);
    }
    // One event at most: none when the cancel came before the wait's first wake-up.
    EXPECT_LE(active, 1);
    ASSERT_TRUE(h->state.database);
    EXPECT_FALSE(h->state.failed);
    // The cancelled claim has to be given up before another statement can run on the slot. The new
    // claim uses the same run id.
    h->new_run();
    const json::object next = h->run("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2);
    EXPECT_EQ(word(next, "status"), "completed") << json::serialize(next);
}

// A connection lost while rows are read: the outcome is unknown, the session
// retired, and the fetch was sent once.
TEST(RunStatement, AConnectionLostMidFetchRetiresTheSession) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    // The fault is set for one fetch, so what keeps later requests away is the retired session and
    // not a second cut.
    h->fault("close", "fetch", std::nullopt, true);
    const json::object out = h->run("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2);
    EXPECT_EQ(word(out, "status"), "failed") << json::serialize(out);
    EXPECT_TRUE(h->state.failed);
    // A second fetch would mean that the read was sent again after the loss, when nobody can tell
    // how far the host had got.
    EXPECT_LE(h->count("fetch"), 1);
    const auto prepares = h->count("prepare");
    // Nothing more reaches the host for this session.
    if (h->state.database) {
        // The loss may leave the database object in place or not. If it is there, a further
        // statement must fail by itself, and in both cases the prepare count below stays as it
        // was.
        const json::object after = h->run("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2);
        EXPECT_EQ(word(after, "status"), "failed");
    }
    EXPECT_EQ(h->count("prepare"), prepares);
}

// Checks a COMMIT without manual mode first, then follows a unit of work in manual mode through an
// accepted commit, a refused one and the rollback that clears it.
TEST(RunStatement, TransactionStatementsEndTheUnitOfWorkInManualModeOnly) {
    {
        // The block ends this session and its host-sim before the second harness starts its own.
        auto normal = Harness::make();
        ASSERT_TRUE(normal);
        const json::object out = normal->run("commit", 2);
        EXPECT_EQ(out.at("ok"), false);
        EXPECT_EQ(word(out, "code"), "manualModeRequired");
        EXPECT_EQ(word(out, "status"), "failed");
        EXPECT_EQ(word(out, "kind"), "transaction");
        EXPECT_EQ(out.at("error"), (json::object{{"code", "manualModeRequired"}, {"category", nullptr}}));
        EXPECT_EQ(out.at("endOfData"), true);
        EXPECT_EQ(normal->count("commit"), 0);
    }
    // A commitment other than 0 makes the harness open the session in manual mode, which is what
    // lets COMMIT and ROLLBACK through.
    auto h = Harness::make(1);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->run("CREATE TABLE QGPL.UOW (ID INTEGER)", 2).at("status"), "completed");
    ASSERT_EQ(h->run("INSERT INTO QGPL.UOW VALUES (1)", 2).at("status"), "completed");
    // WORK and the closing semicolon belong to the forms that must be recognised, as do the
    // lower-case `commit` and the ROLLBACK behind a comment line further down.
    const json::object committed = h->run("COMMIT WORK;", 2);
    EXPECT_EQ(committed.at("ok"), true) << json::serialize(committed);
    EXPECT_EQ(word(committed, "status"), "completed");
    EXPECT_EQ(word(committed, "outcome"), "serverAcknowledged");
    EXPECT_TRUE(committed.at("context").is_object());
    // An ordinary statement leaves the session without a context; the commit puts one back and
    // also hands it to the editor in its outcome.
    EXPECT_TRUE(h->state.context);

    // A COMMIT the server refuses leaves the unit of work needing a rollback:
    // other statements are refused unsent, the ROLLBACK goes through.
    ASSERT_EQ(h->run("INSERT INTO QGPL.UOW VALUES (2)", 2).at("status"), "completed");
    // One commit is refused, the next one sent. The row with ID 2 is still uncommitted at that
    // point.
    h->fault("sql-refuse", "commit", 5, true);
    const json::object rejected = h->run("commit", 2);
    EXPECT_EQ(rejected.at("ok"), false) << json::serialize(rejected);
    EXPECT_EQ(word(rejected, "outcome"), "serverRejected");
    EXPECT_EQ(rejected.at("error"), (json::object{{"category", "Data"}}));
    EXPECT_EQ(word(rejected.at("transaction").as_object(), "state"), "needsRollback");
    EXPECT_TRUE(rejected.at("diagnostic").is_object()) << json::serialize(rejected);
    const auto prepares = h->count("prepare");
    const json::object refused = h->run("SELECT ID FROM QGPL.UOW", 2);
    EXPECT_EQ(word(refused, "code"), "transactionNeedsRollback");
    EXPECT_EQ(word(refused, "outcome"), "notSent");
    EXPECT_EQ(h->count("prepare"), prepares);
    // A further COMMIT is turned down with a code of its own, different from that of other
    // statements, and it is not sent, as the commit count below shows.
    const json::object refused_commit = h->run("COMMIT", 2);
    EXPECT_EQ(word(refused_commit, "code"), "transactionRejected");
    EXPECT_EQ(word(refused_commit, "category"), "Conflict");
    const json::object rolled = h->run("-- undo\nROLLBACK", 2);
    EXPECT_EQ(rolled.at("ok"), true) << json::serialize(rolled);
    // The two commits are the accepted `COMMIT WORK;` and the one the host refused. The third
    // attempt did not reach the host.
    EXPECT_EQ(h->count("commit"), 2);
    EXPECT_EQ(h->count("rollback"), 1);
    const json::object rows = h->run("SELECT ID FROM QGPL.UOW", 2);
    // The row with ID 1 was committed and stays; the row with ID 2 went with the rollback.
    EXPECT_EQ(array_at(rows, "rows").size(), 1u) << json::serialize(rows);
}

TEST(RunStatement, CallsRunWithTheirResultSetsFromVersionThree) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    // The same CALL is refused in version 2 and runs in version 3, so the version alone decides.
    const json::object deferred = h->run("CALL HOSTSIM.RESULT_SETS(2)", 2);
    EXPECT_EQ(word(deferred, "status"), "failed");
    EXPECT_EQ(word(deferred.at("error").as_object(), "deferredExecutionFamily"), "call");

    const json::object out = h->run("CALL HOSTSIM.RESULT_SETS(2)", 3);
    EXPECT_EQ(word(out, "status"), "completed") << json::serialize(out);
    const auto& sets = array_at(out, "resultSets");
    ASSERT_EQ(sets.size(), 2u);
    // Set number n holds n rows, so the row counts 1 and 2 also show that the sets come in their
    // order.
    EXPECT_EQ(array_at(sets[0].as_object(), "rows").size(), 1u);
    EXPECT_EQ(array_at(sets[1].as_object(), "rows").size(), 2u);
    EXPECT_EQ(word(out.at("cleanup").as_object(), "statementRelease"), "acknowledged");
    EXPECT_FALSE(h->state.failed) << json::serialize(out);
    ASSERT_TRUE(h->state.database);
    EXPECT_FALSE(h->state.database->retired);

    // An announced count the procedure does not keep is not trusted.
    h->fault("sql-result-sets", "execute", 3, true);
    const json::object more = h->run("CALL HOSTSIM.RESULT_SETS(2)", 3);
    EXPECT_EQ(word(more, "status"), "failed") << json::serialize(more).substr(0, 1500);
    EXPECT_EQ(word(more, "code"), "callResultMetadataUnverified") << json::serialize(more).substr(0, 3000);

    // In version 3 a CALL with open markers ends with this code. The next test runs the same CALL
    // in version 5, where the editor is asked instead.
    const json::object inputs = h->run("CALL HOSTSIM.ECHO(?, ?, ?)", 3);
    EXPECT_EQ(word(inputs, "code"), "parametersRequired") << json::serialize(inputs).substr(0, 1500);
}

// The editor is asked for a CALL's inputs; bad values are asked again, up to
// the third attempt.
TEST(RunStatement, CallParametersAreEnteredByTheEditor) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    // The run waits inside the parameter entry until it is answered, so it needs a thread of its
    // own while this one plays the editor.
    auto running = std::async(std::launch::async, [&] { return h->run("CALL HOSTSIM.ECHO(?, ?, ?)", 5); });
    // Takes events off the queue until a challenge comes and drops the others. After 30,000 waits
    // of 1 ms it gives up with nothing, which the ASSERT after each call reports.
    const auto next_challenge = [&]() -> std::optional<json::object> {
        for (int i = 0; i < 30'000; ++i) {
            if (auto e = h->events->try_recv(); e && word(e->as_object(), "event") == "parametersRequired")
                return e->as_object();
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    };
    auto first = next_challenge();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at("attempt"), 1);
    EXPECT_TRUE(first->at("validationError").is_null());
    // Two of the three markers take input, the first and the third, and the answers below use
    // those ordinals.
    EXPECT_EQ(array_at(*first, "parameters").size(), 2u);
    const std::string first_id = word(*first, "challengeId");
    EXPECT_EQ(first_id.size(), 32u);
    // A value that does not read is asked again.
    auto answer = execution::accept_parameters(*h->state.slot, kRunId, 1, first_id, 0,
                                               {{1, R"({"type":"int32","value":"x"})"}, {3, R"({"type":"text","value":"hi"})"}});
    // `ok` means that the answer was accepted for this challenge, not that its values are valid:
    // "x" is no int32, and that comes to light with the next challenge.
    EXPECT_EQ(answer.at("ok"), true) << json::serialize(answer);
    auto second = next_challenge();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at("attempt"), 2);
    EXPECT_EQ(word(*second, "validationError"), "invalidParameters");
    // Each attempt has an id of its own, and an answer has to name the challenge it is meant for.
    EXPECT_NE(word(*second, "challengeId"), first_id);
    // An input left out is asked again too; the third answer is taken. The
    // editor's time to answer (on the test's clock) counts in every attempt.
    h->clock.advance(2s);
    answer = execution::accept_parameters(*h->state.slot, kRunId, 1, word(*second, "challengeId"), 0,
                                          {{1, R"({"type":"int32","value":21})"}});
    EXPECT_EQ(answer.at("ok"), true) << json::serialize(answer);
    auto third = next_challenge();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->at("attempt"), 3);
    EXPECT_EQ(word(*third, "validationError"), "invalidParameters");
    // The deadline is shared by all attempts and does not start again: 120,000 ms less the 2,000
    // ms passed on the test's clock.
    EXPECT_EQ(third->at("remainingMs"), 118'000);
    h->clock.advance(3s);
    answer = execution::accept_parameters(*h->state.slot, kRunId, 1, word(*third, "challengeId"), 0,
                                          {{1, R"({"type":"int32","value":21})"}, {3, R"({"type":"text","value":"hi"})"}});
    EXPECT_EQ(answer.at("ok"), true) << json::serialize(answer);
    const json::object out = running.get();
    EXPECT_EQ(word(out, "status"), "completed") << json::serialize(out);
    // The 2 s before the second answer and the 3 s before the third add up to 5,000 ms.
    EXPECT_EQ(out.at("parameterEntryMs"), 5'000);
    EXPECT_EQ(out.at("executionStarted"), true);
    const auto& outputs = array_at(out.at("call").as_object(), "outputParameters");
    ASSERT_EQ(outputs.size(), 2u) << json::serialize(out);
    // ECHO gives back twice its number, 21 becoming 42, so the value of the third answer is the
    // one that was bound.
    EXPECT_EQ(json::serialize(outputs[0].at("value")), R"({"type":"int32","value":42})");
    // Three attempts at the inputs still lead to a single execute, since the refused answers ended
    // before anything was run.
    EXPECT_EQ(h->count("execute"), 1);
}

}  // namespace
}  // namespace devoro::editor::run_test
