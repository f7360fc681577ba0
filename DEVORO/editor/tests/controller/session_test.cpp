// Editor sessions end to end against host-sim as its own process: the start
// checks, opening the database session with its start-up answer, refused
// opens, close and the final report, the idle time-out and a controller
// failure on an injected clock, and an editor that stops reading its output.

#include "DEVORO/editor/src/editor/controller/controller.hpp"
#include "DEVORO/editor/src/editor/editor_session.hpp"
#include "DEVORO/editor/src/editor/session/hover/hover.hpp"

#include "DEVORO/database/src/sql/query/query.hpp"
#include "DEVORO/database/tests/support/host_session.hpp"

#include "base/async/deadline.hpp"
#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <chrono>
#include <thread>

namespace devoro::editor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Runs whole editor sessions against a simulated host: a test usually calls start(), sends JSON
// request lines through submit_request and reads answers from the output queue. Admission leaves
// work in the shared state, the controller on the runtime takes it, talks to the host and queues
// the answer, and the final report is published apart from that queue. Two clocks are in play: the
// session normally runs on a ManualClock that moves when the test advances it, while the test's
// own waits are bounded by the steady clock. Catalog requests bypass the queue and are answered
// through a oneshot channel.
const SqlEditorRoute kRoute{"0A1B2C3D", "0123456789ABCDEF0123456789ABCDEF", "FEDCBA9876543210FEDCBA9876543210"};

std::string line(json::object request) { return json::serialize(request); }

// Leaves mode out unless manual is wanted; the session then opens with transaction mode normal.
json::object open_request(std::int32_t seq, bool manual = false) {
    json::object r{{"version", 1}, {"type", "open"}, {"seq", seq}};
    if (manual) r["mode"] = "manual";
    return r;
}
// For request types sent without members of their own. Admission refuses members that do not
// belong to a type, for example mode on a ping, so extras must not be added here for all of them.
json::object plain_request(std::string_view type, std::int32_t seq) {
    return {{"version", 1}, {"type", type}, {"seq", seq}};
}

class EditorSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim = sql::host_test::start_host();
        ASSERT_TRUE(sim);
    }
    void TearDown() override {
        // The handle goes first, while the runtime can still run what the session does when it is
        // let go; shutting the runtime down first would leave that work without an executor.
        handle.reset();
        runtime.shutdown();
    }

    SqlConnectionSettings settings() {
        // Points at the port of this test's own host and hands over the manual clock, so idle
        // periods and pauses inside the session pass when a test advances the clock and not by
        // themselves. A test that wants real time sets clock to null.
        return {.host = "127.0.0.1",
                .database_port = sim->port("database"),
                .target = {.server_name = "localhost"},
                .context = sql::testing::signed_on(),
                .clock = &clock};
    }

    // A failed ASSERT returns from this helper and not from the test, which would then go on with
    // an empty handle.
    void start(SqlConnectionSettings s, std::uint32_t idle_minutes = 60) {
        auto started = start_editor_session(runtime.executor(), std::move(s), kRoute, idle_minutes);
        ASSERT_TRUE(started) << started.error().display();
        handle.emplace(std::move(*started));
    }
    void start() { start(settings()); }

    SubmitResult submit(const json::object& request) { return submit_request(*handle->shared, line(request)); }

    // The next output item, or none when the queue ended (or nothing came for a long while).
    std::optional<json::object> next() {
        // The end of the queue and a time-out both come back as none. The limit runs on the steady
        // clock because the manual one stands still during the wait and would let a lost answer
        // hang the test.
        auto wait = next_output(*handle);
        auto got = runtime.block_on(base::async::timeout(base::async::steady_clock(), 60s, std::move(wait)));
        if (!got || !*got) return std::nullopt;
        return (*got)->as_object();
    }

    // Takes exactly one item and expects it to be the answer to seq, so a run event or a notice in
    // between counts as a failure. statement_request skips such items.
    json::object result_of(std::int32_t seq) {
        auto item = next();
        EXPECT_TRUE(item);
        if (!item) return {};
        EXPECT_EQ(item->at("seq").as_int64(), seq) << json::serialize(*item);
        return item->at("result").as_object();
    }

    // Blocks until the session has published its report and sets no time limit, so the session
    // must already be ending: after a close, a rejection, a time-out or a shutdown. On a live
    // session it would go on waiting.
    SqlEditorCleanupReport final() {
        auto wait = wait_final_report(handle->view);
        auto report = runtime.block_on(std::move(wait));
        EXPECT_TRUE(report) << report.error().display();
        return report ? *report : SqlEditorCleanupReport{};
    }

    // Uses a database session of its own, apart from the editor's. DEPT comes first because EMP
    // has a foreign key to it, and that key is what the relationships test looks for. A failed
    // ASSERT leaves only this helper, so callers check HasFatalFailure before going on.
    void create_tables() {
        auto ddl_session = sql::host_test::open_session(*sim, clock);
        ASSERT_TRUE(ddl_session);
        for (const char* ddl : {"CREATE TABLE APP.DEPT (DEPTNO CHAR(3) NOT NULL PRIMARY KEY, NAME VARCHAR(20))",
                                "CREATE TABLE APP.EMP (ID INTEGER NOT NULL PRIMARY KEY, DEPT CHAR(3) REFERENCES "
                                "APP.DEPT (DEPTNO) ON DELETE CASCADE, NAME VARCHAR(20))"}) {
            auto prepared = zezuz::testing::run(sql::query::prepare(*ddl_session, ddl, sql::SqlStatementClass::NonQuery,
                                                                    sql::query::SqlPrepareRoute::General,
                                                                    {.rows = 1, .bytes = 1'000'000, .lifetime = 60s}));
            ASSERT_TRUE(prepared) << ddl << ": " << prepared.error().display();
            auto done = zezuz::testing::run(sql::query::execute_nonquery(*ddl_session, *prepared, {}));
            ASSERT_TRUE(done) << done.error().display();
            // Frees the session's statement before the next prepare, since the loop uses one
            // session for both tables.
            zezuz::testing::run(sql::query::release_statement(*ddl_session));
        }
    }

    // The next output item within `wait`, or none.
    std::optional<json::object> poll(std::chrono::milliseconds wait) {
        auto next_item = next_output(*handle);
        auto got = runtime.block_on(base::async::timeout(base::async::steady_clock(), wait, std::move(next_item)));
        if (!got || !*got) return std::nullopt;
        return (*got)->as_object();
    }

    // One request that runs statements (run, commit, rollback), its pauses
    // passed on the test's clock while nothing else moves; its answer.
    json::object statement_request(json::object request) {
        const auto seq = request.at("seq").as_int64();
        EXPECT_EQ(submit(request), SubmitResult::Accepted);
        // An empty poll takes about 5 ms of real time, so 20,000 of them give up after roughly 100
        // seconds. The manual clock moves by 200 ms only when no item came and something is
        // sleeping on it, which lets the run's pauses pass without jumping ahead of work in
        // progress.
        for (int i = 0; i < 20'000; ++i) {
            auto item = poll(5ms);
            // Run events carry no seq and are dropped here; the first item that has one must be
            // the answer.
            if (item && item->contains("seq")) {
                EXPECT_EQ(item->at("seq"), seq);
                return item->at("result").as_object();
            }
            if (!item && clock.sleepers() > 0) clock.advance(200ms);
        }
        ADD_FAILURE() << "no answer to request " << seq;
        return {};
    }

    // A run request of `sql` against `context` ({contextId, contextRevision}).
    static json::object run_request(std::int32_t seq, const json::object& context, std::string sql) {
        // The requestId follows the seq, so seq 3 becomes run3 and differs between the runs of a
        // session. The context is copied from the caller, who must pass the one the session
        // currently holds.
        json::object stamp{{"documentId", "doc"},
                           {"documentRevision", "1"},
                           {"requestId", "run" + std::to_string(seq)},
                           {"contextId", context.at("contextId")},
                           {"contextRevision", context.at("contextRevision")},
                           {"cursor", {{"line", 0}, {"character", 0}}}};
        return {{"version", 1},
                {"type", "run"},
                {"seq", seq},
                {"snapshot", {{"version", 5}, {"stamp", stamp}, {"text", std::move(sql)}, {"selection", nullptr}}}};
    }

    // The database server's requests of `point` so far.
    std::int64_t host_requests(std::string_view point) {
        // Asks the host itself, which makes the count proof of what was or was not sent. A point
        // that has not been requested yet may be absent from the answer and counts as 0, so before
        // and after values can be compared from the start.
        auto answer = sim->control(json::object{{"requestCounts", true}});
        EXPECT_TRUE(answer) << answer.error();
        if (!answer) return 0;
        const auto* database = answer->at("requests").as_object().if_contains("database");
        if (database == nullptr) return 0;
        const auto* n = database->as_object().if_contains(point);
        return n == nullptr ? 0 : n->to_number<std::int64_t>();
    }

    // Set with once, so it is meant for a single matching request; value is passed on as it is,
    // for instance 1,500 with sql-delay.
    void fault(std::string name, std::string request, std::optional<std::int64_t> value = std::nullopt) {
        auto set = sim->set_fault(
            {.name = std::move(name), .server = "database", .request = std::move(request), .once = true, .value = value});
        ASSERT_TRUE(set) << set.error();
    }

    // Member order matters at destruction: it runs backwards, so the handle and the host go before
    // the clock that the session uses, and the runtime goes last.
    base::async::Runtime runtime{{.worker_threads = 2}};
    base::async::ManualClock clock;
    std::unique_ptr<hostsim::testing::HostSim> sim;
    std::optional<SqlEditorHandle> handle;
};

