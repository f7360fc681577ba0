/*
 * Ends what a statement left open and judges whether the database session can live on. Cleanup is
 * judged from the state reported for each step, and the standards differ: a failed prepare, a
 * prepared statement and a whole session each have their own test. A failed prepare that cannot be
 * released with certainty leads to close_database_session, which empties the slot; close_statement
 * only raises state.failed and leaves the session where it is.
 */
#include "DEVORO/editor/src/editor/session/run/finish.hpp"

#include "DEVORO/editor/src/editor/session/close_report.hpp"
#include "DEVORO/editor/src/editor/session/run/outcome.hpp"

#include "DEVORO/database/src/sql/exchange/close.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"
#include "DEVORO/database/src/sql/receipt/receipt.hpp"

namespace devoro::editor::session::run {
namespace asio = boost::asio;
namespace json = boost::json;
using sql::SqlCleanupState;

namespace {

// These can be set while the statement record is absent, so a missing statement alone does not
// mean that nothing is held.
bool prepare_releases_owed(const sql::SqlSession& session) {
    return session.statement_created || session.cursor_close_pending || session.parameter_descriptor_created;
}

// A released failed prepare shows no cursor close at all.
bool prepare_release_settled(const sql::SqlStatementClose& steps) {
    const auto settled = [](SqlCleanupState s) {
        return s == SqlCleanupState::NotRequired || s == SqlCleanupState::Acknowledged;
    };
    return steps.cursor_close == SqlCleanupState::NotRequired && settled(steps.parameter_release) &&
           settled(steps.statement_release);
}

}  // namespace

bool close_was_clean(const sql::SqlCloseReport& report) {
    const auto settled = [](SqlCleanupState s) {
        return s == SqlCleanupState::NotRequired || s == SqlCleanupState::Acknowledged;
    };
    if (!report.socket_shutdown) return false;
    // A cursor close passes once Transmitted, without an acknowledgement, while the parameter and
    // statement releases must be Acknowledged unless NotRequired.
    if (report.cursor_close != SqlCleanupState::NotRequired && report.cursor_close != SqlCleanupState::Transmitted)
        return false;
    if (!settled(report.parameter_release) || !settled(report.statement_release)) return false;
    // A report without a rollback is clean only in NoCommitment; otherwise the rollback must be
    // acknowledged and free of errors, and both states must be Idle.
    if (!report.rollback) return report.transaction_state == sql::SqlTransactionState::NoCommitment;
    const auto& rollback = *report.rollback;
    return rollback.outcome == sql::SqlRequestOutcome::ServerAcknowledged &&
           rollback.state == sql::SqlTransactionState::Idle && !rollback.error_category &&
           report.transaction_state == sql::SqlTransactionState::Idle;
}

asio::awaitable<json::object> close_database_session(SqlEditorState& state) {
    // Raised before the slot is looked at, so even a call on an empty slot fails the editor
    // session; that call returns a null report and records no close.
    state.failed = true;
    json::object close{{"sessionEstablished", true}, {"report", nullptr}};
    if (!state.database) co_return close;
    // close_session consumes the session, so references into state.database must not be used from
    // here on.
    sql::SqlSession database = std::move(*state.database);
    state.database.reset();
    const sql::SqlCloseReport report = co_await sql::close_session(std::move(database));
    close["report"] = close_report_to_json(report);
    state.run_close = CloseRecord{close, close_was_clean(report)};
    co_return close;
}

asio::awaitable<json::object> finish_failed_prepare(SqlEditorState& state, const sql::ZezuzError& failure) {
    json::object outcome;
    const json::object error = unsupported_statement_error(failure);
    sql::SqlSession& database = *state.database;

    // The chain below fills one of the two: refusal when no release is attempted, released when
    // one was made or none was needed.
    std::optional<sql::ZezuzError> refusal;
    std::optional<sql::SqlStatementClose> released;
    if (database.retired) {
        refusal = sql::new_zezuz_error(sql::ErrorCategory::Connection, std::string(sql::kRetiredSession));
    } else if (database.incomplete_exchange() || database.transaction_state == sql::SqlTransactionState::Unknown) {
        refusal = sql::new_zezuz_error(sql::ErrorCategory::Connection, std::string(kUncertainPrepare));
    } else if (!database.statement) {
        if (prepare_releases_owed(database))
            refusal = sql::new_zezuz_error(sql::ErrorCategory::Conflict, std::string(kUnreleasablePrepare));
        else
            released = sql::SqlStatementClose{};
    } else if (const auto& statement = *database.statement;
               statement.unprepared && (statement.status_rejected || statement.unsupported_after_acknowledgement) &&
               !statement.result && !database.cursor_close_pending) {
        // The host answered the prepare definitely, so what it holds is known.
        released = co_await sql::query::release_statement(database);
    } else {
        refusal = sql::new_zezuz_error(sql::ErrorCategory::Conflict, std::string(kUnreleasablePrepare));
    }

    outcome["status"] = "failed";
    outcome["stage"] = "prepare";
    outcome["executionStarted"] = false;
    outcome["error"] = error;
    // A release that was made but did not settle falls through as well: the session is closed,
    // cleanup shows the steps and cleanupError stays null.
    if (released && prepare_release_settled(*released)) {
        outcome["outcome"] = "notSent";
        outcome["cleanup"] = statement_close_to_json(*released);
        co_return outcome;
    }
    // The messages must be taken before the close, which moves the session out of the slot.
    auto messages = take_server_messages(*state.database);
    const json::object close = co_await close_database_session(state);
    outcome["outcome"] = "unknown";
    outcome["cleanup"] = released ? json::value(statement_close_to_json(*released)) : json::value(nullptr);
    outcome["cleanupError"] = refusal ? json::value(run_error_to_json(*refusal)) : json::value(nullptr);
    outcome["close"] = close;
    outcome["messages"] = std::move(messages.messages);
    outcome["messagesTruncated"] = messages.truncated;
    co_return outcome;
}

asio::awaitable<void> close_statement(SqlEditorState& state, std::string_view identity, json::object& outcome) {
    if (!state.database) co_return;
    sql::SqlSession& database = *state.database;
    // On a mismatch nothing is released, so an open statement with another identity is left as it
    // is.
    if (!database.statement || database.statement->identity != identity) {
        state.failed = true;
        outcome["cleanupError"] =
            run_error_to_json(sql::new_zezuz_error(sql::ErrorCategory::InvalidInput, std::string(kStaleStatement)));
        outcome["status"] = "failed";
        co_return;
    }
    const sql::SqlStatementClose steps = co_await sql::query::release_statement(database);
    outcome["cleanup"] = statement_close_to_json(steps);
    // Stricter than after a failed prepare on the statement, where NotRequired is not enough, but
    // looser on the cursor, where Transmitted passes. A Transmitted cursor with an Acknowledged
    // statement and NotRequired parameters is clean.
    const bool clean = steps.statement_release == SqlCleanupState::Acknowledged &&
                       (steps.cursor_close == SqlCleanupState::NotRequired ||
                        steps.cursor_close == SqlCleanupState::Transmitted) &&
                       (steps.parameter_release == SqlCleanupState::NotRequired ||
                        steps.parameter_release == SqlCleanupState::Acknowledged);
    if (!clean) {
        state.failed = true;
        outcome["status"] = "failed";
    }
}

}  // namespace devoro::editor::session::run
