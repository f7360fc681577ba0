#pragma once
// The JSON object of what closing (or releasing, or replacing) a database
// session did on the host, placed under `report` of the answers that close.

#include "DEVORO/database/src/sql/exchange/close.hpp"

#include <boost/json/object.hpp>

namespace devoro::editor::session {

// cursorClose, parameterRelease, statementRelease, socketShutdown,
// rollbackPresent, rollback {outcome, state, category} or null, transactionState.
boost::json::object close_report_to_json(const sql::SqlCloseReport& report);

}  // namespace devoro::editor::session
