/*
 * Ends work on the server in a fixed order and records how far it got. Closing a session first
 * releases the statement's resources, then rolls back a manual unit of work, then shuts the socket
 * down, all against one deadline. The steps share the session's flags: a flag for something held
 * on the server is cleared only after its request went through, so a flag still set later tells
 * the close that state is left over. When that happens the session is retired and the rollback is
 * reported as not sent.
 */
#include "DEVORO/database/src/sql/exchange/close.hpp"

#include "DEVORO/database/src/sql/lob/lob.hpp"
#include "DEVORO/database/src/sql/query_wire/requests.hpp"

#include "base/async/deadline.hpp"

namespace devoro::sql {
namespace {

namespace asio = boost::asio;

// Only the direct source is examined; a diagnostic wrapped deeper in the chain is not found and
// gives an empty result.
std::optional<SqlDiagnostic> diagnostic_in(const ZezuzError& error) {
    if (const auto* d = error.source() ? error.source()->as<SqlDiagnosticError>() : nullptr) return d->diagnostic();
    return std::nullopt;
}

// A release request with no parameters whose reply must carry no diagnostic.
asio::awaitable<Result<void>> release(SqlSession& session, std::uint16_t request_id, std::uint16_t marker_handle,
                                      TimePoint deadline) {
    wire::SqlRequest request{
        .request_id = request_id, .ors_bitmap = 0xC2000000, .handle = 1, .marker_descriptor_handle = marker_handle};
    auto reply = co_await exchange_request(session, std::move(request), deadline);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (auto diagnostic = wire::reply_diagnostic(*reply)) co_return std::unexpected(std::move(*diagnostic));
    co_return Result<void>{};
}

// The result sets a CALL announced and the caller left unread: the next one
// is opened unless a cursor is already open, then closed, so the server
// holds none of them when the statement is released.
asio::awaitable<Result<void>> close_call_result_sets(SqlSession& session, TimePoint deadline) {
    if (!session.statement || !session.statement->call_state || session.statement->call_state->resultSetsRemaining == 0)
        co_return Result<void>{};
    if (session.retired)
        co_return std::unexpected(new_zezuz_error(ErrorCategory::Connection, std::string(kRetiredSession)));
    // An open cursor is closed as it is. Otherwise the pending flag goes up before the request is
    // sent, so that a failure in the exchange leaves the cursor counted as possibly open, with its
    // close state Unknown.
    if (!session.cursor_close_pending) {
        session.cursor_close_pending = true;
        session.cursor_close = SqlCleanupState::Unknown;
        auto reply = co_await exchange_request(
            session, query_wire::push_statement_type_and_markers(nullptr, std::nullopt, query_wire::kCallStatement),
            deadline);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (auto status = wire::check_general_status(*reply, true)) co_return std::unexpected(std::move(*status));
    }
    session.statement->result.reset();
    if (auto freed = co_await lob::release_pending_locators(session, deadline); !freed) co_return freed;
    // This clears cursor_close_pending, so the later cursor close in release_statement_resources
    // returns without sending a second one.
    if (auto closed = co_await send_cursor_close(session, deadline, std::uint8_t{0xF0}); !closed) co_return closed;
    session.statement->call_state->resultSetsRemaining = 0;
    co_return Result<void>{};
}

}  // namespace

namespace transaction {

asio::awaitable<SqlTransactionReport> finish_transaction(SqlSession& session, SqlTransactionKind action,
                                                         TimePoint deadline) {
    // The byte budget applies per operation, so the count starts again here; otherwise bytes read
    // by earlier requests would count against this reply.
    session.reply_bytes = 0;
    // Unknown is set before sending and replaced only when a reply settles the matter. It does not
    // block the request itself, because exchange_request checks the state only for prepare, open,
    // execute and fetch.
    session.transaction_state = SqlTransactionState::Unknown;
    SqlTransactionReport report{.action = action};
    auto reply = co_await exchange_request(
        session,
        wire::transaction_request(action == SqlTransactionKind::Commit ? wire::TransactionAction::Commit
                                                                       : wire::TransactionAction::Rollback),
        deadline);
    if (!reply) {
        // Without a usable reply the server may or may not have carried out the action, so the
        // session can't be used further and the outcome is Unknown, not rejected.
        retire_session(session);
        report.outcome = SqlRequestOutcome::Unknown;
        report.error_category = reply.error().category();
        report.diagnostic = diagnostic_in(reply.error());
    } else if (reply->sqlca_present && reply->sqlcode == 0 && reply->sqlstate && *reply->sqlstate != "00000") {
        // SQLCODE 0 together with an SQLSTATE such as "01000" contradicts a plain success, and is
        // taken as uncertain instead of acknowledged.
        retire_session(session);
        report.outcome = SqlRequestOutcome::Unknown;
        report.error_category = ErrorCategory::Protocol;
        report.diagnostic = wire::diagnostic_of(*reply);
    } else if (!wire::reply_diagnostic(*reply)) {
        session.transaction_state = SqlTransactionState::Idle;
        report.outcome = SqlRequestOutcome::ServerAcknowledged;
    } else {
        // A clear refusal leaves the session usable: the transaction is still there, and a
        // rollback can be sent.
        session.transaction_state = SqlTransactionState::NeedsRollback;
        report.outcome = SqlRequestOutcome::ServerRejected;
        report.error_category = ErrorCategory::Data;
        report.diagnostic = wire::diagnostic_of(*reply);
    }
    report.state = session.transaction_state;
    co_return report;
}

}  // namespace transaction

asio::awaitable<Result<void>> release_statement_resources(SqlSession& session, TimePoint deadline) {
    // Runs once per statement. A second call reports success even if the first one failed midway,
    // so callers that need certainty must look at the flags, as close_session does.
    if (session.cleanup_started) co_return Result<void>{};
    session.cleanup_started = true;
    const bool call = session.statement && session.statement->call;
    if (auto closed = co_await close_call_result_sets(session, deadline); !closed) co_return closed;
    // Locators still pending when the statement ends are freed before its cursor closes.
    if (auto freed = co_await lob::release_pending_locators(session, deadline); !freed) co_return freed;
    auto closed =
        co_await send_cursor_close(session, deadline, call ? std::optional<std::uint8_t>(0xF0) : std::nullopt);
    if (!closed) co_return closed;
    if (session.statement_created) {
        // The descriptor goes before the statement. Each flag is cleared after the server's
        // acknowledgement, so a failure in between leaves `statement_created` set and prevents the
        // rollback in close_session.
        if (session.parameter_descriptor_created) {
            auto released = co_await release(session, wire::kDeleteDescriptor, 1, deadline);
            if (!released) co_return released;
            session.parameter_descriptor_created = false;
            session.parameter_release = SqlCleanupState::Acknowledged;
        }
        auto released = co_await release(session, wire::kDeleteRpb, 0, deadline);
        if (!released) co_return released;
        session.statement_created = false;
        session.statement_release = SqlCleanupState::Acknowledged;
    }
    co_return Result<void>{};
}

asio::awaitable<SqlCloseReport> close_session(SqlSession session) {
    // The environment is marked as no longer current before anything is sent, and the exchange
    // with null makes a later retire_session skip it.
    if (auto environment = std::exchange(session.environment, nullptr)) environment->current = false;
    const TimePoint deadline = session.operation_deadline();
    std::optional<ZezuzError> cleanup_error;
    // After an uncertain exchange no release is attempted; the error is recorded and the close
    // goes on to the rollback report and the shutdown.
    if (session.retired || session.incomplete_exchange() || session.transaction_state == SqlTransactionState::Unknown) {
        cleanup_error =
            new_zezuz_error(ErrorCategory::Connection, "SQL close cannot issue native cleanup after uncertainty");
    } else if (auto released = co_await release_statement_resources(session, deadline); !released) {
        cleanup_error = std::move(released.error());
    }

    SqlCloseReport report;
    if (session.manual_commitment) {
        // The flags are tested in addition to `cleanup_error`, since a release that failed earlier
        // makes the repeated call succeed.
        const bool clean = !cleanup_error && !session.statement_created && !session.cursor_close_pending &&
                           !session.parameter_descriptor_created && !session.retired && !session.incomplete_exchange();
        if (clean) {
            report.rollback = co_await transaction::finish_transaction(session, SqlTransactionKind::Rollback, deadline);
        } else {
            retire_session(session);
            report.rollback = SqlTransactionReport{.action = SqlTransactionKind::Rollback,
                                                   .outcome = SqlRequestOutcome::NotSent,
                                                   .state = SqlTransactionState::Unknown};
            if (cleanup_error) report.rollback->error_category = cleanup_error->category();
        }
    }
    if (session.connection) {
        const TimePoint now = session.clock->now();
        auto shutdown = session.connection->transport.shutdown();
        // The shutdown gets what remains of the shared deadline. If clean-up used it up, the wait
        // is zero instead of negative; with 30 s allowed and 28 s spent, 2 s are left.
        auto done = co_await base::async::timeout(*session.clock, deadline > now ? deadline - now : Duration::zero(),
                                                  std::move(shutdown));
        report.socket_shutdown = done && done->has_value();
    }
    // Copied after the rollback and any retirement, so the report shows the final states.
    report.transaction_state = session.transaction_state;
    report.cursor_close = session.cursor_close;
    report.statement_release = session.statement_release;
    report.parameter_release = session.parameter_release;
    session.connection.reset();
    co_return report;
}

}  // namespace devoro::sql
