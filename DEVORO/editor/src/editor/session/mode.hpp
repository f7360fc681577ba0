#pragma once
// The session mode object that the controller, completion and
// transaction-end answers carry: the editor session's transaction mode and
// the state of its database transaction.

#include "DEVORO/database/src/sql/exchange/session.hpp"

#include <boost/json/object.hpp>

#include <string_view>

namespace devoro::editor::session {

// "noCommitment", "idle", "active", "needsRollback", "unknown".
std::string_view transaction_state_word(sql::SqlTransactionState state);

// {mode, state}: mode "manual" or "normal"; state the database session's
// transaction state, "unknown" without a database session and when a session
// that tracks transactions was retired or left an exchange unfinished.
boost::json::object mode_to_json(bool manual_mode, const sql::SqlSession* database);

}  // namespace devoro::editor::session
