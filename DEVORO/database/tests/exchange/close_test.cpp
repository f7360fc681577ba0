// COMMIT, ROLLBACK, statement release and session close against a scripted
// server: what is sent, what the reports say, and that nothing is sent after
// an uncertain operation.

#include "DEVORO/database/src/sql/exchange/close.hpp"
#include "DEVORO/database/tests/support/peer.hpp"

#include <gtest/gtest.h>

namespace devoro::sql {
namespace {

using namespace devoro::sql::testing;

// Answers each request with `replies[i]`, recording the request ids it saw.
std::function<awaitable<void>(tcp::socket&)> scripted(std::vector<std::vector<Section>> sqlcas,
                                                      std::vector<std::uint16_t>& seen, bool& saw_end,
                                                      std::int32_t rc = 0) {
    // The replies are moved into the closure, but seen and saw_end are references to the caller's
    // variables. Those variables and the closure itself have to outlive the coroutine, which reads
    // its captures through the closure.
    return [sqlcas = std::move(sqlcas), &seen, &saw_end, rc](tcp::socket& s) -> awaitable<void> {
        // The index counts requests, not replies. A request that asks for no reply still uses up
        // its place in the script.
        for (std::size_t i = 0;; ++i) {
            Bytes request = co_await read_request(s);
            if (request.empty()) {
                saw_end = true;
                co_return;
            }
            // The id is recorded before the check for a reply, so requests sent without waiting
            // for an answer are in the list as well.
            seen.push_back(get16(request, 18));
            if (get32(request, 20) == 0) continue;  // no reply asked for
            // A request beyond the end of the script gets a reply without sections and with return
            // code 0, which is how an empty script acknowledges whatever is sent.
            const auto& sections = i < sqlcas.size() ? sqlcas[i] : std::vector<Section>{};
            co_await write(s, statement_reply(get32(request, 12), get16(request, 18), get16(request, 28), sections, 0,
                                              sections.empty() ? 0 : rc));
        }
    };
}

// Runs one peer and one session against each other. The lambda refers to the clock, the body and
// the commitment of this call, and callers read their recorded ids straight afterwards, so the
// exchange has to be over when this function returns.
void with(std::function<awaitable<void>(tcp::socket&)> peer, std::function<awaitable<void>(SqlSession)> body,
          std::uint16_t commitment) {
    base::async::ManualClock clock;
    run_peer(std::move(peer), [&](std::uint16_t port) -> awaitable<void> {
        auto session = co_await session_to(port, clock, commitment);
        EXPECT_TRUE(session);
        // The fatal gtest checks use a plain return, which a coroutine may not contain, so a
        // failed connection is noted above and the body skipped here.
        if (session) co_await body(std::move(*session));
    });
}

TEST(Transaction, Reports) {
    struct Case {
        std::string_view name;
        std::vector<Section> reply;
        std::int32_t rc;
        SqlRequestOutcome outcome;
        SqlTransactionState state;
        std::optional<ErrorCategory> category;
        bool retired;
    };
    // The contradictory reply pairs SQLCODE 0 with SQLSTATE 01000, a warning class. The outcome
    // cannot be told from it, so the state becomes Unknown and the session is retired. The -911
    // reply is a clear refusal: the session stays usable but needs a rollback.
    const Case cases[] = {
        {"acknowledged",
         {{0x3807, sqlca(0, "00000")}},
         0,
         SqlRequestOutcome::ServerAcknowledged,
         SqlTransactionState::Idle,
         std::nullopt,
         false},
        {"contradictory",
         {{0x3807, sqlca(0, "01000")}},
         0,
         SqlRequestOutcome::Unknown,
         SqlTransactionState::Unknown,
         ErrorCategory::Protocol,
         true},
        {"rejected",
         {{0x3807, sqlca(-911, "40001")}},
         -1,
         SqlRequestOutcome::ServerRejected,
         SqlTransactionState::NeedsRollback,
         ErrorCategory::Data,
         false},
    };
    for (const auto& c : cases) {
        std::vector<std::uint16_t> seen;
        bool saw_end = false;
        with(
            scripted({c.reply}, seen, saw_end, c.rc),
            [&](SqlSession session) -> awaitable<void> {
                session.transaction_state = SqlTransactionState::Active;
                auto report = co_await transaction::finish_transaction(session, SqlTransactionKind::Commit,
                                                                       session.operation_deadline());
                EXPECT_EQ(report.outcome, c.outcome) << c.name;
                EXPECT_EQ(report.state, c.state) << c.name;
                EXPECT_EQ(report.error_category, c.category) << c.name;
                EXPECT_EQ(session.retired, c.retired) << c.name;
                // A diagnostic has to be present exactly when there is an error category.
                EXPECT_EQ(report.diagnostic.has_value(), c.category.has_value()) << c.name;
            },
            1);
        // One COMMIT is sent in each case; neither the refusal nor the unclear reply leads to a
        // second attempt.
        EXPECT_EQ(seen, std::vector<std::uint16_t>{0x1807}) << c.name;
    }
}

TEST(Close, WhatEachStateSends) {
    struct Case {
        std::string_view name;
        std::uint16_t commitment;
        // Sets the session members directly, so no earlier request appears in the recorded list
        // and the case shows what closing itself sends.
        std::function<void(SqlSession&)> prepare;
        std::vector<std::uint16_t> sent;
        // Empty means that there is no rollback report at all, as in the cases without commitment.
        // NotSent is a report: a rollback was due but could not be sent.
        std::optional<SqlRequestOutcome> rollback;
        SqlTransactionState final_state;
    };
    const Case cases[] = {
        {"no commitment, nothing open", 0, [](SqlSession&) {}, {}, std::nullopt, SqlTransactionState::NoCommitment},
        {"active unit of work",
         1,
         [](SqlSession& s) { s.transaction_state = SqlTransactionState::Active; },
         {0x1808},
         SqlRequestOutcome::ServerAcknowledged,
         SqlTransactionState::Idle},
        {"after an uncertain exchange",
         1,
         [](SqlSession& s) {
             // An exchange left unfinished makes the position in the reply stream unknown, so
             // neither a release nor a rollback may follow; the socket is still shut down.
             s.connection->exchange_in_progress = true;
             s.transaction_state = SqlTransactionState::Unknown;
         },
         {},
         SqlRequestOutcome::NotSent,
         SqlTransactionState::Unknown},
        {"open statement released, then rolled back",
         1,
         [](SqlSession& s) {
             // Three resources are open. The order expected below is cursor close 0x180A, marker
             // descriptor 0x1E01, statement 0x1D02, and the rollback 0x1808 last.
             s.statement_created = s.parameter_descriptor_created = s.cursor_close_pending = true;
             s.statement_release = s.parameter_release = s.cursor_close = SqlCleanupState::Unknown;
         },
         {0x180A, 0x1E01, 0x1D02, 0x1808},
         SqlRequestOutcome::ServerAcknowledged,
         SqlTransactionState::Idle},
        {"pending locators freed before the cursor closes",
         0,
         [](SqlSession& s) {
             s.statement.emplace();
             // Two pending locators give two requests 0x1819, both ahead of the cursor close.
             s.statement->locators.entries = {{5, 0}, {6, 0}};
             s.statement_created = s.cursor_close_pending = true;
             s.statement_release = s.cursor_close = SqlCleanupState::Unknown;
         },
         {0x1819, 0x1819, 0x180A, 0x1D02},
         std::nullopt,
         SqlTransactionState::NoCommitment},
        {"unread CALL result sets: the next is opened, then closed",
         0,
         [](SqlSession& s) {
             s.statement.emplace();
             s.statement->call = true;
             // Two sets remain and no cursor is pending, yet a single open 0x1804 and a single
             // close 0x180A are expected before the statement is released.
             s.statement->call_state = SqlCallState{.executed = true, .resultSetsRemaining = 2};
             s.statement_created = true;
             s.statement_release = SqlCleanupState::Unknown;
         },
         {0x1804, 0x180A, 0x1D02},
         std::nullopt,
         SqlTransactionState::NoCommitment},
        {"CALL result set already open is closed once",
         0,
         [](SqlSession& s) {
             s.statement.emplace();
             s.statement->call = true;
             s.statement->call_state = SqlCallState{.executed = true, .resultSetsRemaining = 1};
             // The pending cursor close says that the remaining set is open already, so no 0x1804
             // comes before the close.
             s.statement_created = s.cursor_close_pending = true;
             s.statement_release = s.cursor_close = SqlCleanupState::Unknown;
         },
         {0x180A, 0x1D02},
         std::nullopt,
         SqlTransactionState::NoCommitment},
        {"CALL without result sets left opens nothing",
         0,
         [](SqlSession& s) {
             s.statement.emplace();
             s.statement->call = true;
             s.statement->call_state = SqlCallState{.executed = true};
             s.statement_created = true;
             s.statement_release = SqlCleanupState::Unknown;
         },
         {0x1D02},
         std::nullopt,
         SqlTransactionState::NoCommitment},
    };
    for (const auto& c : cases) {
        std::vector<std::uint16_t> seen;
        bool saw_end = false;
        with(
            scripted({}, seen, saw_end),
            [&](SqlSession session) -> awaitable<void> {
                c.prepare(session);
                // The session is moved into the call, so what follows can look at nothing but the
                // report.
                auto report = co_await close_session(std::move(session));
                EXPECT_EQ(report.rollback ? std::optional(report.rollback->outcome) : std::nullopt, c.rollback)
                    << c.name;
                EXPECT_EQ(report.transaction_state, c.final_state) << c.name;
                EXPECT_TRUE(report.socket_shutdown) << c.name;
                // Picks out the case with an open statement and a rollback. The locator case also
                // sends four requests, but it runs without commitment. The cursor close is
                // reported as Transmitted, the two releases as Acknowledged.
                if (c.sent.size() == 4 && c.commitment != 0) {
                    EXPECT_EQ(report.cursor_close, SqlCleanupState::Transmitted);
                    EXPECT_EQ(report.parameter_release, SqlCleanupState::Acknowledged);
                    EXPECT_EQ(report.statement_release, SqlCleanupState::Acknowledged);
                }
            },
            c.commitment);
        EXPECT_EQ(seen, c.sent) << c.name;
        // The peer has to read the end of the stream in each case, also where no request was sent.
        EXPECT_TRUE(saw_end) << c.name;
    }
}

TEST(Close, ReleaseOfCallResultSets) {
    std::vector<std::uint16_t> seen;
    bool saw_end = false;
    with(
        scripted({}, seen, saw_end),
        [&](SqlSession session) -> awaitable<void> {
            session.statement.emplace();
            session.statement->call = true;
            session.statement->call_state = SqlCallState{.executed = true, .resultSetsRemaining = 3};
            session.statement_created = true;
            const TimePoint deadline = session.operation_deadline();
            auto released = co_await release_statement_resources(session, deadline);
            EXPECT_TRUE(released);
            // One open and one close bring the count from 3 straight to 0, so the sets are not
            // opened one by one.
            EXPECT_EQ(session.statement->call_state->resultSetsRemaining, 0u);
            EXPECT_FALSE(session.cursor_close_pending);
            EXPECT_EQ(session.cursor_close, SqlCleanupState::Transmitted);

            // On a retired session nothing more is sent for the result sets.
            session.cleanup_started = false;
            // Gives the second call a result set to deal with, so that there is something to
            // refuse.
            session.statement->call_state->resultSetsRemaining = 1;
            retire_session(session);
            auto refused = co_await release_statement_resources(session, deadline);
            EXPECT_FALSE(refused);
            if (!refused) {
                EXPECT_EQ(refused.error().category(), ErrorCategory::Connection);
                EXPECT_EQ(refused.error().display(), kRetiredSession);
            }
        },
        0);
    // These three ids come from the first release. The call on the retired session adds none, so
    // its refusal comes before anything is written.
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{0x1804, 0x180A, 0x1D02}));
}