TEST_F(EditorSessionTest, StartChecksRouteAndIdlePolicy) {
    struct Case {
        SqlEditorRoute route;
        std::uint32_t idle;
        bool accepted;
    };
    const std::string hex32(32, 'A');
    // The idle period may be 1 to 1440 minutes, a full day, and both neighbours, 0 and 1441, are
    // refused. The first route part needs eight characters with upper-case letters: 0a1B2C3D has
    // the right length and still fails. The other two need 32, shown by one of 31 and one of 33.
    const Case cases[] = {
        {kRoute, 1, true},
        {kRoute, 1440, true},
        {kRoute, 0, false},
        {kRoute, 1441, false},
        {{"0a1B2C3D", hex32, hex32}, 60, false},
        {{"0A1B2C3", hex32, hex32}, 60, false},
        {{"0A1B2C3D9", hex32, hex32}, 60, false},
        {{"0A1B2C3D", hex32, std::string(31, 'A')}, 60, false},
        {{"0A1B2C3D", hex32 + "A", hex32}, 60, false},
    };
    for (const auto& c : cases) {
        auto started = start_editor_session(runtime.executor(), settings(), c.route, c.idle);
        EXPECT_EQ(started.has_value(), c.accepted) << c.route.zizirUr << " " << c.idle;
        if (!started) {
            EXPECT_EQ(started.error().category(), zezuz::ErrorCategory::InvalidInput);
            EXPECT_EQ(started.error().display(), "invalid trusted SQL editor route or idle policy");
        }
    }
    // A default-constructed executor belongs to no runtime. Route and idle period are valid here,
    // so the Conflict comes from the executor alone.
    auto outside = start_editor_session(base::async::Executor(), settings(), kRoute, 60);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().category(), zezuz::ErrorCategory::Conflict);
    EXPECT_EQ(outside.error().display(), "SQL editor requires an active runtime");
}

TEST_F(EditorSessionTest, OpenAnswersStartupThenCloseReportsVerifiedCleanup) {
    start();
    ASSERT_EQ(submit(open_request(1)), SubmitResult::Accepted);
    auto opened = result_of(1);
    ASSERT_EQ(opened.at("ok"), true) << json::serialize(opened);
    EXPECT_TRUE(opened.at("contextId").as_string().starts_with("zezuz-env:"));
    EXPECT_TRUE(opened.at("contextRevision").as_string().ends_with(":ruduv-u1"));
    EXPECT_EQ(opened.at("naming"), "system");
    EXPECT_TRUE(opened.at("serverJob").is_string());
    // Two slashes separate the number, user and name of a host job.
    EXPECT_EQ(std::count(opened.at("serverJob").as_string().begin(), opened.at("serverJob").as_string().end(), '/'),
              2);
    EXPECT_TRUE(opened.at("native").is_object());
    EXPECT_EQ(opened.at("transaction"), (json::object{{"mode", "normal"}, {"state", "noCommitment"}}));
    // These two members appear when the open asks for a value profile, as
    // ManualOpenWithValueProfile does; a plain open must not show them.
    EXPECT_FALSE(opened.contains("valueProfile"));
    EXPECT_FALSE(opened.contains("parameterVersion"));
    // The start-up answer's members, written in byte order.
    std::vector<std::string> keys;
    for (const auto& m : opened) keys.emplace_back(m.key());
    // Sorted because the comparison is about which members exist, not about their order in the
    // object. The list is exact, so a new member of the open answer has to be added here.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"completionOnly", "completionVersions", "contextId", "contextRevision",
                                              "execution", "executionVersions", "maxDocumentBytes", "naming",
                                              "native", "ok", "serverJob", "transaction", "transactionModes"}));

    // A second open is answered with an error but does no damage: the database session stays open
    // and the next requests are served.
    ASSERT_EQ(submit(open_request(2)), SubmitResult::Accepted);
    auto again = result_of(2);
    EXPECT_EQ(again.at("code"), "alreadyOpened");
    EXPECT_EQ(again.at("transaction").at("state"), "noCommitment");

    ASSERT_EQ(submit(plain_request("transaction_state", 3)), SubmitResult::Accepted);
    EXPECT_EQ(result_of(3), (json::object{{"ok", true}, {"transaction", {{"mode", "normal"}, {"state", "noCommitment"}}}}));

    // Closing answers first and ends the queue afterwards; a requested close puts no disconnect
    // notice on it, unlike the idle time-out.
    ASSERT_EQ(submit(plain_request("close", 4)), SubmitResult::Accepted);
    auto closed = result_of(4);
    EXPECT_EQ(closed.at("ok"), true) << json::serialize(closed);
    EXPECT_EQ(closed.at("cleanup").at("sessionEstablished"), true);
    EXPECT_EQ(closed.at("cleanup").at("report").at("socketShutdown"), true);
    EXPECT_FALSE(next()) << "the queue ends after the close answer";
    EXPECT_EQ(submit(plain_request("ping", 5)), SubmitResult::Closed);

    auto report = final();
    EXPECT_EQ(report.report.at("verified"), true);
    EXPECT_EQ(report.report.at("disconnectReason"), "requested");
    EXPECT_EQ(report.report.at("ownerId"), json::value(kRoute.ownerId));
    EXPECT_EQ(report.report.at("cleanup"), closed.at("cleanup"));
    // The refused open, the transaction_state and the close came later but do not count as
    // operations, so the open with seq 1 is still the last one.
    EXPECT_EQ(report.report.at("lastOperation").at("type"), "open");
    EXPECT_EQ(report.report.at("lastOperation").at("seq"), 1);
    // The report can be had by waiting, by asking the view and through current_session, and the
    // three must agree once it is published.
    ASSERT_TRUE(final_report(handle->view));
    EXPECT_EQ(final_report(handle->view)->report, report.report);
    ASSERT_TRUE(current_session(*handle));
    EXPECT_EQ(current_session(*handle)->report, report.report);
}

TEST_F(EditorSessionTest, ManualOpenWithValueProfile) {
    start();
    auto open = open_request(1, true);
    // Asking for profile 5 makes the answer echo it and add parameterVersion 2. Value 4 is refused
    // as a protocol violation further down.
    open["valueProfile"] = 5;
    ASSERT_EQ(submit(open), SubmitResult::Accepted);
    auto opened = result_of(1);
    ASSERT_EQ(opened.at("ok"), true) << json::serialize(opened);
    EXPECT_EQ(opened.at("valueProfile"), 5);
    EXPECT_EQ(opened.at("parameterVersion"), 2);
    EXPECT_EQ(opened.at("transaction").at("mode"), "manual");
    ASSERT_EQ(submit(plain_request("close", 2)), SubmitResult::Accepted);
    auto closed = result_of(2);
    EXPECT_EQ(closed.at("cleanup").at("sessionEstablished"), true);
}

