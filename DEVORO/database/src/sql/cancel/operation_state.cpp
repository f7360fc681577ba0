/*
 * Lets a running SQL operation and one attempt to cancel it meet on a shared state without losing
 * track of either. cancel_operation claims the attempt under the lock and spawns run_cancellation,
 * which talks to the server over the control connection and records a receipt. settle_operation,
 * called when the operation ends, first closes the door to new attempts, then waits for one in
 * flight and derives from receipt and outcome whether the session can be kept. The guards make
 * sure that both sides are marked as ended on every path, since the waits here have no time limit
 * of their own.
 */
#include "DEVORO/database/src/sql/cancel/operation_state.hpp"

#include "DEVORO/database/src/sql/general/json_forms.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace devoro::sql::cancel {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

ZezuzError refusal(ErrorCategory category, std::string_view message) {
    return new_zezuz_error(category, std::string(message));
}

// Waits until no cancel attempt is in flight: register, check under the
// lock, wait only when the attempt still runs.
asio::awaitable<void> wait_attempt_done(SqlOperationState& state) {
    // Registering before the check matters: an attempt that ends between the check and the wait
    // still wakes this waiter. The loop is needed because changes of the main state notify the
    // same waiters.
    for (;;) {
        auto waiter = state.waiters.register_waiter();
        {
            std::lock_guard lock(state.mutex);
            if (!state.cancel_in_flight) co_return;
        }
        co_await waiter.wait();
    }
}

}  // namespace

std::string_view to_string(SqlCancelReceipt receipt) {
    switch (receipt) {
        case SqlCancelReceipt::notRequested:
            return "notRequested";
        case SqlCancelReceipt::notSent:
            return "notSent";
        case SqlCancelReceipt::acknowledged:
            return "acknowledged";
        case SqlCancelReceipt::rejected:
            return "rejected";
        case SqlCancelReceipt::unknown:
            return "unknown";
    }
    return "unknown";
}

std::string_view to_string(SqlMainOutcome outcome) {
    switch (outcome) {
        case SqlMainOutcome::notStarted:
            return "notStarted";
        case SqlMainOutcome::completed:
            return "completed";
        case SqlMainOutcome::interrupted:
            return "interrupted";
        case SqlMainOutcome::failed:
            return "failed";
        case SqlMainOutcome::unknown:
            return "unknown";
    }
    return "unknown";
}

// An operation may pass here more than once, going from finished back to running, but `started`
// stays set from the first time on.
SharedStateGuard shared_state_acquire(const std::shared_ptr<SqlOperationState>& state) {
    std::lock_guard lock(state->mutex);
    state->main_state = MainState::running;
    state->started = true;
    state->waiters.notify_all();
    return SharedStateGuard(state);
}

SharedStateGuard::~SharedStateGuard() {
    // A moved-from guard holds no state, so only the last holder marks the work finished.
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->main_state = MainState::finished;
    }
    state_->waiters.notify_all();
}

// Covers a cancel task that is destroyed or throws before it records anything. The request may or
// may not have reached the server, so the receipt is unknown; without clearing the flag,
// wait_attempt_done would never return.
CancelAttemptGuard::~CancelAttemptGuard() {
    if (!state_ || disarmed_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->receipt = SqlCancelReceipt::unknown;
        state_->cancel_in_flight = false;
    }
    state_->waiters.notify_all();
}

asio::awaitable<SqlCancelReport> settle_operation(std::shared_ptr<SqlOperationState> state, SqlMainOutcome main,
                                                  bool exchange_clean) {
    {
        std::lock_guard lock(state->mutex);
        // Must come before the wait: a cancel task that has not yet made its own check then sees
        // that nothing is running and sends nothing, and new attempts are refused.
        state->main_state = MainState::finished;
    }
    co_await wait_attempt_done(*state);
    std::lock_guard lock(state->mutex);
    state->main_state = MainState::settled;
    SqlCancelReport report{.diagnostic = state->diagnostic,
                           .control_socket_shutdown = state->control_socket_shutdown,
                           .receipt = state->receipt};
    // With an exchange left unfinished the connection's position is unknown, so neither the
    // operation's own result nor the receipt can save the session.
    if (!exchange_clean) {
        report.main = SqlMainOutcome::unknown;
        report.retired = true;
        co_return report;
    }
    // An operation that failed before any server work began is reported as notStarted, whatever
    // class the caller passed.
    report.main = state->started ? main : SqlMainOutcome::notStarted;
    switch (state->receipt) {
        case SqlCancelReceipt::notRequested:
        case SqlCancelReceipt::notSent:
            report.retired = false;
            break;
        case SqlCancelReceipt::acknowledged:
            // Only an interrupted operation shows that the acknowledged cancel took effect on it.
            // Acknowledged with completed retires the session, because the cancel could still
            // strike a later request; acknowledged with interrupted keeps it.
            report.retired = report.main != SqlMainOutcome::interrupted;
            break;
        case SqlCancelReceipt::rejected:
        case SqlCancelReceipt::unknown:
            report.retired = true;
            break;
    }
    if (report.main == SqlMainOutcome::unknown) report.retired = true;
    co_return report;
}

