/*
 * Runs one statement and returns its outcome. A commit or rollback goes to end_transaction and is
 * given the same members as a query's outcome; other text goes to execute_statement, once the
 * rollback state is checked and cancellation is set up. The SQL context is dropped before such
 * text runs, and run_statement restores it after the loop.
 */
#include "DEVORO/editor/src/editor/session/run/statement.hpp"

#include "DEVORO/editor/src/editor/session/run/checks.hpp"
#include "DEVORO/editor/src/editor/session/run/execute.hpp"
#include "DEVORO/editor/src/editor/session/run/outcome.hpp"
#include "DEVORO/editor/src/editor/session/transaction.hpp"

#include "DEVORO/database/src/sql/cancel/owned.hpp"
#include "DEVORO/database/src/sql/transaction/classify.hpp"

#include <chrono>

namespace devoro::editor::session::run {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Whole milliseconds, saturating.
std::uint64_t statement_elapsed_ms(base::async::Duration elapsed) {
    // A negative span would become a huge number in the unsigned result, so it counts as zero.
    if (elapsed.count() < 0) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return static_cast<std::uint64_t>(ms);
}

json::object transaction_cleanup() {
    return json::object{{"cursorClose", "notRequired"},
                        {"parameterRelease", "notRequired"},
                        {"statementRelease", "notRequired"}};
}

json::value answer_member(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v != nullptr ? *v : json::value(nullptr);
}

}  // namespace

asio::awaitable<json::object> run_one_statement(SqlEditorState& state, std::string_view text,
                                                std::uint64_t row_limit, std::uint64_t byte_budget,
                                                std::uint32_t execution_version) {
    base::async::Clock& clock = state.slot->clock();
    // Classified before the rollback check below, so that a ROLLBACK still gets through when the
    // session needs one.
    auto kind = sql::transaction::classify_transaction_sql(text);
    if (kind) {
        const auto start = clock.now();
        json::object outcome =
            co_await end_transaction(state, *kind == sql::SqlTransactionKind::Rollback);
        const auto* ok = outcome.if_contains("ok");
        // Copied into a bool before the outcome gains members, since an insertion may move the
        // storage that ok and error point into.
        const bool succeeded = ok != nullptr && ok->is_bool() && ok->get_bool();
        const auto* error = outcome.if_contains("error");
        // A failure that carries no error object gets one built from its code and category, so
        // readers find the reason in the same place.
        if (!succeeded && (error == nullptr || error->is_null()))
            outcome["error"] = json::object{{"code", answer_member(outcome, "code")},
                                            {"category", answer_member(outcome, "category")}};
        outcome["status"] = succeeded ? "completed" : "failed";
        outcome["kind"] = "transaction";
        outcome["columns"] = json::array{};
        outcome["rows"] = json::array{};
        outcome["endOfData"] = true;
        outcome["cleanup"] = transaction_cleanup();
        outcome["elapsedMs"] = statement_elapsed_ms(clock.now() - start);
        co_return outcome;
    }
    sql::SqlSession& database = *state.database;
    // An uncertain session is not turned away here; run_statement makes that check before its
    // loop.
    if (!session_uncertain(database) && database.transaction_state == sql::SqlTransactionState::NeedsRollback) {
        co_return json::object{{"status", "failed"},
                               {"outcome", "notSent"},
                               {"code", "transactionNeedsRollback"},
                               {"error", json::object{{"code", "transactionNeedsRollback"}, {"category", "Conflict"}}}};
    }
    // The statement may change what the context describes. It is dropped before the cancellation
    // setup, so it is gone even if that setup fails and nothing is sent.
    state.context.reset();
    if (!database.control_connection) {
        auto enabled = co_await sql::enable_cancellation(database, state.settings.context);
        if (!enabled) {
            co_return json::object{{"status", "failed"},
                                   {"outcome", "notSent"},
                                   {"code", "cancellationSetupFailed"},
                                   {"error", run_error_to_json(enabled.error())}};
        }
    }
    // Started after the cancellation setup, whose time is therefore not charged to the statement.
    const auto start = clock.now();
    // The server's messages of this statement, with their texts.
    database.warnings.collect_warnings = true;
    database.error_message_text = true;
    json::object outcome = co_await execute_statement(state, text, row_limit, byte_budget, execution_version);
    // Execution can move the session out of the state, as paging does, so the optional is tested
    // again and the earlier reference is not used from here on.
    if (state.database) {
        state.database->error_message_text = false;
        auto messages = take_server_messages(*state.database);
        outcome["messages"] = std::move(messages.messages);
        outcome["messagesTruncated"] = messages.truncated;
    }
    std::uint64_t elapsed = statement_elapsed_ms(clock.now() - start);
    // From version 4 on, the time spent entering parameters is taken off: 900 ms with 250 ms of
    // entry gives 650, and an entry time above the total gives 0.
    if (execution_version >= 4) {
        if (const auto* entry = outcome.if_contains("parameterEntryMs")) {
            std::optional<std::uint64_t> entry_ms;
            // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are
            // accepted; a negative or non-integer value leaves the elapsed time as it is.
            if (entry->is_uint64()) entry_ms = entry->get_uint64();
            else if (entry->is_int64() && entry->get_int64() >= 0) entry_ms = static_cast<std::uint64_t>(entry->get_int64());
            if (entry_ms) elapsed = elapsed > *entry_ms ? elapsed - *entry_ms : 0;
        }
    }
    outcome["elapsedMs"] = elapsed;
    co_return outcome;
}

}  // namespace devoro::editor::session::run
