// The shared state of an owned operation, the cancel report it settles into,
// the refusals of a cancel, and owned operations against a scripted server:
// delivery, a deadline while a request is on the wire, a refused start, an
// owner that lets go, and a runner that ends without answering; the
// refusals of enabling cancellation and their order.

#include "DEVORO/database/src/sql/cancel/owned.hpp"
#include "DEVORO/database/tests/support/peer.hpp"
#include "DEVORO/database/tests/support/signed_on.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include "base/async/core.hpp"

#include <gtest/gtest.h>

namespace devoro::sql {
namespace {

using namespace devoro::sql::testing;
using cancel::MainState;
using cancel::SqlCancelReceipt;
using cancel::SqlMainOutcome;
using cancel::SqlOperationState;

// Gives the settle and cancel tests a state with no session or server behind it. A test sets the
// fields it needs by hand: the Refusals cases, for example, match or miss the identity "OP1" and
// set main_state to running or to something else.
std::shared_ptr<SqlOperationState> new_state(asio::io_context& io) {
    auto state = std::make_shared<SqlOperationState>();
    state->executor = io.get_executor();
    state->operation_identity = "OP1";
    state->cancellation_target = "QZDASOINITQUSER     123456";
    return state;
}

// Pins how settle_operation turns the runner's own outcome, the cancel receipt and the condition
// of the exchange into the final report. A start that never happened wins over the given outcome,
// and an unfinished exchange makes the outcome unknown whatever the receipt says. After that the
// outcome is kept as given, and only the decision to retire the session depends on the receipt.
TEST(CancelSettle, ReportRules) {
    // Function 0x1818 is the cancel request id, so this diagnostic belongs to the cancel and not
    // to the main request. It is recorded only for a rejected receipt.
    const SqlDiagnostic refused{.function = 0x1818, .error_class = 1, .return_code = -409};
    // The fields from started to exchange_clean are the inputs; main and retired are what the
    // report must say.
    struct Case {
        std::string_view name;
        bool started;
        SqlCancelReceipt receipt;
        SqlMainOutcome given;
        bool exchange_clean;
        SqlMainOutcome main;
        bool retired;
    };
    // Two rows show the retire rule. Acknowledged with an interrupted operation gives retired
    // false, because the cancel hit the request it was meant for. Acknowledged with a completed
    // operation gives retired true, because the cancel did not show up in the outcome. A notSent
    // receipt does not retire a session whose exchange is clean.
    const Case cases[] = {
        {"refused before any server work", false, SqlCancelReceipt::notRequested, SqlMainOutcome::failed, true,
         SqlMainOutcome::notStarted, false},
        {"completed, no cancel", true, SqlCancelReceipt::notRequested, SqlMainOutcome::completed, true,
         SqlMainOutcome::completed, false},
        {"request still on the wire", true, SqlCancelReceipt::notRequested, SqlMainOutcome::completed, false,
         SqlMainOutcome::unknown, true},
        {"on the wire after an acknowledged cancel", true, SqlCancelReceipt::acknowledged, SqlMainOutcome::interrupted,
         false, SqlMainOutcome::unknown, true},
        {"not sent, completed", true, SqlCancelReceipt::notSent, SqlMainOutcome::completed, true,
         SqlMainOutcome::completed, false},
        {"not sent, failed", true, SqlCancelReceipt::notSent, SqlMainOutcome::failed, true, SqlMainOutcome::failed,
         false},
        {"acknowledged and interrupted", true, SqlCancelReceipt::acknowledged, SqlMainOutcome::interrupted, true,
         SqlMainOutcome::interrupted, false},
        {"acknowledged but completed", true, SqlCancelReceipt::acknowledged, SqlMainOutcome::completed, true,
         SqlMainOutcome::completed, true},
        {"acknowledged but failed", true, SqlCancelReceipt::acknowledged, SqlMainOutcome::failed, true,
         SqlMainOutcome::failed, true},
        {"rejected", true, SqlCancelReceipt::rejected, SqlMainOutcome::completed, true, SqlMainOutcome::completed,
         true},
        {"cancel outcome unknown", true, SqlCancelReceipt::unknown, SqlMainOutcome::completed, true,
         SqlMainOutcome::completed, true},
        {"operation outcome unknown", true, SqlCancelReceipt::notRequested, SqlMainOutcome::unknown, true,
         SqlMainOutcome::unknown, true},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto state = new_state(io);
        state->started = c.started;
        state->receipt = c.receipt;
        // Set to agree with the receipt, so that the report can be checked for carrying the flag
        // over in the acknowledged rows and leaving it false in the others.
        state->control_socket_shutdown = c.receipt == SqlCancelReceipt::acknowledged;
        if (c.receipt == SqlCancelReceipt::rejected) state->diagnostic = refused;
        auto report = zezuz::testing::run(cancel::settle_operation(state, c.given, c.exchange_clean));
        EXPECT_EQ(report.main, c.main) << c.name;
        EXPECT_EQ(report.retired, c.retired) << c.name;
        EXPECT_EQ(report.receipt, c.receipt) << c.name;
        EXPECT_EQ(report.control_socket_shutdown, c.receipt == SqlCancelReceipt::acknowledged) << c.name;
        EXPECT_EQ(report.diagnostic.has_value(), c.receipt == SqlCancelReceipt::rejected) << c.name;
        // Settling ends in this state for every row, including the operation that never started
        // and those with an unknown outcome.
        EXPECT_EQ(state->main_state, MainState::settled) << c.name;
    }
}

// The operation may end while its cancel is still being sent. Settling must then wait, because the
// receipt that decides the report is not recorded yet.
TEST(CancelSettle, WaitsForTheAttemptInFlight) {
    asio::io_context io;
    auto state = new_state(io);
    state->started = true;
    state->cancel_in_flight = true;
    std::optional<cancel::SqlCancelReport> report;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            report = co_await cancel::settle_operation(state, SqlMainOutcome::interrupted, true);
        },
        asio::detached);
    // poll runs what is ready and returns without blocking, which lets the settling coroutine
    // reach its wait. A call to run could block here, since nothing has ended the attempt yet.
    io.poll();
    EXPECT_FALSE(report) << "settled before the attempt recorded its receipt";
    {
        // The attempt's guard ends armed: the receipt becomes unknown.
        cancel::CancelAttemptGuard guard(state);
    }
    // An io_context that ran out of work stays stopped, and a later run would return at once
    // without resuming the coroutine. restart clears that condition.
    io.restart();
    io.run();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->receipt, SqlCancelReceipt::unknown);
    // The outcome given was interrupted and the exchange was clean, so the unknown receipt alone
    // retires the session.
    EXPECT_TRUE(report->retired);
    EXPECT_FALSE(state->cancel_in_flight);
}

