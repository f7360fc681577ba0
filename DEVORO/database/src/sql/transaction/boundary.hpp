#pragma once
// Whether a session may end its unit of work now: the checks an explicit
// COMMIT or ROLLBACK passes before anything is sent.

#include "DEVORO/database/src/sql/exchange/session.hpp"

namespace devoro::sql::transaction {

// Refuses, in this order: a retired session (Connection), a session without
// the manual commitment profile (InvalidInput), an unknown transaction state
// or an unfinished exchange (Connection), a COMMIT while the unit of work
// needs a rollback (Conflict), and an open statement or other SQL resource
// (Conflict). A ROLLBACK is allowed while the unit of work needs one.
Result<void> check_transaction_boundary(const SqlSession& session, bool rollback);

}  // namespace devoro::sql::transaction
