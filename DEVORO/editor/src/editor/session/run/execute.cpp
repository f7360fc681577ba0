/*
 * Takes one statement from prepare to close and collects what happened in a single JSON object. A
 * failed prepare leaves early, to the CALL path or to finish_failed_prepare; a successful one
 * passes a chain of refusals, then runs as a query or a nonquery and ends in close_statement. The
 * database session lives in state.database and is moved out of it for an owned execute, so the
 * later steps depend on what the slot holds by then.
 */
#include "DEVORO/editor/src/editor/session/run/execute.hpp"
#include "DEVORO/editor/src/editor/session/run/checks.hpp"

#include "DEVORO/editor/src/editor/columns.hpp"
#include "DEVORO/editor/src/editor/session/run/await.hpp"
#include "DEVORO/editor/src/editor/session/run/call/run.hpp"
#include "DEVORO/editor/src/editor/session/run/finish.hpp"
#include "DEVORO/editor/src/editor/session/run/paging.hpp"

#include "DEVORO/database/src/sql/query/query.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace devoro::editor::session::run {
namespace asio = boost::asio;
namespace json = boost::json;
using sql::SqlType;

namespace {

sql::SqlExecutionReport nonquery_report(const sql::query::SqlNonQueryOutcome& done) {
    return sql::SqlExecutionReport{.outcome = sql::SqlRequestOutcome::ServerAcknowledged,
                                   .affected_rows = done.affected_rows,
                                   .error_category = std::nullopt,
                                   .diagnostic = done.diagnostic};
}

void write_nonquery_report(SqlEditorState& state, json::object& outcome, const sql::SqlExecutionReport& report) {
    apply_execution_report(outcome, report);
    if (report.outcome == sql::SqlRequestOutcome::Unknown) state.failed = true;
}

}  // namespace

asio::awaitable<json::object> execute_statement(SqlEditorState& state, std::string_view text,
                                                std::uint64_t row_limit, std::uint64_t byte_budget,
                                                std::uint32_t execution_version) {
    // Half the byte budget bounds both the prepare and the result: a byte_budget of 1,000,000
    // gives a byte_limit of 500,000. The CALL path gets the undivided budget together with these
    // limits.
    const std::uint64_t byte_limit = byte_budget / 2;
    const sql::query::SqlQueryLimits limits{.rows = row_limit, .bytes = byte_limit, .lifetime = kStatementLifetime};
    const auto route = execution_version <= 1 ? sql::query::SqlPrepareRoute::Auto : sql::query::SqlPrepareRoute::General;
    auto prepared =
        co_await sql::query::prepare(*state.database, text, sql::SqlStatementClass::General, route, limits);
    if (!prepared) {
        // Tested before finish_failed_prepare, because that may close the database session and
        // empty the slot.
        if (execution_version >= 3 && sql::query::is_call_route_refusal(prepared.error()))
            co_return co_await call::run_call(state, text, row_limit, byte_budget, limits, execution_version);
        co_return co_await finish_failed_prepare(state, prepared.error());
    }
    // The handle lives in prepared, in this coroutine's frame, so handle.identity stays valid up
    // to the close at the end.
    const sql::query::SqlStatementHandle& handle = *prepared;
    const bool query = handle.statement_class == sql::SqlStatementClass::Query;
    static const std::vector<sql::SqlColumnDescriptor> no_columns;
    const auto& descriptors = handle.result_descriptors ? handle.result_descriptors->columns : no_columns;

    json::object outcome;
    outcome["status"] = "completed";
    outcome["kind"] = query ? "query" : "nonquery";
    outcome["outcome"] = "notSent";
    json::array columns;
    for (const auto& column : descriptors) columns.push_back(column_to_json(column));
    outcome["columns"] = std::move(columns);
    outcome["rows"] = json::array{};
    outcome["endOfData"] = false;
    const std::uint64_t measured = compact_json_size(outcome);

    // The first matching test wins and refused stays true, so nothing is executed and the outcome
    // keeps its notSent; the statement is still closed below.
    bool refused = true;
    if (execution_version <= 4 && std::ranges::any_of(descriptors, needs_execution_version_5)) {
        outcome["status"] = "failed";
        outcome["code"] = "executionVersionRequired";
        outcome["columns"] = json::array{};
        outcome["metadataOmitted"] = true;
    } else if (handle.marker_descriptors && !handle.marker_descriptors->columns.empty()) {
        outcome["status"] = "failed";
        outcome["code"] = "parametersRequired";
    } else if (measured > UINT64_MAX - kColumnsMargin || measured + kColumnsMargin > byte_limit) {
        // The subtraction in the test keeps measured + kColumnsMargin from wrapping, which matters
        // because compact_json_size returns UINT64_MAX when it cannot write the value.
        outcome["status"] = "limited";
        outcome["limitReached"] = "bytes";
        outcome["columns"] = json::array{};
        outcome["metadataOmitted"] = true;
    } else if (execution::stop_requested(*state.slot)) {
        outcome["status"] = "stopped";
    } else {
        refused = false;
    }

    if (!refused) {
        if (query) {
            co_await fetch_result_pages(byte_limit, state, handle.identity, outcome);
        } else if (execution_version <= 1) {
            auto done = co_await sql::query::execute_nonquery(*state.database, handle, {});
            if (!done) {
                // Without a report it is not known whether the server ran the statement, so the
                // outcome cannot stay notSent.
                outcome["status"] = "failed";
                outcome["outcome"] = "unknown";
                outcome["error"] = run_error_to_json(done.error());
            } else {
                write_nonquery_report(state, outcome, nonquery_report(*done));
            }
        } else {
            auto executor = co_await asio::this_coro::executor;
            // The operation takes ownership of the session, so the slot is emptied explicitly:
            // moving from an optional's value leaves the optional engaged, and close_statement
            // would take the moved-from session for a live one.
            sql::SqlSession database = std::move(*state.database);
            state.database.reset();
            auto done = co_await await_run_operation(
                sql::start_owned_execute(std::move(database), executor, handle, {}), state, outcome, "execute", true);
            if (!done) {
                outcome["status"] = "failed";
                outcome["error"] = run_error_to_json(done.error());
            } else {
                write_nonquery_report(state, outcome, nonquery_report(*done));
            }
        }
    }
    // Refused and failed statements come here too, since their prepare succeeded; an unclean close
    // turns even a completed status into failed.
    co_await close_statement(state, handle.identity, outcome);
    co_return outcome;
}

}  // namespace devoro::editor::session::run
