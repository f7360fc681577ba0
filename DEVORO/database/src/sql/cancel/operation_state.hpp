#pragma once
// The state an owned operation shares with its owner and at most one cancel
// attempt: whether server work is on the wire, what the cancel did, who holds
// the control connection and whether the owner is still there. One lock
// guards it (never held across a wait) and a notification wakes whoever waits
// for a change. When the operation ends the state is condensed into a cancel
// report, which says whether the session is still in step with the server.

#include "DEVORO/database/src/sql/exchange/session.hpp"

#include "base/async/core.hpp"
#include "base/async/notify.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace devoro::sql::cancel {

enum class SqlCancelReceipt : std::uint8_t { notRequested, notSent, acknowledged, rejected, unknown };
enum class SqlMainOutcome : std::uint8_t { notStarted, completed, interrupted, failed, unknown };
enum class MainState : std::uint8_t { idle, running, finished, settled };

std::string_view to_string(SqlCancelReceipt receipt);
std::string_view to_string(SqlMainOutcome outcome);

struct SqlCancelReport {
    std::optional<SqlDiagnostic> diagnostic;
    // The session must be closed; otherwise it is still in step with the server.
    bool retired = false;
    bool control_socket_shutdown = false;
    SqlCancelReceipt receipt = SqlCancelReceipt::notRequested;
    SqlMainOutcome main = SqlMainOutcome::notStarted;
    friend bool operator==(const SqlCancelReport&, const SqlCancelReport&) = default;
};

struct SqlOperationState {
    // Fixed at creation; read without the lock.
    base::async::Executor executor;
    std::string operation_identity;
    std::string cancellation_target;
    TimePoint deadline{};
    std::uint16_t ccsid = 37;
    Clock* clock = nullptr;

    // Under `mutex`.
    std::mutex mutex;
    std::optional<SqlDiagnostic> diagnostic;
    std::unique_ptr<SqlSession> control_connection;
    bool abandoned = false;
    bool started = false;
    bool cancel_in_flight = false;
    bool control_socket_shutdown = false;
    MainState main_state = MainState::idle;
    SqlCancelReceipt receipt = SqlCancelReceipt::notRequested;

    // Woken by every change of the main state through acquire and release and
    // by every recorded cancel outcome.
    base::async::Notify waiters;
};

// Held by a request exchange while server work of the operation is on the
// wire; its end marks the work finished and wakes the waiters.
class SharedStateGuard {
public:
    explicit SharedStateGuard(std::shared_ptr<SqlOperationState> state) : state_(std::move(state)) {}
    SharedStateGuard(SharedStateGuard&&) noexcept = default;
    SharedStateGuard& operator=(SharedStateGuard&&) = delete;
    ~SharedStateGuard();

private:
    std::shared_ptr<SqlOperationState> state_;
};

// Marks server work running (and the operation started) and wakes the waiters.
SharedStateGuard shared_state_acquire(const std::shared_ptr<SqlOperationState>& state);

// Held by one cancel attempt; released armed (the attempt ended without
// recording), it records an unknown receipt and clears the attempt.
class CancelAttemptGuard {
public:
    explicit CancelAttemptGuard(std::shared_ptr<SqlOperationState> state) : state_(std::move(state)) {}
    CancelAttemptGuard(CancelAttemptGuard&& other) noexcept
        : state_(std::move(other.state_)), disarmed_(std::exchange(other.disarmed_, true)) {}
    CancelAttemptGuard& operator=(CancelAttemptGuard&&) = delete;
    ~CancelAttemptGuard();
    void disarm() { disarmed_ = true; }

private:
    std::shared_ptr<SqlOperationState> state_;
    bool disarmed_ = false;
};

// Waits until no cancel attempt is in flight and condenses the state into
// the report; `main` is the operation's own class (completed to unknown) and
// `exchange_clean` whether the session's connection has no exchange in progress.
boost::asio::awaitable<SqlCancelReport> settle_operation(std::shared_ptr<SqlOperationState> state, SqlMainOutcome main,
                                                         bool exchange_clean);

// One cancel attempt for the operation named by `identity`: checks it, starts
// the cancel task on the operation's executor and returns the receipt it recorded.
boost::asio::awaitable<Result<SqlCancelReceipt>> cancel_operation(std::shared_ptr<SqlOperationState> state,
                                                                  std::string identity);

// The cancel task: sends one cancel request naming the session's server job
// over the control connection, shuts that connection down and records the outcome.
boost::asio::awaitable<void> run_cancellation(CancelAttemptGuard guard, std::shared_ptr<SqlOperationState> state,
                                              std::unique_ptr<SqlSession> control);

// Shuts the control connection's stream down (the TLS close first).
boost::asio::awaitable<Result<void>> shutdown_control_connection(SqlSession& control);

boost::json::object cancel_report_to_json(const SqlCancelReport& report);

// Whether an error is the server's interruption of a cancelled request
// (SQLCODE -952 with SQLSTATE 57014).
bool is_interrupted(const ZezuzError& error);
bool is_interrupted(std::optional<std::int32_t> sqlcode, const std::optional<std::string>& sqlstate);

}  // namespace devoro::sql::cancel
