#pragma once
// Ending what a session holds on the server: COMMIT and ROLLBACK with their
// report, the release of the current statement's resources, and the close of
// a session. Native clean-up is sent only while the session's state is known;
// after an uncertain operation nothing is sent and the report says so.

#include "DEVORO/database/src/sql/exchange/session.hpp"

#include <optional>

namespace devoro::sql {

enum class SqlRequestOutcome : std::uint8_t { NotSent, ServerAcknowledged, ServerRejected, Unknown };
enum class SqlTransactionKind : std::uint8_t { Commit, Rollback };

struct SqlTransactionReport {
    std::optional<SqlDiagnostic> diagnostic;
    SqlTransactionKind action = SqlTransactionKind::Commit;
    SqlRequestOutcome outcome = SqlRequestOutcome::NotSent;
    SqlTransactionState state = SqlTransactionState::Unknown;
    std::optional<ErrorCategory> error_category;
};

struct SqlCloseReport {
    std::optional<SqlTransactionReport> rollback;
    SqlTransactionState transaction_state = SqlTransactionState::Unknown;
    SqlCleanupState cursor_close = SqlCleanupState::NotRequired;
    SqlCleanupState statement_release = SqlCleanupState::NotRequired;
    SqlCleanupState parameter_release = SqlCleanupState::NotRequired;
    bool socket_shutdown = false;
};

namespace transaction {
// Sends COMMIT or ROLLBACK; never fails, the report carries what happened.
boost::asio::awaitable<SqlTransactionReport> finish_transaction(SqlSession& session, SqlTransactionKind action,
                                                                TimePoint deadline);
}  // namespace transaction

// Releases the unread CALL result sets, the cursor, the marker descriptor
// and the statement of the current statement, once.
boost::asio::awaitable<Result<void>> release_statement_resources(SqlSession& session, TimePoint deadline);

// Cleans up what it safely can, rolls back an open manual unit of work and
// shuts the connection down.
boost::asio::awaitable<SqlCloseReport> close_session(SqlSession session);

}  // namespace devoro::sql
