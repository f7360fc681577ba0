// The request exchange of a session against a scripted loopback server:
// correlation and frame bounds, the byte budget, the operation deadline on an
// injected clock, the incomplete-exchange rule, transaction bookkeeping of
// manual sessions and the send-only cursor close.

#include "DEVORO/database/src/sql/exchange/session.hpp"
#include "DEVORO/database/tests/support/peer.hpp"

#include "base/async/core.hpp"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace devoro::sql {
namespace {

using namespace devoro::sql::testing;
using base::async::ManualClock;

// Starting point for the fetch tests. Its bitmap 0xC6000000 is what the peer should see when
// warnings are off; the exchange may set further bits before sending.
wire::SqlRequest fetch_request() {
    wire::SqlRequest r{.request_id = wire::kFetch, .ors_bitmap = 0xC6000000, .handle = 1};
    wire::push_u16_parameter(r, 0x380E, 0);
    wire::push_u32_parameter(r, 0x380C, 10);
    return r;
}

TEST(Exchange, CorrelationIdsAndTheirBudget) {
    std::vector<Bytes> seen;
    with_session(answering({reply_of()}, &seen), [&](SqlSession& session) -> awaitable<void> {
        // The id is incremented before it is used, so starting at 0xFFFFFFFE sends the first
        // request as 0xFFFFFFFF. The second call has no id left and must be refused, not wrapped
        // round to 0.
        session.correlation_id = 0xFFFFFFFE;
        auto first = co_await exchange_request(session, fetch_request(), session.operation_deadline());
        EXPECT_TRUE(first);
        auto second = co_await exchange_request(session, fetch_request(), session.operation_deadline());
        EXPECT_EQ(error_text(second), "SQL correlation budget exhausted");
        session.connection.reset();
    });
    // The fatal form stops the test here if nothing was recorded, so the index below cannot run
    // past the end.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(get32(seen[0], 12), 0xFFFFFFFFu);
}

TEST(Exchange, RequestFrameLimit) {
    // Builds a request whose whole frame is `total` bytes. The 46 bytes taken off are the 40
    // before the parameters, then the parameter's 4-byte length and 2-byte code. For 1'048'576 the
    // value is 1'048'530 bytes long. `total` must be at least 46, or the unsigned subtraction
    // wraps.
    auto sized = [](std::size_t total) {
        wire::SqlRequest r{.request_id = wire::kExecute, .ors_bitmap = 0xC2000000, .handle = 1};
        wire::push_parameter(r, 0x3811, base::SecureBuffer(total - 46));
        return r;
    };
    std::vector<Bytes> seen;
    with_session(answering({reply_of()}, &seen), [&](SqlSession& session) -> awaitable<void> {
        // One byte over the limit goes first, so that the exact-size request after it also shows
        // that a refused frame leaves the session usable.
        auto over = co_await exchange_request(session, sized(1'048'577), session.operation_deadline());
        EXPECT_EQ(error_text(over), "SQL request exceeds the 1 MiB frame limit");
        // The size check comes before any write, so no exchange has been started that would need
        // finishing.
        EXPECT_FALSE(session.incomplete_exchange());
        auto exact = co_await exchange_request(session, sized(1'048'576), session.operation_deadline());
        EXPECT_TRUE(exact) << error_text(exact);
        session.connection.reset();
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size(), 1'048'576u);
}

TEST(Exchange, OperationByteBudget) {
    // The same 46 bytes of framing apply to a reply with one section, which makes each of these
    // exactly 1'048'576 bytes.
    const ReplyFor mebibyte = reply_of({Section{wire::kResultDataCp, Bytes(1'048'576 - 46, 1)}});
    std::vector<Bytes> seen;
    with_session(answering({mebibyte, mebibyte, mebibyte, mebibyte, reply_of()}, &seen),
                 [&](SqlSession& session) -> awaitable<void> {
                     // Taken once and passed to every call below, so that the fetches run as steps
                     // of one operation and their replies add up.
                     const auto deadline = session.operation_deadline();
                     for (int i = 0; i < 4; ++i) {
                         auto r = co_await exchange_request(session, fetch_request(), deadline);
                         EXPECT_TRUE(r) << i << " " << error_text(r);
                     }
                     // Whole frames are counted: 4 x 1'048'576 = 4'194'304. Reaching this total is
                     // still accepted; the small fifth reply is what goes over.
                     EXPECT_EQ(session.reply_bytes, 4'194'304u);
                     auto over = co_await exchange_request(session, fetch_request(), deadline);
                     EXPECT_EQ(error_text(over), "SQL operation exceeded its byte budget");
                     // The refused reply leaves its exchange unfinished, so the session turns down
                     // further requests even though the deadline has not passed.
                     auto next = co_await exchange_request(session, fetch_request(), deadline);
                     EXPECT_EQ(error_text(next),
                               "session has an incomplete exchange; reconnect before issuing another request");
                     // A non-fatal expectation carries on after a failure, so the error is read
                     // only when there is one.
                     if (!next) {
                         EXPECT_EQ(next.error().category(), ErrorCategory::Connection);
                     }
                     session.connection.reset();
                 });
    // Five, not six: the fifth request was sent before its reply broke the budget, while the sixth
    // was refused locally.
    EXPECT_EQ(seen.size(), 5u);
}

TEST(Exchange, DeadlineDuringTheReplyIsNotReplayed) {
    // Time moves only when the test advances this clock, so the expiry does not depend on how fast
    // the machine runs.
    ManualClock clock;
    bool request_taken = false;
    int requests = 0;
    asio::io_context* io_used = nullptr;
    (void)io_used;
    run_peer(
        [&](tcp::socket& s) -> awaitable<void> {
            // An empty read means the client ended the stream, so only real requests are counted.
            if (!(co_await read_request(s)).empty()) ++requests;
            request_taken = true;
            // Never answers; a second request would arrive here.
            if (!(co_await read_request(s)).empty()) ++requests;
        },
        [&](std::uint16_t port) -> awaitable<void> {
            auto session = co_await session_to(port, clock);
            EXPECT_TRUE(session);
            // The fatal gtest assertions contain a plain `return`, which a coroutine does not
            // allow. Hence an expectation followed by an explicit `co_return`.
            if (!session) co_return;
            const auto deadline = session->operation_deadline();
            auto ex = co_await asio::this_coro::executor;
            // The exchange below suspends this coroutine, so a second one has to move the clock.
            // It polls until the peer holds the request and something is sleeping on the clock.
            // Advancing sooner could expire the deadline before the request was sent, which would
            // test a different path.
            asio::co_spawn(
                ex,
                [&]() -> awaitable<void> {
                    while (!(request_taken && clock.sleepers() > 0)) co_await base::async::yield_now();
                    clock.advance(std::chrono::seconds(10));
                },
                asio::detached);
            auto r = co_await exchange_request(*session, fetch_request(), deadline);
            EXPECT_EQ(error_text(r), "SQL operation deadline expired; no request was replayed");
            if (!r) {
                EXPECT_EQ(r.error().category(), ErrorCategory::Connection);
            }
            // A fresh deadline does not revive the session: the reply to the first request is
            // still outstanding, so a later one could not be matched reliably.
            auto again = co_await exchange_request(*session, fetch_request(), session->operation_deadline());
            EXPECT_FALSE(again);
            session->connection.reset();
        });
    // Covers both halves of the rule: the timed-out request was not sent again, and the follow-up
    // call wrote nothing.
    EXPECT_EQ(requests, 1);
}

TEST(Exchange, RefusalsWriteNothing) {
    std::vector<Bytes> seen;
    with_session(answering({}, &seen), [&](SqlSession& session) -> awaitable<void> {
        // The two blocking conditions are set by hand, one at a time. The retired flag is cleared
        // again before the second call, so that the incomplete exchange alone causes that refusal.
        session.retired = true;
        auto retired = co_await exchange_request(session, fetch_request(), session.operation_deadline());
        EXPECT_EQ(error_text(retired), "SQL session is retired after an uncertain operation; close it");
        session.retired = false;
        session.connection->exchange_in_progress = true;
        auto incomplete = co_await exchange_request(session, fetch_request(), session.operation_deadline());
        EXPECT_EQ(error_text(incomplete),
                  "session has an incomplete exchange; reconnect before issuing another request");
        session.connection.reset();
    });
    EXPECT_TRUE(seen.empty());
}

TEST(Exchange, MessageTextBitAndWarnings) {
    std::vector<Bytes> seen;
    with_session(answering({reply_of({{wire::kSqlcaCp, sqlca(466, "01003")}}), reply_of()}, &seen),
                 [&](SqlSession& session) -> awaitable<void> {
                     // Collecting warnings adds bit 0x20000000 to the request's bitmap: 0xC6000000
                     // becomes 0xE6000000. The reply's positive SQLCODE 466 is then stored as a
                     // warning and the exchange still succeeds.
                     session.warnings.collect_warnings = true;
                     session.statement = SqlPreparedStatement{.strict = true};
                     EXPECT_TRUE(co_await exchange_request(session, fetch_request(), session.operation_deadline()));
                     EXPECT_EQ(session.warnings.warnings.size(), 1u);
                     session.warnings.collect_warnings = false;
                     // With collection off, the same request must go out with its bitmap
                     // unchanged.
                     EXPECT_TRUE(co_await exchange_request(session, fetch_request(), session.operation_deadline()));
                     session.connection.reset();
                 });
    ASSERT_EQ(seen.size(), 2u);
    // Offset 20 of the frame holds the bitmap.
    EXPECT_EQ(get32(seen[0], 20), 0xE6000000u);
    EXPECT_EQ(get32(seen[1], 20), 0xC6000000u);
}

// A request without parameters. The transaction tests depend on the request id and the reply, not
// on a meaningful body.
wire::SqlRequest request_with_id(std::uint16_t id) {
    return wire::SqlRequest{.request_id = id, .ors_bitmap = 0xC2000000, .handle = 1};
}

TEST(Exchange, ManualTransactionStates) {
    const ReplyFor end_of_data = reply_of({{wire::kSqlcaCp, sqlca(100, "02000")}}, 1, 100);
    const ReplyFor failed = reply_of({{wire::kSqlcaCp, sqlca(-204, "42704")}}, 2, -1);
    // One exchange of a case. A null `reply` marks a request that must be refused before it is
    // sent; `after` is the state expected once the call returns, whether it succeeded or not.
    struct Step {
        std::uint16_t request;
        ReplyFor reply;
        std::string_view error;  // "" when the exchange returns the reply
        SqlTransactionState after;
    };
    struct Case {
        std::string_view name;
        SqlTransactionState start;
        std::vector<Step> steps;
    };
    // A fetch makes an idle transaction active even when it only reports the end of data, whereas
    // a prepare does not. A failed fetch still hands its reply to the caller but moves the state
    // to NeedsRollback, which blocks the execute after it. A failed kDeleteRpb leaves Active as it
    // was.
    const Case cases[] = {
        {"prepare leaves idle",
         SqlTransactionState::Idle,
         {{wire::kPrepareDescribe, reply_of(), "", SqlTransactionState::Idle}}},
        {"fetch to the end of data",
         SqlTransactionState::Idle,
         {{wire::kFetch, end_of_data, "", SqlTransactionState::Active}}},
        {"failed fetch needs rollback",
         SqlTransactionState::Active,
         {{wire::kFetch, failed, "", SqlTransactionState::NeedsRollback},
          {wire::kExecute, nullptr, "SQL transaction needs rollback; close its statement first",
           SqlTransactionState::NeedsRollback}}},
        {"unknown state refuses",
         SqlTransactionState::Unknown,
         {{wire::kOpenDescribe, nullptr, "SQL transaction state is unknown; close the session",
           SqlTransactionState::Unknown}}},
        {"others leave the state",
         SqlTransactionState::Active,
         {{wire::kDeleteRpb, failed, "", SqlTransactionState::Active}}},
    };
    for (const auto& c : cases) {
        // Only steps that reach the server get a scripted answer; a null entry would stand for a
        // request that never arrives.
        std::vector<ReplyFor> replies;
        for (const auto& s : c.steps)
            if (s.reply) replies.push_back(s.reply);
        with_session(
            answering(replies),
            [&](SqlSession& session) -> awaitable<void> {
                session.transaction_state = c.start;
                for (const auto& s : c.steps) {
                    auto r =
                        co_await exchange_request(session, request_with_id(s.request), session.operation_deadline());
                    // Success is mapped to an empty string, so one comparison checks both the
                    // outcome and the exact error text.
                    EXPECT_EQ(r ? std::string_view() : std::string_view(r.error().display()), s.error) << c.name;
                    EXPECT_EQ(session.transaction_state, s.after) << c.name;
                }
                session.connection.reset();
            },
            1);
    }
}

TEST(Exchange, ServerEndedTheTransaction) {
    // The SQLCODE is 0, so nothing failed as such; the remaining arguments are what mark the
    // transaction as ended.
    const ReplyFor ended = reply_of({{wire::kSqlcaCp, sqlca(0, "00000", 136, 0, 0x02)}});
    struct Case {
        std::optional<SqlPreparedStatement> statement;
        std::uint16_t request;
        bool returned;
        bool retired;
    } cases[] = {
        {std::nullopt, wire::kFetch, false, true},
        {SqlPreparedStatement{.call = true}, wire::kExecute, true, true},
        {std::nullopt, wire::kCommit, true, false},
    };
    for (const auto& c : cases) {
        with_session(
            answering({ended}),
            [&](SqlSession& session) -> awaitable<void> {
                session.statement = c.statement;
                session.environment = std::make_shared<SqlEnvironmentSnapshot>();
                // A second owner keeps the snapshot alive after the session drops its own pointer,
                // so its `current` flag can still be checked.
                auto environment = session.environment;
                wire::SqlRequest request = request_with_id(c.request);
                if (c.request == wire::kCommit) request = wire::transaction_request(wire::TransactionAction::Commit);
                auto r = co_await exchange_request(session, std::move(request), session.operation_deadline());
                EXPECT_EQ(r.has_value(), c.returned) << c.request;
                if (!r) {
                    EXPECT_EQ(r.error().display(), "server ended the transaction outside the explicit boundary API");
                    EXPECT_EQ(r.error().category(), ErrorCategory::Data);
                }
                EXPECT_EQ(session.retired, c.retired) << c.request;
                // Retiring must also invalidate the environment for other holders: the session
                // lets go of it and the shared object is marked as no longer current.
                if (c.retired) {
                    EXPECT_EQ(session.transaction_state, SqlTransactionState::Unknown);
                    EXPECT_FALSE(session.environment);
                    EXPECT_FALSE(environment->current);
                }
                session.connection.reset();
            },
            1);
    }
}

TEST(CursorClose, SentOnlyWhenPendingWithoutReply) {
    std::vector<Bytes> seen;
    with_session(
        [&](tcp::socket& s) -> awaitable<void> {
            // Reads one frame, sends nothing back and then waits for the end of the stream, so a
            // client that waited for a reply would hang.
            seen.push_back(co_await read_request(s));
            co_await peer_sees_end(s);
        },
        [&](SqlSession& session) -> awaitable<void> {
            // With no close pending the call succeeds without sending, and does not use up a
            // correlation id.
            EXPECT_TRUE(co_await send_cursor_close(session, session.operation_deadline(), 0xF0));
            EXPECT_EQ(session.correlation_id, 0u);
            session.cursor_close_pending = true;
            EXPECT_TRUE(co_await send_cursor_close(session, session.operation_deadline(), 0xF0));
            EXPECT_FALSE(session.cursor_close_pending);
            // No reply is expected, so sending the close must not leave the session looking as if
            // one were outstanding.
            EXPECT_FALSE(session.incomplete_exchange());
            EXPECT_EQ(session.cursor_close, SqlCleanupState::Transmitted);
            session.connection.reset();
        });
    ASSERT_EQ(seen.size(), 1u);
    const Bytes& close = seen[0];
    EXPECT_EQ(get16(close, 18), 0x180A);
    // An empty bitmap, in contrast to the other requests here, fits a frame that asks for no
    // reply.
    EXPECT_EQ(get32(close, 20), 0u);
    // The single parameter starts at byte 40: length 7 (4 for the length, 2 for the code, 1 for
    // the value), code 0x3810 and the option 0xF0 passed in by the caller.
    EXPECT_EQ(Bytes(close.begin() + 40, close.end()), (Bytes{0, 0, 0, 7, 0x38, 0x10, 0xF0}));
}

}  // namespace
}  // namespace devoro::sql
