#pragma once
// Owned operations: one long database operation (a query, an execute, a
// fetch, a CALL or its next result) runs as its own task that owns the
// session for the whole run, under one operation deadline, and can be
// cancelled from outside over the session's control connection. The session
// comes back to the owner once, together with the operation's result and the
// cancel report; an owner that lets go of its handle leaves the closing of
// the session to whichever side comes second.

#include "DEVORO/database/src/sql/cancel/operation_state.hpp"
#include "DEVORO/database/src/sql/exchange/close.hpp"

#include "base/async/core.hpp"
#include "base/async/oneshot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace devoro::sql {

// What the task of an owned operation hands back, once.
template <class T>
struct OwnedOperationDelivery {
    SqlSession session;
    Result<T> result;
    cancel::SqlCancelReport report;
};

// A refused start: the error and the session, unchanged.
struct OwnedStartRefusal {
    ZezuzError error;
    SqlSession session;
};

namespace cancel {

// Interrupted for the server's answer to a cancel (SQLCODE -952, SQLSTATE
// 57014), failed for any other error.
SqlMainOutcome classify_error(const ZezuzError& error);

// Closes a session whose delivery nobody takes and drops the report.
boost::asio::awaitable<void> close_in_background(SqlSession session);

// Whether the calling thread runs inside `executor`'s runtime.
bool runs_on_this_thread(const base::async::Executor& executor);

// After the operation: retires the session when the report says so, puts the
// control connection back (when the attempt left it) and ends the session's
// reference to the shared state.
void restore_session(SqlSession& session, SqlOperationState& state, const SqlCancelReport& report);

// The checks every start runs, in order; the new shared state on success.
Result<std::shared_ptr<SqlOperationState>> prepare_owned_start(SqlSession& session,
                                                               const base::async::Executor& executor,
                                                               std::optional<TimePoint> fixed_deadline);

}  // namespace cancel

// The handle of a started owned operation.
template <class T>
class SqlOwnedOperation {
public:
    using Delivery = OwnedOperationDelivery<T>;

    SqlOwnedOperation(base::async::OneshotReceiver<Delivery> receiver, std::shared_ptr<cancel::SqlOperationState> state)
        : receiver_(std::move(receiver)), state_(std::move(state)) {}
    SqlOwnedOperation(SqlOwnedOperation&& other) noexcept
        : receiver_(std::move(other.receiver_)), state_(std::move(other.state_)) {}
    SqlOwnedOperation& operator=(SqlOwnedOperation&&) = delete;
    // Letting go before the delivery was taken: the session is closed by the
    // task, or here when the task already sent it.
    ~SqlOwnedOperation() { release(); }

    const std::string& operation_identity() const { return state_->operation_identity; }
    const std::shared_ptr<cancel::SqlOperationState>& state() const { return state_; }

    // The delivery, or "SQL owned runner ended unexpectedly; ..." when the task
    // ended without one (the session is lost with it).
    friend boost::asio::awaitable<Result<Delivery>> await_owned_result(SqlOwnedOperation operation) {
        auto value = co_await operation.receiver_.recv();
        if (!value)
            co_return std::unexpected(
                new_zezuz_error(ErrorCategory::Connection,
                                "SQL owned runner ended unexpectedly; operation and cleanup outcomes are unknown"));
        co_return std::move(*value);
    }

private:
    void release() {
        if (!state_) return;
        std::optional<Delivery> delivered;
        {
            std::lock_guard lock(state_->mutex);
            state_->abandoned = true;
            if (auto value = receiver_.try_recv()) delivered.emplace(std::move(*value));
            receiver_ = base::async::OneshotReceiver<Delivery>();
        }
        if (delivered)
            boost::asio::co_spawn(state_->executor, cancel::close_in_background(std::move(delivered->session)),
                                  boost::asio::detached);
        state_.reset();
    }

    base::async::OneshotReceiver<Delivery> receiver_;
    std::shared_ptr<cancel::SqlOperationState> state_;
};

namespace cancel {

// The task of an owned operation: runs it under the deadline, settles the
// cancel report, hands the session back or closes it when the owner is gone.
template <class T, class Op, class Classify>
boost::asio::awaitable<void> run_owned_operation(SqlSession session, TimePoint deadline, Op op, Classify classify,
                                                 std::shared_ptr<SqlOperationState> state,
                                                 base::async::OneshotSender<OwnedOperationDelivery<T>> sender) {
    Clock& clock = *session.clock;
    auto operation = op(session, deadline);
    Result<T> result = co_await with_operation_deadline<T>(clock, deadline, std::move(operation));
    const SqlMainOutcome main = result ? classify(*result) : classify_error(result.error());
    auto report = co_await settle_operation(state, main, !session.incomplete_exchange());
    restore_session(session, *state, report);
    bool abandoned = false;
    {
        std::lock_guard lock(state->mutex);
        abandoned = state->abandoned;
        if (!abandoned)
            sender.send(OwnedOperationDelivery<T>{std::move(session), std::move(result), std::move(report)});
    }
    if (abandoned) co_await close_session(std::move(session));
}

}  // namespace cancel

// Starts `op` (session, deadline) -> awaitable<Result<T>> as an owned
// operation on `executor`, which must be the runtime the caller runs on.
// `classify` judges a successful result (completed, interrupted, failed or
// unknown). The deadline is `fixed_deadline` (a CALL's) or now plus the
// session's operation time-out.
template <class T, class Op, class Classify>
std::expected<SqlOwnedOperation<T>, OwnedStartRefusal> start_owned_operation(
    SqlSession session, const base::async::Executor& executor, Op op, Classify classify,
    std::optional<TimePoint> fixed_deadline = std::nullopt) {
    auto state = cancel::prepare_owned_start(session, executor, fixed_deadline);
    if (!state) return std::unexpected(OwnedStartRefusal{std::move(state.error()), std::move(session)});
    auto [sender, receiver] = base::async::oneshot<OwnedOperationDelivery<T>>();
    const TimePoint deadline = (*state)->deadline;
    auto task = cancel::run_owned_operation<T>(std::move(session), deadline, std::move(op), std::move(classify), *state,
                                               std::move(sender));
    boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
    return SqlOwnedOperation<T>(std::move(receiver), std::move(*state));
}

// The classifier of kinds whose every successful result is completed.
template <class T>
cancel::SqlMainOutcome completed_outcome(const T&) {
    return cancel::SqlMainOutcome::completed;
}

inline constexpr std::string_view kCancelLevelUnsupported =
    "SQL server functional level does not support verified native cancellation";

inline constexpr std::string_view kScopedCancelEndpoint = "scoped IPv6 cancellation endpoints are not supported";
inline constexpr std::string_view kCancelProfileChanged =
    "SQL cancellation requires the original authenticated profile";
inline constexpr std::string_view kCancelSessionBusy = "enable SQL cancellation only on an aligned idle session";

// Opens the session's control connection: a second session of the same
// profile to the same server address, signed on with `context`, kept for the
// cancel of owned operations. Refused, in this order, for a retired session,
// a scoped IPv6 server address, a server below functional level 5, a context
// of another profile, and a session that is not aligned and idle (it has a
// control connection already, a statement or its cleanup, or an unfinished
// exchange).
boost::asio::awaitable<Result<void>> enable_cancellation(SqlSession& session, zezuz::SignedOnContext context);

}  // namespace devoro::sql