// Each row departs in one way from a running operation that could be cancelled, so the expected
// error can be traced to a single rule. The row with the identity "OP" shows that the whole
// identity is compared and not just its beginning.
TEST(CancelOperation, Refusals) {
    struct Case {
        std::string_view name;
        std::string identity;
        MainState main_state;
        bool abandoned;
        bool in_flight;
        SqlCancelReceipt receipt;
        bool control;
        std::string_view error;
        ErrorCategory category;
    };
    // One message covers every state in which no attempt may begin: not running, owner gone,
    // attempt in flight, or a receipt already recorded. A missing control connection has its own
    // message.
    const std::string_view inactive = "SQL cancellation is not active or was already attempted";
    const Case cases[] = {
        {"foreign identity", "OP2", MainState::running, false, false, SqlCancelReceipt::notRequested, true,
         "foreign SQL operation identity", ErrorCategory::InvalidInput},
        {"identity prefix only", "OP", MainState::running, false, false, SqlCancelReceipt::notRequested, true,
         "foreign SQL operation identity", ErrorCategory::InvalidInput},
        {"not running yet", "OP1", MainState::idle, false, false, SqlCancelReceipt::notRequested, true, inactive,
         ErrorCategory::Conflict},
        {"finished", "OP1", MainState::finished, false, false, SqlCancelReceipt::notRequested, true, inactive,
         ErrorCategory::Conflict},
        {"owner gone", "OP1", MainState::running, true, false, SqlCancelReceipt::notRequested, true, inactive,
         ErrorCategory::Conflict},
        {"attempt in flight", "OP1", MainState::running, false, true, SqlCancelReceipt::notRequested, true, inactive,
         ErrorCategory::Conflict},
        {"already attempted", "OP1", MainState::running, false, false, SqlCancelReceipt::notSent, true, inactive,
         ErrorCategory::Conflict},
        {"no control connection", "OP1", MainState::running, false, false, SqlCancelReceipt::notRequested, false,
         "SQL cancellation control connection is unavailable", ErrorCategory::Conflict},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto state = new_state(io);
        state->main_state = c.main_state;
        state->abandoned = c.abandoned;
        state->cancel_in_flight = c.in_flight;
        state->receipt = c.receipt;
        // A default session with no connection is enough, as these calls are refused before the
        // control connection is needed.
        if (c.control) state->control_connection = std::make_unique<SqlSession>();
        auto refused = zezuz::testing::run(cancel::cancel_operation(state, c.identity));
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().display(), c.error) << c.name;
        EXPECT_EQ(refused.error().category(), c.category) << c.name;
        // Nothing changed.
        EXPECT_EQ(state->control_connection != nullptr, c.control) << c.name;
        // The receipt doubles as the record that an attempt was made. If a refusal changed it, a
        // later valid cancel would be turned away as already attempted.
        EXPECT_EQ(state->receipt, c.receipt) << c.name;
        EXPECT_EQ(state->cancel_in_flight, c.in_flight) << c.name;
    }
}

