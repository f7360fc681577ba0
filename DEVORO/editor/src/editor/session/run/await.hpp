#pragma once
// An owned operation as one step of a run: the database session goes back
// into the editor session whenever it comes back, the outcome records how far
// the request reached the host, and a lost runner or a cancel that retired
// the session marks the editor session unusable.

#include "DEVORO/editor/src/editor/execution/observe.hpp"
#include "DEVORO/editor/src/editor/session/run/outcome.hpp"
#include "DEVORO/editor/src/editor/controller/state.hpp"

#include "DEVORO/database/src/sql/cancel/owned_kinds.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string_view>

namespace devoro::editor::session::run {

inline constexpr std::string_view kOperationRequiresClose = "SQL operation requires close; no replay";

// The wait of an execute, a CALL execute or a CALL open. With
// `record_outcome` the step writes `outcome` ("notSent" for a refused start,
// "unknown" for a lost runner, else what the cancel report says).
template <class T>
boost::asio::awaitable<sql::Result<T>> await_run_operation(sql::OwnedStart<T> start, SqlEditorState& state,
                                                           boost::json::object& outcome, std::string_view phase,
                                                           bool record_outcome) {
    if (!start) {
        state.database.emplace(std::move(start.error().session));
        if (record_outcome) outcome["outcome"] = "notSent";
        co_return std::unexpected(std::move(start.error().error));
    }
    auto delivered = co_await execution::observe_owned_operation<T>(*state.slot, phase, std::move(*start));
    if (!delivered) {
        state.ownership_lost = true;
        state.failed = true;
        if (record_outcome) outcome["outcome"] = "unknown";
        co_return std::unexpected(std::move(delivered.error()));
    }
    if (record_cancellation(outcome, delivered->report, record_outcome)) state.failed = true;
    state.database.emplace(std::move(delivered->session));
    co_return std::move(delivered->result);
}

// The wait of a query's open and of each page fetch: the cancel reports are
// gathered in `cancellations`; a report that retired the session fails the
// step ("SQL operation requires close; no replay").
template <class T>
boost::asio::awaitable<sql::Result<T>> await_page_operation(sql::OwnedStart<T> start, SqlEditorState& state,
                                                            boost::json::array& cancellations,
                                                            std::string_view phase) {
    if (!start) {
        state.database.emplace(std::move(start.error().session));
        co_return std::unexpected(std::move(start.error().error));
    }
    auto delivered = co_await execution::observe_owned_operation<T>(*state.slot, phase, std::move(*start));
    if (!delivered) {
        state.ownership_lost = true;
        state.failed = true;
        co_return std::unexpected(std::move(delivered.error()));
    }
    state.database.emplace(std::move(delivered->session));
    cancellations.push_back(sql::cancel::cancel_report_to_json(delivered->report));
    if (delivered->report.retired) {
        state.failed = true;
        co_return std::unexpected(
            sql::new_zezuz_error(sql::ErrorCategory::Connection, std::string(kOperationRequiresClose)));
    }
    co_return std::move(delivered->result);
}

}  // namespace devoro::editor::session::run
