/*
 * Ends a session's unit of work and turns the result into one JSON answer. Control passes three
 * gates in order: the mode and session state, the boundary check, then the exchange itself; a
 * refusal at either of the first two returns before anything is awaited. After the exchange the
 * session's failed flag and its context are settled first, and the shared view of the session is
 * added last, so the answer describes the state the next request will meet.
 */
#include "DEVORO/editor/src/editor/session/transaction.hpp"

#include "DEVORO/editor/src/editor/session/answers.hpp"
#include "DEVORO/editor/src/editor/session/mode.hpp"
#include "DEVORO/editor/src/editor/session/run/checks.hpp"

#include "DEVORO/database/src/sql/receipt/receipt.hpp"
#include "DEVORO/database/src/sql/transaction/boundary.hpp"

namespace devoro::editor::session {
namespace json = boost::json;

namespace {

json::value boundary_text(const std::optional<std::string>& s) {
    return s ? json::value(std::string_view(*s)) : json::value(nullptr);
}

json::value boundary_diagnostic_json(const std::optional<sql::SqlDiagnostic>& d) {
    if (!d) return nullptr;
    return json::object{{"sqlcode", d->sqlcode ? json::value(*d->sqlcode) : json::value(nullptr)},
                        {"sqlstate", boundary_text(d->sqlstate)},
                        {"messageId", boundary_text(d->message_id)}};
}

// The members every answer past the checks carries.
void add_boundary_view(json::object& answer, const SqlEditorState& state) {
    answer["transaction"] = mode_to_json(state.manual_mode, state.database ? &*state.database : nullptr);
    const bool active = state.context && state.context->environment && state.context->environment->current.load();
    // Each pointer is tested before the next one is followed. A context whose environment is no
    // longer current is reported as null, not with its old ids.
    answer["context"] = active ? json::value(run::context_ids_to_json(*state.context)) : json::value(nullptr);
    answer["sessionRetired"] = state.failed;
}

}  // namespace

boost::asio::awaitable<json::object> end_transaction(SqlEditorState& state, bool rollback) {
    if (!state.manual_mode) co_return error_answer("manualModeRequired");
    // Has to come before the dereference of state.database below, which may be empty.
    if (state.failed || state.ownership_lost || !state.database) co_return error_answer("unavailable");
    sql::SqlSession& database = *state.database;
    json::object answer;
    // A rejection here leaves state.failed as it was, so the answer says sessionRetired false and
    // the session stays usable.
    if (auto checked = sql::transaction::check_transaction_boundary(database, rollback); !checked) {
        answer["ok"] = false;
        answer["outcome"] = "notSent";
        answer["code"] = "transactionRejected";
        answer["category"] = zezuz::error::to_string(checked.error().category());
        add_boundary_view(answer, state);
        co_return answer;
    }
    const auto action = rollback ? sql::SqlTransactionKind::Rollback : sql::SqlTransactionKind::Commit;
    const sql::SqlTransactionReport report =
        co_await sql::transaction::finish_transaction(database, action, database.operation_deadline());
    if (report.state == sql::SqlTransactionState::Unknown) state.failed = true;
    // An acknowledgement alone is not success: a report that also carries an error category gives
    // ok false.
    const bool ok = report.outcome == sql::SqlRequestOutcome::ServerAcknowledged && !report.error_category;
    answer["ok"] = ok;
    answer["outcome"] = sql::to_string(report.outcome);
    answer["action"] = rollback ? "rollback" : "commit";
    answer["error"] = report.error_category
                          ? json::value(json::object{{"category", zezuz::error::to_string(*report.error_category)}})
                          : json::value(nullptr);
    answer["diagnostic"] = boundary_diagnostic_json(report.diagnostic);
    // A failed rebuild does not undo ok, because the boundary itself was acknowledged: the answer
    // then has ok true together with contextUnavailable true and sessionRetired true.
    if (ok && !run::context_is_current(state)) {
        // The boundary may have moved the environment on; the editor's next
        // request must find a context that describes the session again.
        auto rebuilt = co_await run::rebuild_context(state);
        if (!rebuilt) {
            state.failed = true;
            answer["contextUnavailable"] = true;
        }
    }
    add_boundary_view(answer, state);
    co_return answer;
}

}  // namespace devoro::editor::session