// Covers the gap between accepting a cancel and running it. A cancel sent after the operation
// ended could hit whatever the job runs next, so the attempt must end as notSent.
TEST(CancelOperation, AttemptThatFindsTheOperationEndedSendsNothing) {
    asio::io_context io;
    auto state = new_state(io);
    // The cancel passed its checks while the operation ran; the operation
    // ended before the cancel task started.
    state->started = true;
    state->cancel_in_flight = true;
    state->main_state = MainState::finished;
    auto control = std::make_unique<SqlSession>();
    // Ownership moves into run_cancellation below, so the plain pointer is kept only to compare
    // addresses afterwards.
    const SqlSession* kept = control.get();
    zezuz::testing::run(cancel::run_cancellation(cancel::CancelAttemptGuard(state), state, std::move(control)));
    // An attempt guard that ends armed leaves unknown, as the test above on the attempt in flight
    // shows. notSent therefore means that the attempt recorded its own result.
    EXPECT_EQ(state->receipt, SqlCancelReceipt::notSent);
    EXPECT_EQ(state->control_connection.get(), kept) << "the control connection is kept for the next operation";
    EXPECT_FALSE(state->cancel_in_flight);
    // The attempt is no longer in flight, so settling does not have to wait. The comparison covers
    // the whole report: the fields not named keep their defaults, and the session is not retired.
    auto report = zezuz::testing::run(cancel::settle_operation(state, SqlMainOutcome::completed, true));
    EXPECT_EQ(report,
              (cancel::SqlCancelReport{.receipt = SqlCancelReceipt::notSent, .main = SqlMainOutcome::completed}));
    // One attempt per operation.
    state->main_state = MainState::running;
    // With main_state back at running, the identity matching and the control connection in place,
    // the notSent receipt is the only ground left for the refusal.
    auto second = zezuz::testing::run(cancel::cancel_operation(state, "OP1"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "SQL cancellation is not active or was already attempted");
}

// An error counts as interrupted only when its diagnostic carries both SQLCODE -952 and SQLSTATE
// 57014. Either one alone, or with a different partner, is an ordinary failure.
TEST(CancelClassify, InterruptedOnlyForTheCancelDiagnostic) {
    const auto error = [](std::optional<std::int32_t> code, std::optional<std::string> state) {
        // The return code is -952 in every diagnostic built here. The case without an SQLCODE thus
        // shows that the return code is not taken in its place.
        return new_diagnostic_error(ErrorCategory::Data,
                                    SqlDiagnosticError(SqlDiagnostic{.function = 0x1804,
                                                                     .error_class = 2,
                                                                     .return_code = -952,
                                                                     .sqlcode = code,
                                                                     .sqlstate = std::move(state)}));
    };
    EXPECT_EQ(cancel::classify_error(error(-952, "57014")), SqlMainOutcome::interrupted);
    EXPECT_EQ(cancel::classify_error(error(-952, "57015")), SqlMainOutcome::failed);
    EXPECT_EQ(cancel::classify_error(error(-952, std::nullopt)), SqlMainOutcome::failed);
    EXPECT_EQ(cancel::classify_error(error(std::nullopt, "57014")), SqlMainOutcome::failed);
    EXPECT_EQ(cancel::classify_error(error(-204, "57014")), SqlMainOutcome::failed);
    // Both numbers appear in the message but no diagnostic is attached, so the classification must
    // not come from reading the text.
    EXPECT_EQ(cancel::classify_error(new_zezuz_error(ErrorCategory::Data, "SQLCODE -952 57014")),
              SqlMainOutcome::failed);
}

// An operation of the tests: one open request whose reply must be clean.
awaitable<Result<int>> open_once(SqlSession& session, TimePoint deadline) {
    // The session is held by reference across this suspension, so the caller has to keep it alive
    // until the awaitable completes.
    auto reply = co_await exchange_request(session, wire::open_cursor_request(), deadline);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A reply can arrive and parse correctly and still report a server error, so a successful
    // exchange is not yet a successful open.
    if (auto diagnostic = wire::reply_diagnostic(*reply)) co_return std::unexpected(std::move(*diagnostic));
    // An arbitrary value that the delivery test looks for, to prove that the result travelled from
    // the runner to the owner.
    co_return 7;
}

// Wraps open_once as a copyable object that start_owned_operation can take over and call with the
// session and deadline.
struct OpenOnce {
    awaitable<Result<int>> operator()(SqlSession& session, TimePoint deadline) const {
        return open_once(session, deadline);
    }
};

// A server that answers `answered` requests and then reads on without answering.
std::function<awaitable<void>(tcp::socket&)> answering_to_end(std::size_t answered, bool& saw_end) {
    // saw_end is captured by reference and must outlive the peer. The coroutine also reaches its
    // captures through the closure, so the std::function has to live until the coroutine ends.
    return [answered, &saw_end](tcp::socket& s) -> awaitable<void> {
        for (std::size_t i = 0;; ++i) {
            Bytes request = co_await read_request(s);
            // An empty request means that the client closed its end, which is the only way out of
            // this loop. A test that leaves the connection open keeps the peer reading.
            if (request.empty()) {
                saw_end = true;
                co_return;
            }
            // The word at offset 20 is the ORS bitmap; 0 means that the request asks for no reply
            // sections, so none is sent. The index counts requests read, so such a request uses up
            // one of the answered places too.
            if (i >= answered || get32(request, 20) == 0) continue;
            const std::vector<Section> sections{{0x3807, sqlca(0, "00000")}};
            // The correlation, request id and handle are copied from the request, because the
            // client checks a reply against the ones it expects. With SQLCODE 0 and SQLSTATE 00000
            // the reply yields no diagnostic.
            const Bytes reply = statement_reply(get32(request, 12), get16(request, 18), get16(request, 28), sections);
            co_await write(s, reply);
        }
    };
}

// Connects a session to the scripted peer and hands it to the body by value, so that a test can
// move it into an owned operation. Time comes from the test's clock, so a deadline passes only
// when the test advances it.
void with_clocked_session(std::function<awaitable<void>(tcp::socket&)> peer, base::async::ManualClock& clock,
                  std::function<awaitable<void>(SqlSession)> body) {
    run_peer(std::move(peer), [&](std::uint16_t port) -> awaitable<void> {
        auto session = co_await session_to(port, clock);
        EXPECT_TRUE(session);
        // The gtest ASSERT macros use a plain return, which a coroutine does not allow. The client
        // bodies therefore pair an EXPECT with a check and co_return.
        if (!session) co_return;
        session->attributes.job_identifier = "QZDASOINITQUSER     123456";
        co_await body(std::move(*session));
    });
}

TEST(OwnedOperation, DeliversTheSessionWithResultAndReport) {
    base::async::ManualClock clock;
    bool saw_end = false;
    with_clocked_session(answering_to_end(2, saw_end), clock, [&](SqlSession session) -> awaitable<void> {
        // Starting an owned operation requires a control connection. No cancel is issued in this
        // test, so an empty session will do.
        session.control_connection = std::make_unique<SqlSession>();
        const auto ex = co_await asio::this_coro::executor;
        // The second round proves that a delivered session can be used again at once. Each round
        // sends one open request, which is why the peer answers 2.
        for (int round = 0; round < 2; ++round) {
            auto started = start_owned_operation<int>(std::move(session), ex, OpenOnce{}, completed_outcome<int>);
            EXPECT_TRUE(started);
            if (!started) co_return;
            EXPECT_EQ(started->operation_identity().size(), 49u);
            // The letter sits at index 32 of 49 characters, so 32 characters come before it and 16
            // after it.
            EXPECT_EQ(started->operation_identity()[32], 'O');
            auto delivery = co_await await_owned_result(std::move(*started));
            EXPECT_TRUE(delivery);
            if (!delivery) co_return;
            EXPECT_TRUE(delivery->result && *delivery->result == 7);
            EXPECT_EQ(delivery->report, (cancel::SqlCancelReport{.main = SqlMainOutcome::completed}));
            // The start moved the session away, so it has to be taken back from the delivery
            // before the next round can move it again.
            session = std::move(delivery->session);
            // Back with its control connection: the next owned operation starts without enabling again.
            EXPECT_NE(session.control_connection, nullptr);
            // The link to the shared state must be gone, because enable_cancellation treats a
            // session that still has one as busy.
            EXPECT_EQ(session.operation, nullptr);
            EXPECT_FALSE(session.retired);
        }
    });
}

TEST(OwnedOperation, DeadlineWhileTheRequestIsOnTheWireRetiresTheSession) {
    base::async::ManualClock clock;
    bool saw_end = false;
    with_clocked_session(answering_to_end(0, saw_end), clock, [&](SqlSession session) -> awaitable<void> {
        session.control_connection = std::make_unique<SqlSession>();
        // Read before the session is moved into the operation, as it is needed later to advance
        // the clock.
        const auto timeout = session.timeout;
        auto started = start_owned_operation<int>(std::move(session), co_await asio::this_coro::executor, OpenOnce{},
                                                  completed_outcome<int>);
        EXPECT_TRUE(started);
        if (!started) co_return;
        while (clock.sleepers() == 0) co_await base::async::yield_now();
        {
            // The runner shares this state, so main_state is read under its mutex. The scope
            // releases the lock before the clock moves and the runner resumes.
            std::lock_guard lock(started->state()->mutex);
            EXPECT_EQ(started->state()->main_state, MainState::running);
        }
        // The loop above waited for a sleeper on the clock, so the deadline timer is already set
        // and this advance expires it.
        clock.advance(timeout);
        auto delivery = co_await await_owned_result(std::move(*started));
        EXPECT_TRUE(delivery);
        if (!delivery) co_return;
        EXPECT_EQ(error_text(delivery->result), kDeadlineExpired);
        EXPECT_EQ(delivery->result.error().category(), ErrorCategory::Connection);
        // The request was sent but no reply came, so the server may or may not have carried it
        // out. Reporting failed would claim more than the client knows.
        EXPECT_EQ(delivery->report.main, SqlMainOutcome::unknown);
        EXPECT_TRUE(delivery->report.retired);
        auto refused = co_await exchange_request(delivery->session, wire::open_cursor_request(),
                                                 delivery->session.operation_deadline());
        // The retired session turns the next request away. A late reply to the first request could
        // otherwise be read as the answer to a new one.
        EXPECT_EQ(error_text(refused), kRetiredSession);
        delivery->session.connection.reset();
    });
}

TEST(OwnedOperation, StartRefusalsGiveTheSessionBack) {
    base::async::ManualClock clock;
    bool saw_end = false;
    with_clocked_session(answering_to_end(1, saw_end), clock, [&](SqlSession session) -> awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto refused = start_owned_operation<int>(std::move(session), ex, OpenOnce{}, completed_outcome<int>);
        EXPECT_FALSE(refused);
        if (refused) co_return;
        EXPECT_EQ(refused.error().error.display(), "enable cancellation before starting an owned SQL operation");
        EXPECT_EQ(refused.error().error.category(), ErrorCategory::Conflict);
        // A refused start returns the session inside its error. Without this move the caller would
        // be left with a moved-from session and lose its connection.
        session = std::move(refused.error().session);

        // Outside the runtime the start is refused too.
        session.control_connection = std::make_unique<SqlSession>();
        asio::io_context elsewhere;
        // The second context is never run, so this refusal has to come from the start call itself
        // and not from a spawned runner.
        auto outside = start_owned_operation<int>(std::move(session), elsewhere.get_executor(), OpenOnce{},
                                                  completed_outcome<int>);
        EXPECT_FALSE(outside);
        if (outside) co_return;
        EXPECT_EQ(outside.error().error.category(), ErrorCategory::InvalidInput);
        session = std::move(outside.error().session);
        EXPECT_NE(session.control_connection, nullptr);

        // The session is as it was: a request goes through.
        auto open = co_await open_once(session, session.operation_deadline());
        EXPECT_TRUE(open) << error_text(open);
        session.connection.reset();
    });
}

