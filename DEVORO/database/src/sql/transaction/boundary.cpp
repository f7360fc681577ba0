/*
 * Decides from the session's current flags whether a commit or rollback may go ahead. It only
 * reads the session, and the first failing check picks the error, so the order of the tests
 * determines what the caller sees.
 */
#include "DEVORO/database/src/sql/transaction/boundary.hpp"

namespace devoro::sql::transaction {

Result<void> check_transaction_boundary(const SqlSession& session, bool rollback) {
    if (session.retired) return std::unexpected(new_zezuz_error(ErrorCategory::Connection, std::string(kRetiredSession)));
    if (!session.manual_commitment)
        return std::unexpected(
            new_zezuz_error(ErrorCategory::InvalidInput, "transaction boundaries require the manual profile"));
    // Tested without regard to `rollback`: once the state is unknown, even a rollback is refused
    // and closing the session is the way out.
    if (session.transaction_state == SqlTransactionState::Unknown || session.incomplete_exchange())
        return std::unexpected(
            new_zezuz_error(ErrorCategory::Connection, "SQL transaction state is unknown; close the session"));
    if (!rollback && session.transaction_state == SqlTransactionState::NeedsRollback)
        return std::unexpected(new_zezuz_error(ErrorCategory::Conflict,
                                               "SQL transaction requires rollback before commit or more work"));
    // A rollback that passed the previous check must still meet this one, so statements are closed
    // first in both cases.
    if (session.statement || session.statement_created || session.cursor_close_pending ||
        session.parameter_descriptor_created || session.operation || session.metadata_continuation)
        return std::unexpected(
            new_zezuz_error(ErrorCategory::Conflict, "close all SQL statements before a transaction boundary"));
    return {};
}

}  // namespace devoro::sql::transaction