TEST_F(EditorSessionTest, RefusedOpens) {
    struct Case {
        const char* name;
        SqlConnectionSettings settings;
        std::string_view category;
        // Tells whether the failed open leaves a start-up close to report. In the table only the
        // unknown library does; the two bad settings and the wrong password give a refusal without
        // cleanup and native.
        bool startup_close;
    };
    auto with = [this](auto change) {
        auto s = settings();
        change(s);
        return s;
    };
    const Case cases[] = {
        {"duplicate library", with([](auto& s) { s.library_list = std::vector<std::string>{"app", "APP"}; }),
         "InvalidInput", false},
        {"bad library name", with([](auto& s) { s.current_library = "1ABC"; }), "InvalidInput", false},
        {"wrong password", with([](auto& s) { s.context = sql::testing::signed_on(2, "Wrong1"); }), "Authentication",
         false},
        {"unknown library", with([](auto& s) { s.library_list = std::vector<std::string>{"NOSUCHLIB"}; }), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.settings);
        ASSERT_EQ(submit(open_request(1)), SubmitResult::Accepted);
        auto refused = result_of(1);
        EXPECT_EQ(refused.at("ok"), false);
        EXPECT_EQ(refused.at("code"), "setupFailed") << json::serialize(refused);
        // An empty category means that the row does not fix it, as for the unknown library.
        if (!c.category.empty()) {
            EXPECT_EQ(refused.at("category"), json::value(c.category));
        }
        EXPECT_EQ(refused.contains("cleanup"), c.startup_close);
        EXPECT_EQ(refused.contains("native"), c.startup_close);
        // A failed open uses up the session's one open: retrying on the same session gives
        // alreadyOpened, and a new attempt needs a new session.
        ASSERT_EQ(submit(open_request(2)), SubmitResult::Accepted);
        EXPECT_EQ(result_of(2).at("code"), "alreadyOpened");
        ASSERT_EQ(submit(plain_request("close", 3)), SubmitResult::Accepted);
        auto closed = result_of(3);
        EXPECT_EQ(closed.at("cleanup").at("sessionEstablished"), false);
        if (c.startup_close) {
            EXPECT_EQ(closed.at("cleanup").at("startupClose"), refused.at("cleanup"));
        } else {
            EXPECT_EQ(closed.at("cleanup").at("report"), nullptr);
        }
        auto report = final();
        EXPECT_EQ(report.report.at("cleanup"), closed.at("cleanup"));
        EXPECT_EQ(report.report.at("verified"), closed.at("ok"));
        handle.reset();
    }
}

// Advances the injected clock by the idle period until the controller's
// timer fires; each step waits for an output first, so a timer armed after
// a step is never skipped and nothing else's deadline is pushed past.
std::optional<json::object> idle_out(EditorSessionTest* test, base::async::ManualClock& clock,
                                     std::function<std::optional<json::object>()> poll) {
    for (int i = 0; i < 20; ++i) {
        // Waits up to about 30 seconds for something to sleep on the manual clock. Advancing
        // before the timer is armed would be wasted, because the timer would then count its period
        // from the later time.
        for (int spin = 0; spin < 30'000 && clock.sleepers() == 0; ++spin) std::this_thread::sleep_for(1ms);
        // One advance of 60 seconds covers the one-minute period the callers start with; further
        // rounds are for a timer that was armed again meanwhile.
        clock.advance(60s);
        if (auto item = poll()) return item;
    }
    (void)test;
    return std::nullopt;
}

TEST_F(EditorSessionTest, IdleTimeoutShutsDownAndReports) {
    // Runs once on a session that has not opened and once on an open one, because the timer must
    // work in both; sessionEstablished in the report then tells them apart.
    for (bool opened : {false, true}) {
        SCOPED_TRACE(opened);
        start(settings(), 1);
        if (opened) {
            ASSERT_EQ(submit(open_request(1)), SubmitResult::Accepted);
            ASSERT_EQ(result_of(1).at("ok"), true);
        }
        // The wait for the notice uses real time, up to 20 seconds a round, since the manual clock
        // stays where idle_out put it.
        auto notice = idle_out(this, clock, [this]() -> std::optional<json::object> {
            auto wait = next_output(*handle);
            auto got = runtime.block_on(base::async::timeout(base::async::steady_clock(), 20s, std::move(wait)));
            if (!got || !*got) return std::nullopt;
            return (*got)->as_object();
        });
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->at("type"), "connectionState");
        EXPECT_EQ(notice->at("state"), "disconnected");
        EXPECT_EQ(notice->at("reason"), "idleTimeout");
        EXPECT_EQ(notice->at("cleanupVerified"), true);
        EXPECT_EQ(notice->at("ownerId"), json::value(kRoute.ownerId));
        EXPECT_FALSE(next());
        auto report = final();
        EXPECT_EQ(report.report.at("disconnectReason"), "idleTimeout");
        EXPECT_EQ(report.report.at("verified"), true);
        EXPECT_EQ(report.report.at("cleanup").at("sessionEstablished"), opened);
        EXPECT_EQ(submit(plain_request("ping", 9)), SubmitResult::Closed);
        handle.reset();
    }
}

TEST_F(EditorSessionTest, ControllerFailurePublishesOwnershipLost) {
    start();
    ASSERT_EQ(submit(open_request(1)), SubmitResult::Accepted);
    ASSERT_EQ(result_of(1).at("ok"), true);
    EXPECT_FALSE(current_session(*handle)) << "no report while the session runs";
    // A control left for the controller breaks its invariant: the task ends without a report.
    {
        // Admission answers a ping itself and does not park it, so a ping found in pending is a
        // state the controller does not expect. It is written under the lock that guards the
        // shared state, and the lock is released before the wake-up so that the controller can
        // take it at once.
        std::lock_guard lock(handle->shared->lock);
        handle->shared->guarded.pending = Request{.version = 1, .seq = 2, .type = RequestType::ping};
    }
    handle->shared->wake.notify_all();
    auto wait = wait_final_report(handle->view);
    auto waited = runtime.block_on(std::move(wait));
    ASSERT_FALSE(waited);
    // The waiter gets an error and not a report, because the task ended without establishing what
    // became of the database session.
    EXPECT_EQ(waited.error().category(), zezuz::ErrorCategory::Unknown);
    EXPECT_EQ(waited.error().display(), "SQL editor owner failed; cleanup unknown; no replay");
    // Although the wait failed, a report can be read: it says ownershipLost, cleanupUnknown and
    // verified false, so a reader cannot take the lost session for a properly closed one.
    auto report = final_report(handle->view);
    ASSERT_TRUE(report);
    ASSERT_TRUE(current_session(*handle));
    EXPECT_EQ(current_session(*handle)->report, report->report);
    EXPECT_EQ(report->report,
              (json::object{{"cleanup", {{"cleanupUnknown", true}, {"ownershipLost", true}}},
                            {"disconnectReason", "ownerUnavailable"},
                            {"lastOperation", nullptr},
                            {"ownerId", kRoute.ownerId},
                            {"verified", false}}));
    EXPECT_EQ(submit(plain_request("ping", 3)), SubmitResult::Closed);
    EXPECT_FALSE(next()) << "the queue closes once the notifier is detached";
}

