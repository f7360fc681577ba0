// Whole run requests against host-sim as its own process: the statements of
// the selection run in turn, the answer lists what each did, the context is
// confirmed or rebuilt, and a run that cannot know its outcome retires the
// session without sending anything again.

#include "DEVORO/editor/tests/run_host/harness.hpp"

#include "DEVORO/editor/src/editor/session/run/checks.hpp"
#include "DEVORO/editor/src/editor/session/run/outcome.hpp"

#include <algorithm>

namespace devoro::editor::run_test {
namespace {

using namespace std::chrono_literals;

TEST(RunRequest, TheSelectedStatementsRunInTurnAndTheContextIsRebuilt) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    const std::string document =
        "CREATE TABLE QGPL.R1 (ID INTEGER);\n"
        "INSERT INTO QGPL.R1 VALUES (1), (2);\n"
        "SELECT ID FROM QGPL.R1 ORDER BY ID;\n"
        "SELECT IBMREQD FROM SYSIBM.SYSDUMMY1;\n";
    const std::string revision_before = h->state.context->contextRevision;
    std::vector<json::object> events;
    const json::object answer =
        h->run_request(h->snapshot(document, 2, std::pair{PositionDto{0, 0}, PositionDto{2, 35}}), &events);
    EXPECT_EQ(answer.at("ok"), true) << json::serialize(answer).substr(0, 2000);
    EXPECT_EQ(word(answer, "status"), "completed");
    const auto& results = answer.at("results").as_array();
    const auto& native = answer.at("native").as_array();
    ASSERT_EQ(results.size(), 3u);
    ASSERT_EQ(native.size(), 3u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(native[i].at("index"), i);
        EXPECT_EQ(word(results[i].as_object(), "status"), "completed");
        EXPECT_EQ(results[i].at("range").at("start").at("line"), i);
        // The cancellation reports stay in the native list only.
        EXPECT_FALSE(results[i].as_object().contains("cancellation"));
    }
    EXPECT_EQ(results[2].at("rows").as_array().size(), 2u);
    EXPECT_EQ(word(answer, "transactionState"), "noCommitment");
    EXPECT_EQ(answer.at("rowLimit"), 100);
    // The statements moved the environment on; the run derived a new context.
    ASSERT_TRUE(answer.at("context").is_object());
    ASSERT_TRUE(h->state.context);
    EXPECT_EQ(answer.at("context").at("contextRevision").as_string(), h->state.context->contextRevision);
    EXPECT_NE(h->state.context->contextRevision, revision_before);
    EXPECT_TRUE(answer.at("contextError").is_null());
    ASSERT_TRUE(answer.at("nextSelection").is_object()) << json::serialize(answer.at("nextSelection"));
    EXPECT_EQ(answer.at("nextSelection").at("start").at("line"), 3);
    // One statementStarted event per statement, in order.
    std::vector<std::string> started;
    for (const auto& e : events)
        if (word(e, "event") == "statementStarted") started.push_back(std::to_string(e.at("index").as_uint64()));
    EXPECT_EQ(started, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(RunRequest, RefusalsBeforeAnyStatementSendNothing) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    const std::string one = "SELECT IBMREQD FROM SYSIBM.SYSDUMMY1";
    std::string seventeen;
    for (int i = 0; i < 17; ++i) seventeen += one + ";\n";
    const std::string stale = [&] {
        auto text = h->snapshot(one, 2, std::nullopt);
        const auto at = text.find(h->state.context->contextRevision);
        return text.replace(at, h->state.context->contextRevision.size(), h->state.context->contextRevision + "x");
    }();
    struct Case {
        std::string name;
        std::string snapshot;
        std::string code;
        bool stamped;
    };
    const Case cases[] = {
        {"version 0 read as 1", h->snapshot(one, 0, std::nullopt), "unsupportedVersion", false},
        {"version 6 read as 1", h->snapshot(one, 6, std::nullopt), "unsupportedVersion", false},
        {"no version", R"({"stamp":{},"text":"x","selection":null})", "invalidRequest", false},
        {"not an object", "[1]", "invalidRequest", false},
        {"over 1 MiB", std::string(1'048'577, ' '), "requestLimit", false},
        {"another context", stale, "contextChanged", true},
        {"17 statements", h->snapshot(seventeen, 2, std::pair{PositionDto{0, 0}, PositionDto{17, 0}}),
         "statementLimit", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json::object answer = h->run_request(c.snapshot);
        EXPECT_EQ(answer.at("ok"), false);
        EXPECT_EQ(word(answer, "code"), c.code) << json::serialize(answer);
        EXPECT_EQ(answer.contains("stamp"), c.stamped);
        EXPECT_TRUE(answer.at("results").as_array().empty());
    }
    EXPECT_EQ(h->count("prepare"), 0);
    // Nothing at the cursor: an empty run that reports the context.
    const json::object empty = h->run_request(h->snapshot("-- nothing\n", 2, std::nullopt));
    EXPECT_EQ(empty.at("ok"), true) << json::serialize(empty);
    EXPECT_EQ(word(empty, "status"), "empty");
    EXPECT_TRUE(empty.at("context").is_object());
}

TEST(RunRequest, AFailedStatementEndsTheRun) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    const std::string document =
        "SELECT IBMREQD FROM SYSIBM.SYSDUMMY1;\nSELECT X FROM QGPL.NOSUCH;\nSELECT IBMREQD FROM SYSIBM.SYSDUMMY1;\n";
    const json::object answer =
        h->run_request(h->snapshot(document, 2, std::pair{PositionDto{0, 0}, PositionDto{2, 37}}));
    EXPECT_EQ(answer.at("ok"), false);
    EXPECT_EQ(word(answer, "status"), "failed") << json::serialize(answer).substr(0, 2000);
    const auto& results = answer.at("results").as_array();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(word(results[1].as_object(), "stage"), "prepare");
    EXPECT_TRUE(answer.at("nextSelection").is_null());
    // The session and its context stand for the next run.
    EXPECT_TRUE(answer.at("context").is_object());
    EXPECT_FALSE(h->state.failed);
}

// A reply the host never sends: the run waits out the operation's deadline,
// reports the outcome unknown, retires the session, and answers every later
// run "unavailable" without sending anything.
TEST(RunRequest, AReplyNeverSentRetiresTheSession) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    ASSERT_EQ(h->run_request(h->snapshot("CREATE TABLE QGPL.HANG (ID INTEGER)", 2, std::nullopt)).at("status"),
              "completed");
    h->new_run();
    const auto executes = h->count("execute");
    h->fault("hang", "execute", std::nullopt, true);
    const json::object answer =
        h->run_request(h->snapshot("INSERT INTO QGPL.HANG VALUES (1)", 2, std::nullopt));
    EXPECT_EQ(answer.at("ok"), false);
    EXPECT_EQ(word(answer, "status"), "failed") << json::serialize(answer).substr(0, 2000);
    const auto& results = answer.at("results").as_array();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(word(results[0].as_object(), "outcome"), "unknown");
    EXPECT_TRUE(h->state.failed);
    EXPECT_TRUE(answer.at("context").is_null());
    EXPECT_EQ(h->count("execute"), executes + 1);
    const auto prepares = h->count("prepare");
    h->new_run();
    const json::object later = h->run_request(h->snapshot("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2, std::nullopt));
    EXPECT_EQ(answer.at("ok"), false);
    const std::string code = word(later, "code");
    EXPECT_TRUE(code == "unavailable" || code == "contextChanged") << json::serialize(later);
    EXPECT_EQ(h->count("prepare"), prepares);
    EXPECT_EQ(h->count("execute"), executes + 1);
}


// A reply that comes after the run's deadline: the run gives up at the
// deadline on its clock, reports the outcome unknown and retires the session;
// the late reply changes nothing and nothing is sent again.
TEST(RunRequest, AReplyAfterTheDeadlineRetiresTheSession) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    ASSERT_EQ(h->run_request(h->snapshot("CREATE TABLE QGPL.LATE (ID INTEGER)", 2, std::nullopt)).at("status"),
              "completed");
    h->new_run();
    const auto executes = h->count("execute");
    h->fault("sql-delay", "execute", 1'500, true);
    const std::string snapshot = h->snapshot("INSERT INTO QGPL.LATE VALUES (1)", 2, std::nullopt);
    auto running = std::async(std::launch::async, [&] {
        return zezuz::testing::run(session::run::run_statement(snapshot, h->state));
    });
    // The pause before the statement passes; once the host has the request
    // (its reply held back), the clock goes past every deadline.
    bool paused = false, late = false;
    for (int i = 0; i < 60'000 && running.wait_for(1ms) != std::future_status::ready; ++i) {
        while (auto e = h->events->try_recv())
            if (word(e->as_object(), "event") == "statementStarted") paused = true;
        if (paused && h->clock.sleepers() > 0) {
            h->clock.advance(200ms);
            paused = false;
            continue;
        }
        if (!late && h->count("execute") == executes + 1 && h->clock.sleepers() > 0) {
            h->clock.advance(std::chrono::hours(1));
            late = true;
        }
    }
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    const json::object answer = running.get();
    EXPECT_TRUE(late);
    EXPECT_EQ(word(answer, "status"), "failed") << json::serialize(answer).substr(0, 2000);
    const auto& results = answer.at("results").as_array();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(word(results[0].as_object(), "outcome"), "unknown") << json::serialize(results[0]).substr(0, 1000);
    EXPECT_TRUE(h->state.failed);
    EXPECT_TRUE(answer.at("context").is_null());
    // Later runs are refused unsent, before and after the late reply came.
    const auto prepares = h->count("prepare");
    for (int round = 0; round < 2; ++round) {
        h->new_run();
        const json::object later =
            h->run_request(h->snapshot("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2, std::nullopt));
        EXPECT_EQ(later.at("ok"), false);
        const std::string code = word(later, "code");
        EXPECT_TRUE(code == "unavailable" || code == "contextChanged") << json::serialize(later);
        if (round == 0) std::this_thread::sleep_for(1'600ms);  // the held reply goes out meanwhile
    }
    EXPECT_EQ(h->count("prepare"), prepares);
    EXPECT_EQ(h->count("execute"), executes + 1);
}

// The sizes the run budgets with, against a writer of its own: members
// sorted by their bytes, compact, strings as the JSON writer escapes them.
void write_sorted(const json::value& v, std::string& out) {
    switch (v.kind()) {
        case json::kind::object: {
            std::vector<std::pair<std::string_view, const json::value*>> members;
            for (const auto& m : v.get_object()) members.emplace_back(m.key(), &m.value());
            std::ranges::sort(members, {}, &std::pair<std::string_view, const json::value*>::first);
            out += '{';
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i) out += ',';
                out += json::serialize(json::string(members[i].first));
                out += ':';
                write_sorted(*members[i].second, out);
            }
            out += '}';
            return;
        }
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                write_sorted(e, out);
            }
            out += ']';
            return;
        }
        default:
            out += json::serialize(v);
    }
}

// Sixteen mixed statements of a manual-mode session in one run, the last a
// COMMIT typed as text: every one answered within the run's budgets, and the
// answer's size as the run measured it.
TEST(RunRequest, SixteenMixedStatementsRunWithinTheirBudgets) {
    auto h = Harness::make(1);
    ASSERT_TRUE(h);
    std::string rows = "(1, 'a')";
    for (int i = 2; i <= 150; ++i) rows += ", (" + std::to_string(i) + ", 'r" + std::to_string(i) + "')";
    const std::vector<std::string> statements = {
        "CREATE TABLE QGPL.MIX (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))",
        "INSERT INTO QGPL.MIX VALUES " + rows,
        "SELECT ID, NAME FROM QGPL.MIX ORDER BY ID",
        "UPDATE QGPL.MIX SET NAME = 'u' WHERE ID <= 10",
        "SELECT COUNT(*) FROM QGPL.MIX WHERE NAME = 'u'",
        "DELETE FROM QGPL.MIX WHERE ID > 140",
        "SELECT IBMREQD FROM SYSIBM.SYSDUMMY1",
        "SELECT NAME FROM QGPL.MIX WHERE ID = 1",
        "CALL HOSTSIM.RESULT_SETS(2)",
        "INSERT INTO QGPL.MIX VALUES (200, 'x')",
        "SELECT MAX(ID) FROM QGPL.MIX",
        "CREATE TABLE QGPL.MIX2 (K INTEGER)",
        "INSERT INTO QGPL.MIX2 SELECT ID FROM QGPL.MIX WHERE ID < 5",
        "SELECT K FROM QGPL.MIX2 ORDER BY K",
        "DELETE FROM QGPL.MIX2",
        "COMMIT",
    };
    std::string document;
    for (const auto& s : statements) document += s + ";\n";
    std::vector<json::object> events;
    const json::object answer = h->run_request(
        h->snapshot(document, 3, std::pair{PositionDto{0, 0}, PositionDto{16, 0}}), &events);
    EXPECT_EQ(word(answer, "status"), "limited") << json::serialize(answer).substr(0, 3000);
    EXPECT_EQ(answer.at("ok"), true);
    const auto& results = answer.at("results").as_array();
    ASSERT_EQ(results.size(), 16u);
    // The first SELECT stops at its 100 rows and the run goes on.
    EXPECT_EQ(word(results[2].as_object(), "limitReached"), "rows");
    EXPECT_EQ(results[2].at("rows").as_array().size(), 100u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (i == 2) continue;
        EXPECT_EQ(word(results[i].as_object(), "status"), "completed")
            << i << " " << json::serialize(results[i]).substr(0, 600);
    }
    EXPECT_EQ(word(results[8].as_object(), "kind"), "call");
    EXPECT_EQ(word(results[15].as_object(), "kind"), "transaction");
    EXPECT_EQ(word(results[15].as_object(), "outcome"), "serverAcknowledged");
    std::size_t started = 0;
    for (const auto& e : events) started += word(e, "event") == "statementStarted" ? 1 : 0;
    EXPECT_EQ(started, 16u);
    // What the run measured before each statement, measured again apart.
    const json::object lists{{"native", answer.at("native")}, {"results", answer.at("results")}};
    std::string independent;
    write_sorted(lists, independent);
    EXPECT_EQ(session::run::compact_json_size(lists), independent.size());
    std::string whole;
    write_sorted(answer, whole);
    EXPECT_LE(whole.size(), session::run::kResponseAllowance);
}


// A statement is run only while what the run has written so far ({native,
// results} as compact JSON) takes at most 417,792 bytes. A query may take half
// of what is left of the answer, so four queries write the lists up to the
// edge, the last row of the fourth sized so that they come to exactly 417,792
// bytes, and to one byte more; the fifth statement runs only in the first case.
TEST(RunRequest, TheNextStatementRunsUpToTheEdgeOfTheWrittenResults) {
    constexpr std::uint64_t kEdge = session::run::kResponseAllowance - session::run::kResponseReserve -
                                    session::run::kMinStatementBudget;
    static_assert(kEdge == 417'792);
    auto h = Harness::make();
    ASSERT_TRUE(h);
    // 99 rows (within the run's 100, so the query ends with its data) that
    // fill their column, so one page holds them all.
    ASSERT_EQ(word(h->run("CREATE TABLE QGPL.EDGE (ID INTEGER, T VARCHAR(4300))", 2), "status"), "completed");
    for (int id = 1; id <= 98; ++id) {
        const json::object inserted = h->run(
            "INSERT INTO QGPL.EDGE VALUES (" + std::to_string(id) + ", '" + std::string(4'200, 'x') + "')", 2);
        ASSERT_EQ(word(inserted, "status"), "completed") << json::serialize(inserted).substr(0, 1500);
    }
    ASSERT_EQ(word(h->run("INSERT INTO QGPL.EDGE VALUES (99, 'y')", 2), "status"), "completed");
    // Each query stays a worst-case row short of the half it may take.
    const std::string document =
        "SELECT T FROM QGPL.EDGE WHERE ID <= 52 ORDER BY ID;\n"
        "SELECT T FROM QGPL.EDGE WHERE ID BETWEEN 53 AND 79 ORDER BY ID;\n"
        "SELECT T FROM QGPL.EDGE WHERE ID BETWEEN 80 AND 93 ORDER BY ID;\n"
        "SELECT T FROM QGPL.EDGE WHERE ID >= 96 ORDER BY ID;\n"
        "SELECT IBMREQD FROM SYSIBM.SYSDUMMY1;\n";

    // Runs the five statements with the last row `length` bytes long; the
    // size of the lists after the fourth statement.
    const auto attempt = [&](std::int64_t length) -> std::uint64_t {
        h->new_run();
        const json::object updated = h->run(
            "UPDATE QGPL.EDGE SET T = '" + std::string(static_cast<std::size_t>(length), 'y') + "' WHERE ID = 99", 2);
        EXPECT_EQ(word(updated, "status"), "completed") << json::serialize(updated).substr(0, 1500);
        // The statements run apart moved the environment on; the run names
        // the context as the editor would after them.
        if (!session::run::context_is_current(h->state)) {
            EXPECT_TRUE(zezuz::testing::run(session::run::rebuild_context(h->state)));
        }
        h->new_run();
        (void)h->drain_events();  // the statements run apart queued theirs
        const json::object answer =
            h->run_request_paced(h->snapshot(document, 2, std::pair{PositionDto{0, 0}, PositionDto{5, 0}}));
        const auto* results_value = answer.if_contains("results");
        const auto* native_value = answer.if_contains("native");
        if (!results_value || !native_value || results_value->as_array().empty()) {
            ADD_FAILURE() << json::serialize(answer).substr(0, 1500);
            return 0;
        }
        const auto& results = results_value->as_array();
        const auto& native = native_value->as_array();
        if (results.size() < 4 || native.size() < 4) {
            std::string seen;
            for (const auto& r : results)
                seen += word(r.as_object(), "status") + "/" + word(r.as_object(), "limitReached") + "/" +
                        std::to_string(r.as_object().contains("rows") ? r.at("rows").as_array().size() : 0) + " ";
            ADD_FAILURE() << word(answer, "status") << ": " << seen;
            return 0;
        }
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(word(results[i].as_object(), "status"), "completed")
                << i << " " << json::serialize(results[i]).substr(0, 400);
        const json::object four{{"native", json::array(native.begin(), native.begin() + 4)},
                                {"results", json::array(results.begin(), results.begin() + 4)}};
        std::string independent;
        write_sorted(four, independent);
        const std::uint64_t size = independent.size();
        // Whatever size came out, the fifth statement ran exactly when the
        // first four left the lists within the edge.
        EXPECT_EQ(results.size(), size <= kEdge ? 5u : 4u) << size;
        EXPECT_EQ(word(answer, "status"), size <= kEdge ? "completed" : "limited") << size;
        return size;
    };
    // The sizes move one for one with the row's length; a host that took
    // long enough for the run to see it may move them a little, so the
    // length is set again from what was measured.
    for (const std::uint64_t target : {kEdge, kEdge + 1}) {
        SCOPED_TRACE(target);
        std::int64_t length = 2'000;
        std::uint64_t size = 0;
        for (int tries = 0; tries < 6 && size != target; ++tries) {
            size = attempt(length);
            ASSERT_GT(size, 0u);
            length += static_cast<std::int64_t>(target) - static_cast<std::int64_t>(size);
            ASSERT_GT(length, 0);
            ASSERT_LE(length, 4'300);
        }
        EXPECT_EQ(size, target);
    }
}

}  // namespace
}  // namespace devoro::editor::run_test