// The handle is dropped before any delivery. The runner is then the only one left holding the
// session, so closing the connection falls to it.
TEST(OwnedOperation, OwnerThatLetsGoLeavesTheCloseToTheRunner) {
    base::async::ManualClock clock;
    bool saw_end = false;
    with_clocked_session(answering_to_end(1, saw_end), clock, [&](SqlSession session) -> awaitable<void> {
        session.control_connection = std::make_unique<SqlSession>();
        std::weak_ptr<SqlOperationState> state;
        {
            auto started = start_owned_operation<int>(std::move(session), co_await asio::this_coro::executor,
                                                      OpenOnce{}, completed_outcome<int>);
            EXPECT_TRUE(started);
            if (!started) co_return;
            // A weak pointer lets the test watch for the runner's end without keeping the state
            // alive itself; the wait below would not finish with a shared one.
            state = started->state();
        }
        // The runner finishes, finds the owner gone and closes the session.
        while (!state.expired()) co_await base::async::yield_now();
    });
    // Checked after the peer has finished. The body gave the session away and never closed it, so
    // the end that the peer saw came from the runner.
    EXPECT_TRUE(saw_end) << "the session's connection was not shut down";
}

// The other side of the handover: the runner has delivered and is gone, so an unread delivery,
// session included, belongs to the handle.
TEST(OwnedOperation, OwnerThatLetsGoAfterTheDeliveryClosesTheSession) {
    base::async::ManualClock clock;
    bool saw_end = false;
    with_clocked_session(answering_to_end(1, saw_end), clock, [&](SqlSession session) -> awaitable<void> {
        session.control_connection = std::make_unique<SqlSession>();
        auto started = start_owned_operation<int>(std::move(session), co_await asio::this_coro::executor, OpenOnce{},
                                                  completed_outcome<int>);
        EXPECT_TRUE(started);
        if (!started) co_return;
        // The optional lets the test choose the moment of release, first waiting until the handle
        // holds the only reference to the state.
        std::optional<SqlOwnedOperation<int>> handle;
        handle.emplace(std::move(*started));
        // The runner holds the state until it has sent its delivery.
        while (handle->state().use_count() > 1) co_await base::async::yield_now();
        // A finished runner must not close a session that it has delivered; the connection stays
        // open as long as the handle lives.
        EXPECT_FALSE(saw_end);
        handle.reset();
        // The handle's release starts the close in the background.
        while (!saw_end) co_await base::async::yield_now();
    });
    EXPECT_TRUE(saw_end) << "the delivered session was not closed";
}