TEST_F(EditorSessionTest, ProtocolViolationsEndTheSession) {
    // A valid ping followed by kMaxRequestLine spaces: trailing blanks do not spoil the JSON, so
    // the length alone is the offence.
    const std::string oversized = R"({"version":1,"type":"ping","seq":1})" + std::string(kMaxRequestLine, ' ');
    // The lines break different rules: seq below 1, a version other than 1, an array in place of
    // an object, a value that is not allowed, a member the type does not know, text after the
    // object, an unknown type, and excess length.
    const std::vector<std::string> lines = {
        R"({"version":1,"type":"ping","seq":0})",
        R"({"version":1,"type":"ping","seq":-3})",
        R"({"version":2,"type":"ping","seq":1})",
        R"([1,"ping",1])",
        R"({"version":1,"type":"open","seq":1,"valueProfile":4})",
        R"({"version":1,"type":"ping","seq":1,"mode":"manual"})",
        R"({"version":1,"type":"ping","seq":1} x)",
        R"({"version":1,"type":"nothing","seq":1})",
        oversized,
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l.substr(0, 80));
        start();
        EXPECT_EQ(submit_request(*handle->shared, l), SubmitResult::Rejected);
        EXPECT_EQ(submit(plain_request("ping", 2)), SubmitResult::Closed);
        // The offending line gets no answer of its own; the first item on the queue is the
        // disconnect notice.
        auto notice = next();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->at("reason"), "protocolRejected");
        auto report = final();
        EXPECT_EQ(report.report.at("disconnectReason"), "protocolRejected");
        handle.reset();
    }
}

TEST_F(EditorSessionTest, ReaderThatStopsReadingEndsTheSession) {
    start();
    for (int seq = 1; seq <= 8; ++seq) ASSERT_EQ(submit(plain_request("ping", seq)), SubmitResult::Accepted);
    // The ninth answer finds the queue full: it is lost and the session ends.
    EXPECT_EQ(submit(plain_request("ping", 9)), SubmitResult::Accepted);
    EXPECT_EQ(submit(plain_request("ping", 10)), SubmitResult::Closed);
    // The report does not travel on the output queue, so it arrives even though the queue is full.
    auto report = final();
    EXPECT_EQ(report.report.at("disconnectReason"), "outputUnavailable");
    // Answers queued before the end are still delivered, in order from 1 to 8; ending the session
    // does not discard them.
    for (int seq = 1; seq <= 8; ++seq) {
        auto item = next();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->at("seq"), seq);
    }
    EXPECT_FALSE(next()) << "the disconnect notice found no room; the queue ends";
}

TEST_F(EditorSessionTest, ReleasedGuardShutsDownWithInputClosed) {
    start();
    // Letting go of the guard is enough to end the session without a close request; the reason
    // recorded is inputClosed, not requested.
    handle->guard.reset();
    auto notice = next();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->at("reason"), "inputClosed");
    EXPECT_EQ(final().report.at("disconnectReason"), "inputClosed");
}


// Leaves one catalog request for the controller as the bridge would and
// waits for its answer.
controller::CatalogAnswer serve_catalog(EditorSessionTest* t, base::async::Runtime& runtime, SqlEditorShared& shared,
                                        controller::PendingLspRequest request, std::uint64_t generation) {
    auto [tx, rx] = base::async::oneshot<controller::CatalogAnswer>();
    request.responder = std::move(tx);
    request.generation = generation;
    {
        std::lock_guard lock(shared.lock);
        // Generations number the catalog requests, and one older than the current generation is
        // answered superseded. Taking the larger value keeps a generation the test has already
        // advanced: with 5 stored and a request of 4, it stays 5 and the request counts as old.
        shared.guarded.lsp_generation = std::max(shared.guarded.lsp_generation, generation);
        shared.guarded.completion_requested = false;
        shared.guarded.pending_lsp = std::move(request);
    }
    shared.wake.notify_all();
    auto wait = rx.recv();
    // One level of the result stands for the time-out and the next for the channel; the answer or
    // the failure lies inside.
    auto got = runtime.block_on(base::async::timeout(base::async::steady_clock(), 60s, std::move(wait)));
    (void)t;
    EXPECT_TRUE(got && *got);
    // A missing answer is turned into noOwner, a failure that none of the callers expects, so it
    // cannot pass for an expected refusal.
    if (!got || !*got) return std::unexpected(controller::OwnerFailure::noOwner);
    return std::move(**got);
}

TEST_F(EditorSessionTest, CatalogRequestsBetweenEditorRequests) {
    using controller::LspRequestKind;
    using controller::OwnerFailure;
    start();
    auto& shared = *handle->shared;
    controller::PendingLspRequest relationships{.kind = LspRequestKind::relationships,
                                                .target = controller::RelationshipsTarget{}};
    // Nothing published before the open.
    auto before = serve_catalog(this, runtime, shared, std::move(relationships), 1);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), OwnerFailure::unavailable);

    ASSERT_EQ(submit(open_request(1)), SubmitResult::Accepted);
    auto opened = result_of(1);
    ASSERT_EQ(opened.at("ok"), true);
    controller::OwnerContext owner;
    {
        // The controller task uses the shared state too, so the context is copied out under the
        // lock and used afterwards without it.
        std::lock_guard lock(shared.lock);
        auto found = controller::owner_context(shared.guarded, kRoute.ownerId);
        ASSERT_TRUE(found);
        owner = *found;
    }
    EXPECT_EQ(json::value(owner.contextId), opened.at("contextId"));
    EXPECT_EQ(json::value(owner.contextRevision), opened.at("contextRevision"));
    EXPECT_EQ(owner.owner, "editor-owner");
    EXPECT_EQ(owner.versionIndex, 3);

    // A valid base of which the cases spoil one thing at a time: the text SEL has three characters
    // and the cursor stands at 3, just after the last. Moving it to 9 is what makes off_text
    // invalid.
    controller::LspCatalogRequest request{.uri = "file:///a.sql",
                                          .owner = owner,
                                          .stamp = {"d", "1", "r", owner.contextId, owner.contextRevision, 0, 3},
                                          .text = "SEL"};
    struct Case {
        const char* name;
        controller::PendingLspRequest pending;
        std::uint64_t generation;
        bool advance_generation;
        OwnerFailure expected;
    };
    auto stale = request;
    stale.owner.contextRevision = "0:ruduv-u1";
    auto off_text = request;
    off_text.stamp.character = 9;
    std::vector<Case> cases;
    cases.reserve(3);
    cases.push_back({"relationships against another revision",
                     {.request = stale, .kind = LspRequestKind::relationships, .target = controller::RelationshipsTarget{}},
                     2, false, OwnerFailure::contextChanged});
    cases.push_back({"completion with the cursor past the text",
                     {.request = off_text, .kind = LspRequestKind::completion}, 3, false, OwnerFailure::invalidRequest});
    cases.push_back({"a newer request came meanwhile", {.request = request, .kind = LspRequestKind::completion}, 4,
                     true, OwnerFailure::superseded});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Moves the shared generation to 5 before request 4 is left, as if a newer request had
        // arrived in between.
        if (c.advance_generation) {
            std::lock_guard lock(shared.lock);
            shared.guarded.lsp_generation = c.generation + 1;
        }
        auto answer = serve_catalog(this, runtime, shared, std::move(c.pending), c.generation);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.expected);
    }
    // Catalog requests never answer on the editor's queue.
    ASSERT_EQ(submit(plain_request("ping", 2)), SubmitResult::Accepted);
    EXPECT_EQ(next()->at("seq"), 2);
}