TEST(Close, RejectedDescriptorReleaseRetires) {
    std::vector<std::uint16_t> seen;
    bool saw_end = false;
    with(
        scripted({{{0x3807, sqlca(-204, "42704")}}}, seen, saw_end, -1),
        [&](SqlSession session) -> awaitable<void> {
            session.statement_created = session.parameter_descriptor_created = true;
            session.statement_release = session.parameter_release = SqlCleanupState::Unknown;
            auto report = co_await close_session(std::move(session));
            EXPECT_TRUE(report.rollback);
            if (!report.rollback) co_return;
            // The refused descriptor release, the first request, ends the cleanup. The rollback is
            // reported as NotSent with the category of that refusal, both releases stay Unknown,
            // and so does the transaction, as its end was not confirmed.
            EXPECT_EQ(report.rollback->outcome, SqlRequestOutcome::NotSent);
            EXPECT_EQ(report.rollback->error_category, ErrorCategory::Data);
            EXPECT_EQ(report.parameter_release, SqlCleanupState::Unknown);
            EXPECT_EQ(report.statement_release, SqlCleanupState::Unknown);
            EXPECT_EQ(report.transaction_state, SqlTransactionState::Unknown);
        },
        1);
    // Neither the statement release 0x1D02 nor the rollback 0x1808 follows the refused request.
    EXPECT_EQ(seen, std::vector<std::uint16_t>{0x1E01});
}

}  // namespace
}  // namespace devoro::sql