TEST(OwnedOperation, RunnerEndedWithoutAnswer) {
    asio::io_context io;
    auto [sender, receiver] = base::async::oneshot<OwnedOperationDelivery<int>>();
    // Built directly from a receiver and a state, with no runner, so that the lost sender is the
    // only event the awaiting side can see.
    SqlOwnedOperation<int> operation(std::move(receiver), new_state(io));
    { auto gone = std::move(sender); }
    // Destroying the sender has to wake the waiter with an error instead of leaving it suspended.
    // No session comes back in this case.
    auto result = zezuz::testing::run(await_owned_result(std::move(operation)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "SQL owned runner ended unexpectedly; operation and cleanup outcomes are unknown");
    EXPECT_EQ(result.error().category(), ErrorCategory::Connection);
}

// Each case breaks the session's readiness in one or more ways; the first
// refusal in the fixed order wins and nothing is connected.
TEST(EnableCancellation, RefusalsInTheirOrder) {
    using Break = void (*)(SqlSession&);
    // The user field is the profile of the sign-on context, compared with the session's own
    // "TESTUSER". It must match in full, but case does not matter: "testuser" gets past the
    // profile check and is refused only for its current statement.
    struct Case {
        std::string_view name;
        Break breaks;
        std::string_view user;
        std::string_view message;
        ErrorCategory category;
    };
    // The scope id is what makes the address unusable for a cancel. A row below uses IPv6 without
    // one and gets as far as the level check.
    static constexpr Break scoped = [](SqlSession& s) {
        s.peer = {.address = "fe80::1", .port = 8471, .ipv6 = true, .scope_id = 2};
    };
    // One below the release that every case starts with, "V7R5M00005". The row with "V7R5M0005"
    // also ends in 5 but is one character short, so it is refused for its form.
    static constexpr Break low_level = [](SqlSession& s) { s.attributes.server_release = "V7R5M00004"; };
    static constexpr Break with_statement = [](SqlSession& s) { s.statement.emplace(); };
    const Case cases[] = {
        {"retired before everything",
         [](SqlSession& s) {
             s.retired = true;
             scoped(s);
             low_level(s);
             with_statement(s);
         },
         "OTHER", kRetiredSession, ErrorCategory::Connection},
        {"scoped IPv6 before the level",
         [](SqlSession& s) {
             scoped(s);
             low_level(s);
             with_statement(s);
         },
         "OTHER", kScopedCancelEndpoint, ErrorCategory::Unsupported},
        {"IPv6 without scope is no refusal",
         [](SqlSession& s) {
             s.peer = {.address = "::1", .port = 8471, .ipv6 = true};
             low_level(s);
         },
         "TESTUSER", kCancelLevelUnsupported, ErrorCategory::Unsupported},
        {"level below 5 before the profile",
         [](SqlSession& s) {
             low_level(s);
             with_statement(s);
         },
         "OTHER", kCancelLevelUnsupported, ErrorCategory::Unsupported},
        {"release not well formed", [](SqlSession& s) { s.attributes.server_release = "V7R5M0005"; }, "TESTUSER",
         kCancelLevelUnsupported, ErrorCategory::Unsupported},
        {"other profile before the session state", with_statement, "OTHER", kCancelProfileChanged,
         ErrorCategory::Authentication},
        {"longer profile", [](SqlSession&) {}, "TESTUSERS", kCancelProfileChanged, ErrorCategory::Authentication},
        {"profile in other case, current statement", with_statement, "testuser", kCancelSessionBusy,
         ErrorCategory::Conflict},
        {"control connection already", [](SqlSession& s) { s.control_connection = std::make_unique<SqlSession>(); },
         "TESTUSER", kCancelSessionBusy, ErrorCategory::Conflict},
        {"cursor close pending", [](SqlSession& s) { s.cursor_close_pending = true; }, "TESTUSER", kCancelSessionBusy,
         ErrorCategory::Conflict},
        {"statement release owed", [](SqlSession& s) { s.statement_created = true; }, "TESTUSER", kCancelSessionBusy,
         ErrorCategory::Conflict},
        {"marker descriptor release owed", [](SqlSession& s) { s.parameter_descriptor_created = true; }, "TESTUSER",
         kCancelSessionBusy, ErrorCategory::Conflict},
        {"incomplete exchange", [](SqlSession& s) { s.connection->exchange_in_progress = true; }, "TESTUSER",
         kCancelSessionBusy, ErrorCategory::Conflict},
        {"owned operation state", [](SqlSession& s) { s.operation = std::make_shared<SqlOperationState>(); },
         "TESTUSER", kCancelSessionBusy, ErrorCategory::Conflict},
    };
    bool saw_end = false;
    run_peer(
        [&](tcp::socket& s) -> awaitable<void> {
            // Nothing may be sent: the peer only waits for the client's end.
            saw_end = co_await peer_sees_end(s);
        },
        [&](std::uint16_t port) -> awaitable<void> {
            base::async::ManualClock clock;
            auto opened = co_await session_to(port, clock);
            EXPECT_TRUE(opened);
            if (!opened) co_return;
            SqlSession& session = *opened;
            for (const auto& c : cases) {
                // All cases share one session, so everything that a case may break is put back
                // first. A field added to a break function has to be reset here too, or it would
                // decide the cases after it.
                session.retired = false;
                session.peer = {.address = "127.0.0.1", .port = 8471};
                session.attributes.server_release = "V7R5M00005";
                session.user_profile = "TESTUSER";
                session.control_connection.reset();
                session.statement.reset();
                session.cursor_close_pending = session.statement_created = false;
                session.parameter_descriptor_created = false;
                // Only the flag is cleared. The connection itself has to stay, because one of the
                // break functions reaches through it.
                session.connection->exchange_in_progress = false;
                session.operation.reset();
                c.breaks(session);
                // Read after the break, since one case installs a control connection itself. A
                // refusal must neither add one nor take that one away.
                const bool had_control = session.control_connection != nullptr;
                auto refused =
                    co_await enable_cancellation(session, testing::signed_on(2, "Secret1", std::string(c.user)));
                EXPECT_EQ(error_text(refused), c.message) << c.name;
                // Reading the error of a result that holds a value is undefined, so an unexpected
                // success is reported by the text check above and skipped here.
                if (!refused) {
                    EXPECT_EQ(refused.error().category(), c.category) << c.name;
                }
                EXPECT_EQ(session.control_connection != nullptr, had_control) << c.name;
            }
            // A context without a signed-on profile is another profile.
            session.statement.reset();
            // The last row left its operation state in the session, which alone would be refused
            // as busy. The profile message shows that the profile is checked first.
            auto anonymous = co_await enable_cancellation(session, zezuz::SignedOnContext{});
            EXPECT_EQ(error_text(anonymous), kCancelProfileChanged);
            // Closing the client's end lets the waiting peer finish.
            session.connection.reset();
        });
    EXPECT_TRUE(saw_end);
}

}  // namespace
}  // namespace devoro::sql