TEST_F(EditorSessionTest, RelationshipsOverHostSimTables) {
    using controller::LspRequestKind;
    using controller::OwnerFailure;
    create_tables();
    // create_tables can fail without stopping this test, and going on without the tables would
    // only add misleading failures.
    if (HasFatalFailure()) return;
    start();
    auto& shared = *handle->shared;
    ASSERT_EQ(submit(open_request(1)), SubmitResult::Accepted);
    ASSERT_EQ(result_of(1).at("ok"), true);
    controller::OwnerContext owner;
    {
        std::lock_guard lock(shared.lock);
        owner = *controller::owner_context(shared.guarded, kRoute.ownerId);
    }
    const controller::LspCatalogRequest request{.uri = "file:///a.sql",
                                                .owner = owner,
                                                .stamp = {"d", "1", "r", owner.contextId, owner.contextRevision, 0, 0},
                                                .text = "SELECT * FROM APP.EMP"};
    auto target = [](std::string schema0, std::string schema1) {
        return controller::RelationshipsTarget{{false, std::move(schema0)}, {false, "EMP"}, {false, std::move(schema1)},
                                               {false, "DEPT"}};
    };
    std::uint64_t generation = 10;
    auto ask = [&](controller::LspCatalogRequest r, controller::RelationshipsTarget t) {
        return serve_catalog(this, runtime, shared,
                             {.request = std::move(r), .kind = LspRequestKind::relationships, .target = std::move(t)},
                             ++generation);
    };

    auto found = ask(request, target("APP", "APP"));
    ASSERT_TRUE(found) << int(found.error());
    const auto& body = found->body;
    EXPECT_EQ(body.at("ok"), true);
    EXPECT_EQ(body.at("native").at("outcome"), "serverAcknowledged") << json::serialize(body);
    EXPECT_EQ(body.at("native").at("category"), nullptr);
    EXPECT_EQ(body.at("native").at("closeRequired"), false);
    // EMP has one foreign key to DEPT, on DEPTNO, hence exactly one relationship.
    const auto& relationships = body.at("relationships").at("relationships").as_array();
    ASSERT_EQ(relationships.size(), 1u) << json::serialize(body);
    EXPECT_NE(json::serialize(relationships[0]).find("DEPTNO"), std::string::npos);

    // A temporary scope is refused before any request; a space trigger before anything else.
    auto temporary = ask(request, target("APP", "QTemp"));
    // QTemp in mixed case still counts as the temporary library.
    ASSERT_FALSE(temporary);
    EXPECT_EQ(temporary.error(), OwnerFailure::unavailable);
    auto spaced = request;
    spaced.trigger = 1;
    auto refused = ask(spaced, target("APP", "APP"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), OwnerFailure::invalidRequest);

    // The session stays usable, and its context did not change.
    ASSERT_EQ(submit(plain_request("transaction_state", 2)), SubmitResult::Accepted);
    EXPECT_EQ(result_of(2).at("ok"), true);
    auto again = ask(request, target("APP", "APP"));
    EXPECT_TRUE(again);
    ASSERT_EQ(submit(plain_request("close", 3)), SubmitResult::Accepted);
    EXPECT_EQ(result_of(3).at("ok"), true);
    auto report = final();
    // Catalog requests count as operations but carry no editor seq, so seq is null. The
    // transaction_state and the close that followed have not replaced the entry.
    EXPECT_EQ(report.report.at("lastOperation").at("type"), "relationships");
    EXPECT_EQ(report.report.at("lastOperation").at("seq"), nullptr);
}


// The reader, a writer draining the queue, a catalog requester and a
// shutdown from another task meet on one session: whatever the interleaving,
// the session ends once, every submission after the end is refused unread,
// the queue ends and the final report names the first reason.
TEST_F(EditorSessionTest, ConcurrentReaderWriterBridgeAndShutdown) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        start();
        // An own copy of the pointer, so the bridge and stopper threads keep the shared state
        // alive by themselves and do not go through the handle.
        auto shared = handle->shared;
        std::atomic<bool> ended{false};
        std::thread writer([&] {
            while (next()) {
            }
            ended = true;
        });
        // A round overwrites any catalog request still waiting and drops its receiver at once, so
        // no one hears an answer; what counts is the contention for the lock and the slot, and a
        // responder whose other end is gone.
        std::thread bridge([shared] {
            for (std::uint64_t g = 1; g <= 20; ++g) {
                auto [tx, rx] = base::async::oneshot<controller::CatalogAnswer>();
                {
                    std::lock_guard lock(shared->lock);
                    // Checked under the same lock as the write, so this thread leaves no request
                    // behind once input is closed.
                    if (shared->guarded.input_closed) break;
                    shared->guarded.lsp_generation = g;
                    shared->guarded.pending_lsp = controller::PendingLspRequest{
                        .kind = controller::LspRequestKind::hover, .generation = g, .responder = std::move(tx)};
                }
                shared->wake.notify_all();
            }
        });
        std::thread stopper([shared, round] {
            // Moves the shutdown by 200 microseconds a round, from 0 to 1,400, so that it can fall
            // at different points of the request stream.
            std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
            session::take_for_shutdown(*shared, std::uint8_t{4});
        });
        int seq = 0;
        SubmitResult last = SubmitResult::Accepted;
        while (last == SubmitResult::Accepted && seq < 40) {
            ++seq;
            // Mixes three types by seq: 1, 6 and 11 are opens, other odd numbers pings, other even
            // numbers transaction_state. Later opens are refused in their answers, but submit
            // still returns Accepted for them, so the loop goes on.
            last = submit(seq % 5 == 1 ? open_request(seq) : plain_request(seq % 2 ? "ping" : "transaction_state", seq));
        }
        // Joined before the next submit, so the shutdown has certainly been taken by then and
        // Closed is the one right result.
        stopper.join();
        bridge.join();
        EXPECT_EQ(submit(plain_request("ping", seq + 1)), SubmitResult::Closed);
        auto report = final();
        const auto reason = report.report.at("disconnectReason");
        // Two reasons are possible: if the writer lags and the queue fills before the shutdown
        // comes, outputUnavailable is recorded first and stays.
        EXPECT_TRUE(reason == "mountStopping" || reason == "outputUnavailable") << reason;
        // Joined before the handle is reset, because the writer still reads through the handle
        // until the queue ends.
        writer.join();
        EXPECT_TRUE(ended);
        handle.reset();
    }
}


json::object complete_request(std::int32_t seq, const json::object& opened, std::string text, std::uint32_t character,
                              std::string_view trigger, std::string revision = "") {
    json::object stamp{{"documentId", "doc"},
                       {"documentRevision", "1"},
                       {"requestId", "q" + std::to_string(seq)},
                       {"contextId", opened.at("contextId")},
                       {"contextRevision", revision.empty() ? opened.at("contextRevision") : json::value(revision)},
                       {"cursor", {{"line", 0}, {"character", character}}}};
    return {{"version", 1},
            {"type", "complete"},
            {"seq", seq},
            {"snapshot", {{"version", 2}, {"stamp", stamp}, {"text", std::move(text)}, {"trigger", trigger}}}};
}

std::vector<std::string> labels(const json::object& body) {
    std::vector<std::string> out;
    for (const auto& c : body.at("completion").at("candidates").as_array())
        out.emplace_back(c.at("label").as_string());
    return out;
}