asio::awaitable<Result<SqlCancelReceipt>> cancel_operation(std::shared_ptr<SqlOperationState> state,
                                                           std::string identity) {
    std::unique_ptr<SqlSession> control;
    {
        std::lock_guard lock(state->mutex);
        if (identity != state->operation_identity)
            co_return std::unexpected(refusal(ErrorCategory::InvalidInput, "foreign SQL operation identity"));
        // A receipt other than notRequested means an attempt has already ended, so each operation
        // gets one attempt, even if that one was never sent.
        if (state->abandoned || state->main_state != MainState::running || state->cancel_in_flight ||
            state->receipt != SqlCancelReceipt::notRequested)
            co_return std::unexpected(
                refusal(ErrorCategory::Conflict, "SQL cancellation is not active or was already attempted"));
        if (!state->control_connection)
            co_return std::unexpected(
                refusal(ErrorCategory::Conflict, "SQL cancellation control connection is unavailable"));
        // Taking the connection and setting the flag under the same lock as the checks keeps two
        // concurrent callers from both passing.
        control = std::move(state->control_connection);
        state->cancel_in_flight = true;
    }
    CancelAttemptGuard guard(state);
    auto task = run_cancellation(std::move(guard), state, std::move(control));
    // Spawned rather than awaited, so the attempt runs to its end and records its receipt even if
    // the caller's coroutine is dropped.
    asio::co_spawn(state->executor, std::move(task), asio::detached);
    co_await wait_attempt_done(*state);
    std::lock_guard lock(state->mutex);
    co_return state->receipt;
}

asio::awaitable<void> run_cancellation(CancelAttemptGuard guard, std::shared_ptr<SqlOperationState> state,
                                       std::unique_ptr<SqlSession> control) {
    {
        std::lock_guard lock(state->mutex);
        // The operation may have finished between the claim and the start of this task. The unused
        // connection goes back for restore_session to return, and the guard is disarmed so that it
        // does not overwrite notSent with unknown.
        if (state->main_state != MainState::running) {
            state->control_connection = std::move(control);
            state->receipt = SqlCancelReceipt::notSent;
            state->cancel_in_flight = false;
            guard.disarm();
            state->waiters.notify_all();
            co_return;
        }
    }
    // Stays unknown when the request cannot be built or the exchange fails, which makes
    // settle_operation retire the session.
    SqlCancelReceipt receipt = SqlCancelReceipt::unknown;
    std::optional<SqlDiagnostic> diagnostic;
    if (auto request = wire::cancel_request(state->cancellation_target, state->ccsid)) {
        auto reply = co_await exchange_request(*control, std::move(*request), state->deadline);
        if (reply) {
            if (wire::reply_diagnostic(*reply)) {
                receipt = SqlCancelReceipt::rejected;
                diagnostic = wire::diagnostic_of(*reply);
            } else {
                receipt = SqlCancelReceipt::acknowledged;
            }
        }
    }
    auto shutdown = shutdown_control_connection(*control);
    auto shut = co_await with_operation_deadline(*control->clock, state->deadline, std::move(shutdown));
    // A connection that got this far is used up and not put back, so enable_cancellation must run
    // again before another owned operation.
    control.reset();
    {
        // The whole outcome is stored in one locked step, so a waiter that sees the flag cleared
        // also sees the final receipt, diagnostic and shutdown result.
        std::lock_guard lock(state->mutex);
        state->receipt = receipt;
        state->diagnostic = std::move(diagnostic);
        state->control_socket_shutdown = shut.has_value();
        state->cancel_in_flight = false;
        guard.disarm();
    }
    state->waiters.notify_all();
}

asio::awaitable<Result<void>> shutdown_control_connection(SqlSession& control) {
    if (!control.connection)
        co_return std::unexpected(zezuz::error::from_io_error(
            base::IoError(base::IoErrorKind::NotConnected, "SQL control connection is closed")));
    auto done = co_await control.connection->transport.shutdown();
    if (!done) co_return std::unexpected(zezuz::error::from_io_error(std::move(done.error())));
    co_return Result<void>{};
}

json::object cancel_report_to_json(const SqlCancelReport& report) {
    json::object o;
    o["controlSocketShutdown"] = report.control_socket_shutdown;
    o["diagnostic"] =
        report.diagnostic ? json::value(execution_diagnostic_to_json(*report.diagnostic)) : json::value(nullptr);
    o["main"] = to_string(report.main);
    o["receipt"] = to_string(report.receipt);
    o["usability"] = report.retired ? "retired" : "aligned";
    return o;
}

bool is_interrupted(std::optional<std::int32_t> sqlcode, const std::optional<std::string>& sqlstate) {
    // Both codes must be present and match: -952 without an SQLSTATE does not count.
    return sqlcode && *sqlcode == -952 && sqlstate && *sqlstate == "57014";
}

bool is_interrupted(const ZezuzError& error) {
    // An error without a source, or with a source of another type, is not an interruption.
    const auto* d = error.source() ? error.source()->as<SqlDiagnosticError>() : nullptr;
    return d && is_interrupted(d->diagnostic().sqlcode, d->diagnostic().sqlstate);
}

}  // namespace devoro::sql::cancel
