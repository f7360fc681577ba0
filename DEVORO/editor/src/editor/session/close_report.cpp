/*
 * Flattens a database session's close report into one JSON object that has the same top-level keys
 * whether or not a rollback took place.
 */
#include "DEVORO/editor/src/editor/session/close_report.hpp"

#include "DEVORO/database/src/sql/receipt/receipt.hpp"
#include "DEVORO/editor/src/editor/session/mode.hpp"

namespace devoro::editor::session {

boost::json::object close_report_to_json(const sql::SqlCloseReport& report) {
    boost::json::object o;
    o["cursorClose"] = sql::to_string(report.cursor_close);
    o["parameterRelease"] = sql::to_string(report.parameter_release);
    o["statementRelease"] = sql::to_string(report.statement_release);
    o["socketShutdown"] = report.socket_shutdown;
    // Tells the same as `rollback` being an object or null below; both must follow the same
    // optional.
    o["rollbackPresent"] = report.rollback.has_value();
    if (report.rollback) {
        boost::json::object rollback;
        rollback["outcome"] = sql::to_string(report.rollback->outcome);
        rollback["state"] = transaction_state_word(report.rollback->state);
        // Null means the rollback carried no error category. Both branches are wrapped as JSON
        // values because a conditional expression needs one common type.
        rollback["category"] = report.rollback->error_category
                                   ? boost::json::value(zezuz::error::to_string(*report.rollback->error_category))
                                   : boost::json::value(nullptr);
        o["rollback"] = std::move(rollback);
    } else {
        o["rollback"] = nullptr;
    }
    o["transactionState"] = transaction_state_word(report.transaction_state);
    return o;
}

}  // namespace devoro::editor::session