TEST_F(EditorSessionTest, CompletionOverHostSimTables) {
    create_tables();
    if (HasFatalFailure()) return;
    start();
    ASSERT_EQ(submit(open_request(1)), SubmitResult::Accepted);
    auto opened = result_of(1);
    ASSERT_EQ(opened.at("ok"), true);

    const std::string tables = "SELECT * FROM APP.";
    // The text has 18 characters and the cursor stands at 18, right after the dot, where the
    // tables of APP are wanted.
    ASSERT_EQ(submit(complete_request(2, opened, tables, tables.size(), "dot")), SubmitResult::Accepted);
    auto found = result_of(2);
    ASSERT_EQ(found.at("ok"), true) << json::serialize(found);
    {
        // Answered, the editor's completion holds back no catalog request.
        std::lock_guard lock(handle->shared->lock);
        EXPECT_FALSE(handle->shared->guarded.completion_requested);
    }
    auto names = labels(found);
    EXPECT_NE(std::find(names.begin(), names.end(), "EMP"), names.end()) << json::serialize(found);
    EXPECT_NE(std::find(names.begin(), names.end(), "DEPT"), names.end());
    EXPECT_EQ(found.at("completion").at("version"), 2);
    EXPECT_EQ(found.at("completion").at("stamp").at("requestId"), "q2");
    ASSERT_FALSE(found.at("native").as_array().empty());
    EXPECT_EQ(found.at("native").at(0).at("outcome"), "serverAcknowledged");
    EXPECT_EQ(found.at("transaction").at("mode"), "normal");

    // E. occupies characters 7 and 8, so cursor 9 is just behind the dot. The alias E is declared
    // later in the text, and the columns found show that it was resolved to APP.EMP.
    const std::string columns = "SELECT E. FROM APP.EMP E";
    ASSERT_EQ(submit(complete_request(3, opened, columns, 9, "dot")), SubmitResult::Accepted);
    auto cols = result_of(3);
    ASSERT_EQ(cols.at("ok"), true) << json::serialize(cols);
    names = labels(cols);
    EXPECT_NE(std::find(names.begin(), names.end(), "DEPT"), names.end()) << json::serialize(cols);
    EXPECT_NE(std::find(names.begin(), names.end(), "NAME"), names.end());

    struct Refusal {
        json::object request;
        std::string_view code;
    };
    // The requests spoil one thing each: a context revision the session does not hold, a text of
    // 65,607 characters, and cursor 99 in a text of 18.
    const Refusal refusals[] = {
        {complete_request(4, opened, tables, tables.size(), "dot", "0:ruduv-u1"), "contextChanged"},
        {complete_request(5, opened, "SELECT " + std::string(65'600, 'X'), 3, "manual"), "analysisLimit"},
        {complete_request(6, opened, tables, 99, "manual"), "invalidPosition"},
    };
    for (const auto& r : refusals) {
        const auto seq = static_cast<std::int32_t>(r.request.at("seq").as_int64());
        ASSERT_EQ(submit(r.request), SubmitResult::Accepted);
        auto refused = result_of(seq);
        EXPECT_EQ(refused.at("code"), json::value(r.code)) << json::serialize(refused).substr(0, 300);
        EXPECT_EQ(refused.at("completion").at("status"), "error");
    }

    // The language server's completion through the session gets the typed result.
    controller::OwnerContext owner;
    {
        std::lock_guard lock(handle->shared->lock);
        owner = *controller::owner_context(handle->shared->guarded, kRoute.ownerId);
    }
    controller::LspCatalogRequest request{
        .uri = "file:///a.sql",
        .owner = owner,
        .stamp = {"d", "1", "r", owner.contextId, owner.contextRevision, 0, static_cast<std::uint32_t>(tables.size())},
        .text = tables,
        .trigger = 2};
    auto bridged = serve_catalog(this, runtime, *handle->shared,
                                 {.request = request, .kind = controller::LspRequestKind::completion}, 1);
    ASSERT_TRUE(bridged) << int(bridged.error());
    ASSERT_TRUE(bridged->completion);
    EXPECT_FALSE(bridged->completion->candidates.empty());
}


TEST_F(EditorSessionTest, HoverOverHostSimTables) {
    using controller::LspRequestKind;
    create_tables();
    if (HasFatalFailure()) return;
    start();
    ASSERT_EQ(submit(open_request(1)), SubmitResult::Accepted);
    ASSERT_EQ(result_of(1).at("ok"), true);
    controller::OwnerContext owner;
    {
        std::lock_guard lock(handle->shared->lock);
        owner = *controller::owner_context(handle->shared->guarded, kRoute.ownerId);
    }
    // Positions used below, counted from 0: 2 is in SELECT, 8 in NAME, 18 in APP and 22 in EMP.
    const std::string text = "SELECT NAME FROM APP.EMP";
    std::uint64_t generation = 100;
    // object_hover is true in the calls that look for a table or a schema and false in the one
    // that looks for a column.
    auto hover = [&](std::uint32_t character, bool object_hover) {
        controller::LspCatalogRequest request{.uri = "file:///a.sql",
                                              .owner = owner,
                                              .stamp = {"d", "1", "r", owner.contextId, owner.contextRevision, 0, character},
                                              .text = text};
        return serve_catalog(this, runtime, *handle->shared,
                             {.request = std::move(request), .kind = LspRequestKind::hover, .object_hover = object_hover},
                             ++generation);
    };

    auto object = hover(22, true);
    ASSERT_TRUE(object) << int(object.error());
    ASSERT_TRUE(object->hover) << json::serialize(object->body);
    const auto* table = std::get_if<controller::ObjectHoverTarget>(&*object->hover);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->object.name.sqlName, "EMP");
    ASSERT_TRUE(table->columns);
    std::vector<std::string> columns;
    for (const auto& c : *table->columns) columns.push_back(c.name.sqlName);
    EXPECT_EQ(columns, (std::vector<std::string>{"ID", "DEPT", "NAME"}));
    const auto& native = object->body.at("native").as_array();
    // Hovering a table leaves two entries, one for identifying the object and one for previewing
    // it, and they are reported in this order.
    ASSERT_EQ(native.size(), 2u) << json::serialize(object->body);
    EXPECT_EQ(native[0].at("hoverStage"), "identity");
    EXPECT_EQ(native[1].at("hoverStage"), "preview");

    auto schema = hover(18, true);
    ASSERT_TRUE(schema) << int(schema.error());
    ASSERT_TRUE(schema->hover) << json::serialize(schema->body);
    const auto* library = std::get_if<controller::SchemaHoverTarget>(&*schema->hover);
    ASSERT_TRUE(library);
    // A set, since the order is of no interest; the check asks for two members and not for
    // equality because the library may hold other objects.
    std::set<std::string> objects;
    for (const auto& o : library->objects) objects.insert(o.name.sqlName);
    EXPECT_TRUE(objects.contains("EMP") && objects.contains("DEPT"));

    auto column = hover(8, false);
    ASSERT_TRUE(column) << int(column.error());
    ASSERT_TRUE(column->hover) << json::serialize(column->body);
    const auto* name = std::get_if<controller::ColumnHoverTarget>(&*column->hover);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->column.name.sqlName, "NAME");
    EXPECT_EQ(name->column.table.sqlName, "EMP");
    EXPECT_EQ(column->body.at("native").at(0).at("hoverStage"), "column");

    // Nothing to hover on a keyword: a success without a target.
    auto keyword = hover(2, true);
    ASSERT_TRUE(keyword);
    EXPECT_FALSE(keyword->hover);

    // A target spanning two lines is never shown.
    auto two_lines = *object->hover;
    // Changes just the end line in a copy, from 0 to 1. The unchanged target passes the same
    // check, so the refusal is due to the second line.
    std::get<controller::ObjectHoverTarget>(two_lines).range.end.line = 1;
    EXPECT_TRUE(hover::is_current_presentable_target(*object->hover));
    EXPECT_FALSE(hover::is_current_presentable_target(two_lines));
}


// A run holds the session until the controller has answered it; the answer
// carries the probed execution version and the transaction, and the slot is
// free for the next run.
TEST_F(EditorSessionTest, RunAnswerFreesTheSession) {
    // The run paces its waits on the clock: the steady one here.
    auto steady = settings();
    // Null gives the session real time, so nobody has to advance a clock while the run waits.
    steady.clock = nullptr;
    start(std::move(steady));
    ASSERT_EQ(submit(open_request(1)), SubmitResult::Accepted);
    auto opened = result_of(1);
    ASSERT_EQ(opened.at("ok"), true);
    auto run = [&](std::int32_t seq, std::int64_t version) {
        json::object stamp{{"documentId", "doc"},
                           {"documentRevision", "1"},
                           {"requestId", "run" + std::to_string(seq)},
                           {"contextId", opened.at("contextId")},
                           {"contextRevision", opened.at("contextRevision")},
                           {"cursor", {{"line", 0}, {"character", 0}}}};
        return json::object{{"version", 1},
                            {"type", "run"},
                            {"seq", seq},
                            {"snapshot",
                             {{"version", version}, {"stamp", stamp}, {"text", "VALUES 1"}, {"selection", nullptr}}}};
    };
    // Version 5 is answered as 5, while 7 comes back as 1, so the version that applies has to be
    // read from the answer and not from the request.
    for (std::int32_t seq : {2, 3}) {
        ASSERT_EQ(submit(run(seq, seq == 2 ? 5 : 7)), SubmitResult::Accepted);
        // Run events come before the answer.
        std::optional<json::object> item;
        while ((item = next()) && item->at("type") == "runEvent") {
        }
        ASSERT_TRUE(item);
        EXPECT_EQ(item->at("seq"), seq);
        auto answered = item->at("result").as_object();
        ASSERT_TRUE(answered.contains("executionVersion") && answered.contains("transaction"))
            << json::serialize(answered).substr(0, 600);
        EXPECT_EQ(answered.at("executionVersion"), seq == 2 ? 5 : 1) << json::serialize(answered);
        EXPECT_TRUE(answered.at("transaction").is_object());
    }
    {
        std::lock_guard lock(handle->shared->lock);
        // Admission set this flag when it took the run; with it set and the run unanswered, a
        // further run is answered busy.
        EXPECT_FALSE(handle->shared->guarded.statement_work);
    }
    ASSERT_EQ(submit(plain_request("close", 4)), SubmitResult::Accepted);
    EXPECT_TRUE(result_of(4).at("cleanup").is_object());
}


// A manual session whose unit of work is open when its idle period passes:
// the shutdown rolls it back and the cleanup is verified by the rollback.
TEST_F(EditorSessionTest, IdleTimeoutRollsBackAnOpenUnitOfWork) {
    create_tables();
    if (HasFatalFailure()) return;
    start(settings(), 1);
    ASSERT_EQ(submit(open_request(1, true)), SubmitResult::Accepted);
    auto opened = result_of(1);
    ASSERT_EQ(opened.at("ok"), true) << json::serialize(opened);
    json::object stamp{{"documentId", "doc"},
                       {"documentRevision", "1"},
                       {"requestId", "insert"},
                       {"contextId", opened.at("contextId")},
                       {"contextRevision", opened.at("contextRevision")},
                       {"cursor", {{"line", 0}, {"character", 0}}}};
    ASSERT_EQ(submit({{"version", 1},
                      {"type", "run"},
                      {"seq", 2},
                      {"snapshot",
                       {{"version", 5},
                        {"stamp", stamp},
                        {"text", "INSERT INTO APP.DEPT VALUES ('D01', 'Sales')"},
                        {"selection", nullptr}}}}),
              SubmitResult::Accepted);
    // The run's pauses pass on the test's clock while nothing else moves.
    auto poll = [this](std::chrono::milliseconds wait) -> std::optional<json::object> {
        auto next_item = next_output(*handle);
        auto got = runtime.block_on(base::async::timeout(base::async::steady_clock(), wait, std::move(next_item)));
        if (!got || !*got) return std::nullopt;
        return (*got)->as_object();
    };
    std::optional<json::object> answer;
    for (int i = 0; i < 20'000 && !answer; ++i) {
        auto item = poll(5ms);
        if (item && item->contains("seq")) answer = item;
        else if (!item && clock.sleepers() > 0) clock.advance(200ms);
    }
    ASSERT_TRUE(answer);
    // Without an active unit of work the shutdown would have nothing to roll back and the checks
    // below would prove nothing.
    ASSERT_EQ(answer->at("result").at("transaction").at("state"), "active") << json::serialize(*answer);

    auto notice = idle_out(this, clock, [&] { return poll(20s); });
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->at("reason"), "idleTimeout");
    EXPECT_EQ(notice->at("cleanupVerified"), true) << json::serialize(*notice);
    auto report = final();
    EXPECT_EQ(report.report.at("verified"), true);
    const auto& closed = report.report.at("cleanup").at("report");
    // An idle transaction counts as cleaned up only with an acknowledged rollback, so the verified
    // result above rests on these three members.
    EXPECT_EQ(closed.at("rollbackPresent"), true) << json::serialize(report.report);
    EXPECT_EQ(closed.at("rollback").at("outcome"), "serverAcknowledged");
    EXPECT_EQ(closed.at("transactionState"), "idle");
    EXPECT_EQ(report.report.at("lastOperation").at("seq"), 2);
}


// A run that leaves the manual unit of work needing a rollback gives back the
// context from before it, and the session refuses completion until then.
TEST_F(EditorSessionTest, RunNeedingRollbackKeepsTheContextFromBefore) {
    create_tables();
    if (HasFatalFailure()) return;
    start();
    ASSERT_EQ(submit(open_request(1, true)), SubmitResult::Accepted);
    auto opened = result_of(1);
    ASSERT_EQ(opened.at("ok"), true) << json::serialize(opened);
    // Held apart from the open answer because a run can publish a new context, and the next
    // request must name the one then current.
    json::object context{{"contextId", opened.at("contextId")}, {"contextRevision", opened.at("contextRevision")}};
    auto run = [&](std::int32_t seq, std::string sql) {
        return statement_request(run_request(seq, context, std::move(sql)));
    };
    auto inserted = run(2, "INSERT INTO APP.DEPT VALUES ('D01', 'Sales')");
    ASSERT_EQ(inserted.at("transaction").at("state"), "active") << json::serialize(inserted);
    if (const auto* now = inserted.if_contains("context"); now && now->is_object()) context = now->as_object();

    // DEPTNO is the primary key, so a second D01 fails and puts the manual unit into
    // needsRollback.
    auto repeated = run(3, "INSERT INTO APP.DEPT VALUES ('D01', 'Again')");
    ASSERT_EQ(repeated.at("transaction").at("state"), "needsRollback") << json::serialize(repeated);
    EXPECT_EQ(repeated.at("context"), context) << json::serialize(repeated);

    const std::string text = "SELECT * FROM APP.";
    // The context passed is the one the last answer gave, so the refusal below is about the state
    // of the transaction and not about a stale context.
    auto completion = complete_request(4, context, text, text.size(), "dot");
    ASSERT_EQ(submit(completion), SubmitResult::Accepted);
    auto refused = result_of(4);
    EXPECT_EQ(refused.at("code"), "transactionNeedsRollback") << json::serialize(refused);
    EXPECT_EQ(refused.at("transaction").at("state"), "needsRollback");
}

// A manual session through the editor's requests: a commit keeps what it
// committed, a rollback drops what came after, a unit that needs a rollback
// refuses the commit without sending it, a commit the host rejects leaves the
// unit to be rolled back, and after each boundary the answer's context is the
// one the next run must name.
TEST_F(EditorSessionTest, ManualRunsCommitAndRollBackThroughTheSession) {
    create_tables();
    if (HasFatalFailure()) return;
    start();
    ASSERT_EQ(submit(open_request(1, true)), SubmitResult::Accepted);
    auto opened = result_of(1);
    ASSERT_EQ(opened.at("ok"), true) << json::serialize(opened);
    json::object context{{"contextId", opened.at("contextId")}, {"contextRevision", opened.at("contextRevision")}};
    // Both sending helpers below raise seq first, so the first run after the open has seq 2.
    std::int32_t seq = 1;
    // Each answer names the context the editor goes on with.
    auto follow = [&](const json::object& answer) {
        // An answer without a context object leaves the last known one in place.
        if (const auto* now = answer.if_contains("context"); now && now->is_object()) context = now->as_object();
    };
    auto run = [&](std::string sql) {
        auto answer = statement_request(run_request(++seq, context, std::move(sql)));
        follow(answer);
        return answer;
    };
    auto boundary = [&](std::string_view type) {
        auto answer = statement_request(plain_request(type, ++seq));
        follow(answer);
        return answer;
    };
    // Is itself a run, so it uses up a seq, may move the context and belongs to the current unit
    // of work. The rows are strung together as JSON text, and callers search that for a key such
    // as D01.
    auto depts = [&] {
        auto answer = run("SELECT DEPTNO FROM APP.DEPT ORDER BY DEPTNO");
        std::string out;
        for (const auto& result : answer.at("results").as_array())
            if (const auto* rows = result.as_object().if_contains("rows"))
                for (const auto& row : rows->as_array()) out += json::serialize(row);
        return out;
    };

    ASSERT_EQ(run("INSERT INTO APP.DEPT VALUES ('D01', 'Sales')").at("transaction").at("state"), "active");
    const auto committed = boundary("commit");
    EXPECT_EQ(committed.at("ok"), true) << json::serialize(committed);
    EXPECT_EQ(committed.at("outcome"), "serverAcknowledged");
    EXPECT_TRUE(committed.at("context").is_object()) << json::serialize(committed);
    EXPECT_EQ(committed.at("sessionRetired"), false);

    ASSERT_EQ(run("INSERT INTO APP.DEPT VALUES ('D02', 'Rolled')").at("ok"), true);
    const auto rolled = boundary("rollback");
    EXPECT_EQ(rolled.at("ok"), true) << json::serialize(rolled);
    EXPECT_TRUE(rolled.at("context").is_object());
    // D01 was committed before the rollback and must survive it; D02 came after the commit and
    // must be gone.
    const std::string after_rollback = depts();
    EXPECT_NE(after_rollback.find("D01"), std::string::npos) << after_rollback;
    EXPECT_EQ(after_rollback.find("D02"), std::string::npos) << after_rollback;

    // A failed statement leaves the unit needing a rollback: the commit is
    // refused before anything is sent.
    ASSERT_EQ(run("INSERT INTO APP.DEPT VALUES ('D01', 'Again')").at("transaction").at("state"), "needsRollback");
    // Taken before the refused commit and reused further down: the count is unchanged after
    // notSent and one higher after the commit that the host rejects.
    const auto commits = host_requests("commit");
    const auto refused = boundary("commit");
    EXPECT_EQ(refused.at("ok"), false) << json::serialize(refused);
    EXPECT_EQ(refused.at("code"), "transactionRejected");
    EXPECT_EQ(refused.at("outcome"), "notSent");
    EXPECT_EQ(host_requests("commit"), commits);
    // Ends the failed unit; until this rollback the session would refuse the commit that the next
    // part needs to send.
    EXPECT_EQ(boundary("rollback").at("ok"), true);

    // A commit the host rejects.
    ASSERT_EQ(run("INSERT INTO APP.DEPT VALUES ('D03', 'Rejected')").at("ok"), true);
    fault("sql-refuse", "commit", 1);
    const auto rejected = boundary("commit");
    EXPECT_EQ(rejected.at("ok"), false) << json::serialize(rejected);
    EXPECT_EQ(rejected.at("outcome"), "serverRejected");
    EXPECT_EQ(rejected.at("error").at("category"), "Data");
    // Here the commit did reach the host and was turned down, unlike notSent above, but the unit
    // ends in the same state: it has to be rolled back, and the session itself is kept.
    EXPECT_EQ(rejected.at("transaction").at("state"), "needsRollback");
    EXPECT_EQ(rejected.at("sessionRetired"), false);
    EXPECT_EQ(host_requests("commit"), commits + 1);
    EXPECT_EQ(boundary("rollback").at("ok"), true);
    const std::string after_reject = depts();
    EXPECT_EQ(after_reject.find("D03"), std::string::npos) << after_reject;
    EXPECT_NE(after_reject.find("D01"), std::string::npos);

    // The context the last answer named is the session's: a run naming it
    // is served.
    const auto last = run("SELECT COUNT(*) FROM APP.DEPT");
    EXPECT_EQ(last.at("ok"), true) << json::serialize(last).substr(0, 600);
    ASSERT_EQ(submit(plain_request("close", ++seq)), SubmitResult::Accepted);
    EXPECT_EQ(result_of(seq).at("ok"), true);
    EXPECT_EQ(final().report.at("verified"), true);
}

// A completion that a newer one replaces while the host is still answering
// it: the older is answered "superseded" (with what it sent the host), the
// newer is served.
TEST_F(EditorSessionTest, ACompletionReplacedWhileServedIsAnsweredSuperseded) {
    create_tables();
    if (HasFatalFailure()) return;
    start();
    ASSERT_EQ(submit(open_request(1)), SubmitResult::Accepted);
    auto opened = result_of(1);
    ASSERT_EQ(opened.at("ok"), true);
    const std::string tables = "SELECT * FROM APP.";
    // The two counts are added because the catalog query may open its cursor through either
    // request; a rise in the sum shows that one has arrived.
    const auto before = host_requests("open-describe-fetch") + host_requests("open");
    // The catalog query's reply waits, so the second completion comes while
    // the first is served.
    fault("sql-delay", "open-describe-fetch", 1'500);
    // Both ways of opening get the same delay, so it applies whichever one the query takes.
    fault("sql-delay", "open", 1'500);
    ASSERT_EQ(submit(complete_request(2, opened, tables, tables.size(), "dot")), SubmitResult::Accepted);
    // Polls until the host has counted the request, which proves that the first completion is
    // being served and no longer waits in pending. A second completion sent earlier could replace
    // it at admission, and the test would miss its case.
    for (int i = 0; i < 30'000 && host_requests("open-describe-fetch") + host_requests("open") == before; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(host_requests("open-describe-fetch") + host_requests("open"), before);
    ASSERT_EQ(submit(complete_request(3, opened, tables, tables.size(), "dot")), SubmitResult::Accepted);
    // Answers keep the order of the requests: the replaced completion is settled before the newer
    // one is answered.
    auto older = result_of(2);
    EXPECT_EQ(older.at("ok"), false) << json::serialize(older);
    EXPECT_EQ(older.at("code"), "superseded");
    EXPECT_EQ(older.at("completion").at("status"), "error");
    // What was sent to the host is reported even though the result is dropped; a completion
    // replaced while still waiting has null here.
    ASSERT_TRUE(older.contains("native")) << json::serialize(older);
    auto newer = result_of(3);
    EXPECT_EQ(newer.at("ok"), true) << json::serialize(newer);
    auto names = labels(newer);
    EXPECT_NE(std::find(names.begin(), names.end(), "DEPT"), names.end()) << json::serialize(newer);
}

// A relationships read whose connection drops: its outcome cannot be known,
// so the database session is retired, and the session answers "unavailable"
// without sending anything more.
TEST_F(EditorSessionTest, ARelationshipsReadOfUnknownOutcomeRetiresTheSession) {
    using controller::LspRequestKind;
    create_tables();
    if (HasFatalFailure()) return;
    start();
    auto& shared = *handle->shared;
    ASSERT_EQ(submit(open_request(1, true)), SubmitResult::Accepted);
    auto opened = result_of(1);
    ASSERT_EQ(opened.at("ok"), true);
    controller::OwnerContext owner;
    {
        std::lock_guard lock(shared.lock);
        owner = *controller::owner_context(shared.guarded, kRoute.ownerId);
    }
    const controller::LspCatalogRequest request{.uri = "file:///a.sql",
                                                .owner = owner,
                                                .stamp = {"d", "1", "r", owner.contextId, owner.contextRevision, 0, 0},
                                                .text = "SELECT * FROM APP.EMP"};
    // Both ways of opening the catalog cursor get the fault, so the connection drops whichever one
    // the read uses.
    fault("close", "open-describe-fetch");
    fault("close", "open");
    auto answer = serve_catalog(this, runtime, shared,
                                {.request = request,
                                 .kind = LspRequestKind::relationships,
                                 .target = controller::RelationshipsTarget{
                                     {false, "APP"}, {false, "EMP"}, {false, "APP"}, {false, "DEPT"}}},
                                20);
    // The failure may come as a body with ok false or as an owner failure; both must say
    // unavailable.
    if (answer) {
        EXPECT_EQ(answer->body.at("ok"), false) << json::serialize(answer->body);
        EXPECT_EQ(answer->body.at("code"), "unavailable");
    } else {
        EXPECT_EQ(answer.error(), controller::OwnerFailure::unavailable);
    }
    const auto prepares = host_requests("prepare");
    const auto later = statement_request(
        run_request(2, json::object{{"contextId", opened.at("contextId")}, {"contextRevision", opened.at("contextRevision")}},
                    "SELECT 1 FROM SYSIBM.SYSDUMMY1"));
    EXPECT_EQ(later.at("ok"), false) << json::serialize(later).substr(0, 600);
    EXPECT_EQ(later.at("code"), "unavailable");
    EXPECT_EQ(host_requests("prepare"), prepares);
    ASSERT_EQ(submit(plain_request("close", 3)), SubmitResult::Accepted);
    (void)result_of(3);
    // The connection was lost in the middle of a request, so the report must not claim a verified
    // cleanup.
    EXPECT_EQ(final().report.at("verified"), false);
}

}  // namespace
}  // namespace devoro::editor
