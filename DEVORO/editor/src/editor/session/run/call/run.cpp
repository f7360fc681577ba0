/*
 * Takes one CALL from its text to a closed statement and returns the display. Control passes
 * through prepare, a chain of gates, parameter entry where needed, one execute, the result sets in
 * order, and at last the cancel check and the close. For each owned operation the database session
 * is moved out of the editor state and put back on delivery or on a refused start; a lost runner
 * leaves the state without one. The display's status steers the run: result sets are read only
 * while it is "completed", and state.failed stops further reading even after a result has arrived.
 */
#include "DEVORO/editor/src/editor/session/run/call/run.hpp"
#include "DEVORO/editor/src/editor/session/run/checks.hpp"

#include "DEVORO/editor/src/editor/parameters/entry.hpp"
#include "DEVORO/editor/src/editor/session/run/await.hpp"
#include "DEVORO/editor/src/editor/session/run/call/display.hpp"
#include "DEVORO/editor/src/editor/session/run/finish.hpp"
#include "DEVORO/editor/src/editor/session/run/paging.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace devoro::editor::session::run::call {
namespace asio = boost::asio;
namespace json = boost::json;
using sql::SqlType;
using sql::query::call::SqlCallParameter;
using sql::query_wire::SqlParameterDirection;

namespace {

// An inOut parameter needs input as well as giving output, so only pure outputs are left out.
bool call_needs_input(const SqlCallParameter& marker) { return marker.direction != SqlParameterDirection::output; }

// Takes the pointer from if_contains as it is: a missing key or a value that is not a string
// simply gives false.
bool call_word(const json::value* v, std::string_view word) {
    return v != nullptr && v->is_string() && v->get_string() == word;
}

// Columns with byteLength 10 and 20 give 4 + 124 + 184 = 312. None means the sum would overflow,
// and the caller treats that as a row too large to fetch.
std::optional<std::uint64_t> call_row_estimate(const std::vector<sql::SqlColumnDescriptor>& columns) {
    std::uint64_t total = 4;
    for (const auto& column : columns) {
        const std::uint64_t share = 6 * static_cast<std::uint64_t>(column.byteLength) + 64;
        if (total > UINT64_MAX - share) return std::nullopt;
        total += share;
    }
    return total;
}

// The position must exist already. Look the entry up again after each append: append_result_page
// replaces the whole display, so an older reference would dangle.
json::object& call_set_entry(json::object& display, std::uint64_t position) {
    return display["resultSets"].as_array()[position].as_object();
}

void call_mark_set(json::object& display, std::uint64_t position, std::string_view status,
              std::optional<std::string_view> limit = std::nullopt) {
    auto& entry = call_set_entry(display, position);
    entry["status"] = status;
    if (limit) entry["limitReached"] = *limit;
}

std::uint64_t call_whole_ms(base::async::Duration d) {
    // A negative duration would turn into a huge number in the unsigned cast, so it counts as
    // zero.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The state must hold a session when this is called. The reset matters because an optional that
// was moved from still counts as filled; the empty state shows that an operation owns the session
// until the await puts it back.
sql::SqlSession call_take_session(SqlEditorState& state) {
    sql::SqlSession session = std::move(*state.database);
    state.database.reset();
    return session;
}

// The result sets of the executed CALL (section E of the run).
asio::awaitable<void> read_result_sets(SqlEditorState& state, json::object& display, const std::string& identity,
                                       std::uint32_t result_count, std::uint64_t row_limit, std::uint64_t byte_budget,
                                       std::uint32_t execution_version) {
    auto executor = co_await asio::this_coro::executor;
    // This is the same margin that complete_call_display kept free, so a display it accepted
    // starts within this budget. With 100,000 bytes the sets may grow the display to 67,232.
    const std::uint64_t set_budget = byte_budget > kOutputMargin ? byte_budget - kOutputMargin : 0;
    std::uint64_t rows_shown = 0;
    std::uint64_t fetches = 0;
    // Polled between operations: before each set is opened and before each fetch.
    const auto stopped = [&] { return execution::stop_requested(*state.slot); };
    for (std::uint32_t n = 1; n <= result_count; ++n) {
        if (stopped()) {
            display["status"] = "stopped";
            co_return;
        }
        // Tested before the open, so with the limit used up a further set is not opened, even if
        // it would have been empty.
        if (rows_shown >= row_limit) {
            mark_limited(display, "rows");
            co_return;
        }
        // The fetch count runs over all sets of the CALL and does not start again for each one.
        if (fetches == kMaxCallFetches) {
            mark_limited(display, "fetches");
            co_return;
        }
        // The false keeps the outcome written by the execute: a refused open must not turn it into
        // "notSent".
        auto opened = co_await await_run_operation(sql::start_owned_call_result(call_take_session(state), executor, identity),
                                                   state, display, "callOpen", false);
        if (!opened) {
            display["status"] = "failed";
            display["stage"] = "callOpen";
            display["error"] = run_error_to_json(opened.error());
            co_return;
        }
        // The open itself succeeded but brought no result set, although the execute's count
        // promised one.
        if (!*opened) {
            display["status"] = "failed";
            display["code"] = "callResultMetadataUnverified";
            co_return;
        }
        const auto& columns = (*opened)->columns;
        // Tested before the set is added, so a refused set leaves no entry in the display.
        if (execution_version <= 4 && std::ranges::any_of(columns, needs_execution_version_5)) {
            display["status"] = "failed";
            display["stage"] = "callOpen";
            display["code"] = "executionVersionRequired";
            co_return;
        }
        if (!add_result_set(display, n, columns, set_budget)) {
            mark_limited(display, "bytes");
            co_return;
        }
        const std::uint64_t position = n - 1;
        // The await can deliver columns and still set state.failed when the cancel report retired
        // the session. The set is shown, but nothing more is asked of that session.
        if (state.failed) {
            display["status"] = "failed";
            call_mark_set(display, position, "failed");
            co_return;
        }
        const auto estimate = call_row_estimate(columns);
        for (;;) {
            if (stopped()) {
                display["status"] = "stopped";
                call_mark_set(display, position, "stopped");
                co_return;
            }
            if (fetches == kMaxCallFetches) {
                mark_limited(display, "fetches");
                call_mark_set(display, position, "limited", "fetches");
                co_return;
            }
            // Measured anew for each fetch, since the last page has used up part of the budget.
            const std::uint64_t used = display_json_len(display);
            const std::uint64_t remaining = set_budget > used ? set_budget - used : 0;
            const std::uint64_t limit = std::min(remaining, kMaxFetchBytes);
            // A fetch starts only if its byte limit can hold one estimated row plus the margin.
            // The tests for a missing or huge estimate stand first, so the addition is never
            // reached with a value near the 64-bit maximum.
            if (!estimate || *estimate > UINT64_MAX - 513 || limit < *estimate + kRowEstimateMargin) {
                mark_limited(display, "bytes");
                call_mark_set(display, position, "limited", "bytes");
                co_return;
            }
            ++fetches;
            // The subtraction cannot wrap, because a page that would take rows_shown past the
            // limit is refused below. With a limit of 100 and 90 rows shown, at most 10 are asked
            // for.
            const std::uint64_t rows = std::min(row_limit - rows_shown, kFetchRows);
            auto started = sql::start_owned_fetch(call_take_session(state), executor, (*opened)->cursor_identity, rows, limit);
            // A Result must hold something from the start; each branch below replaces this error
            // before it is read.
            sql::Result<sql::SqlResultPage> page = std::unexpected(sql::new_zezuz_error(sql::ErrorCategory::Unknown, ""));
            if (!started) {
                state.database.emplace(std::move(started.error().session));
                page = std::unexpected(std::move(started.error().error));
            } else {
                auto delivered =
                    co_await execution::observe_owned_operation<sql::SqlResultPage>(*state.slot, "fetch",
                                                                                    std::move(*started));
                // A lost runner took the session with it, so state.database stays empty and both
                // flags are set.
                if (!delivered) {
                    state.failed = true;
                    state.ownership_lost = true;
                    page = std::unexpected(std::move(delivered.error()));
                } else {
                    if (record_cancellation(display, delivered->report, false)) state.failed = true;
                    state.database.emplace(std::move(delivered->session));
                    page = std::move(delivered->result);
                }
            }
            if (!page) {
                display["status"] = "failed";
                auto& entry = call_set_entry(display, position);
                entry["status"] = "failed";
                entry["stage"] = "fetch";
                entry["error"] = run_error_to_json(page.error());
                co_return;
            }
            // append_result_page also refuses too many rows, but its false does not say why.
            // Testing here first lets the reason be "rows", so a later refusal means "bytes".
            if (rows_shown + page->rows.size() > row_limit) {
                mark_limited(display, "rows");
                call_mark_set(display, position, "limited", "rows");
                co_return;
            }
            if (!append_result_page(display, position, *page, row_limit, set_budget)) {
                mark_limited(display, "bytes");
                call_mark_set(display, position, "limited", "bytes");
                co_return;
            }
            rows_shown += page->rows.size();
            // The page just delivered stays in the display, but a retired session ends the run as
            // failed.
            if (state.failed) {
                display["status"] = "failed";
                call_mark_set(display, position, "failed");
                co_return;
            }
            // The set's own entry was marked by append_result_page, so only the display is left to
            // mark.
            if (page->limitReached != sql::PageLimit::None) {
                mark_limited(display, page->limitReached == sql::PageLimit::Rows ? "rows" : "bytes");
                co_return;
            }
            if (page->endOfData) break;
        }
        if (!call_word(display.if_contains("status"), "completed")) co_return;
    }
    // After the last promised set one more open is tried, and it has to find nothing; a further
    // set would contradict the count. A CALL that reported zero sets skips this.
    if (result_count != 0 && call_word(display.if_contains("status"), "completed") && !state.failed) {
        auto extra = co_await await_run_operation(sql::start_owned_call_result(call_take_session(state), executor, identity),
                                                  state, display, "callOpen", false);
        if (!extra) {
            display["status"] = "failed";
            display["stage"] = "callOpen";
            display["error"] = run_error_to_json(extra.error());
        } else if (*extra) {
            display["status"] = "failed";
            display["code"] = "callResultMetadataUnverified";
        }
    }
}

}  // namespace

// The state must hold a database session and a slot on entry. Once the prepare has succeeded and
// its statement is confirmed, each path ends at the close below.
asio::awaitable<json::object> run_call(SqlEditorState& state, std::string_view text, std::uint64_t row_limit,
                                       std::uint64_t byte_budget, sql::query::SqlQueryLimits limits,
                                       std::uint32_t execution_version) {
    auto prepared = co_await sql::query::prepare_call(*state.database, text, limits);
    if (!prepared) co_return co_await finish_failed_prepare(state, prepared.error());
    const std::string identity = prepared->identity;
    // The session must still hold the statement just prepared; otherwise the later steps would use
    // an identity that is no longer current.
    if (!state.database->statement || state.database->statement->identity != identity)
        co_return co_await finish_failed_prepare(
            state, sql::new_zezuz_error(sql::ErrorCategory::InvalidInput, std::string(kStaleStatement)));
    // Without marker descriptors the list is empty, and the CALL is treated as one without
    // parameters.
    const std::vector<SqlCallParameter> markers =
        prepared->marker_descriptors ? sql::query::call::describe_call_parameters(*prepared->marker_descriptors)
                                     : std::vector<SqlCallParameter>{};

    json::object display = new_call_display();
    if (execution_version >= 4) {
        display["parameterEntryMs"] = 0;
        display["executionStarted"] = false;
    }
    const bool any_input = std::ranges::any_of(markers, call_needs_input);
    // Starts closed and is opened in two places only: after values were entered, or when no marker
    // needs input. A branch that sets a status and does nothing else therefore prevents the
    // execute.
    bool gated = true;
    std::vector<sql::query_wire::SqlCallInput> bound;
    if (execution_version <= 4 && !markers.empty() &&
        std::ranges::any_of(markers, [](const SqlCallParameter& m) { return m.shape.array || needs_execution_version_5(m.descriptor); })) {
        display["status"] = "failed";
        display["code"] = "executionVersionRequired";
    } else if (execution_version == 3 && any_input) {
        // Version 3 still runs a CALL whose markers are all outputs, since only a marker that
        // needs input ends up here.
        display["status"] = "failed";
        display["code"] = "parametersRequired";
    } else if (!output_parameters_fit(markers, byte_budget)) {
        // Decided before entry and execute, so a CALL whose outputs could not be shown is not run
        // for its effects.
        mark_limited(display, "bytes");
    } else if (execution::stop_requested(*state.slot)) {
        display["status"] = "stopped";
    } else if (any_input) {
        auto entry = co_await parameters::enter_call_parameters(markers, state, identity);
        // Recorded before the result is looked at, so a stopped or timed out entry reports its
        // time too.
        display["parameterEntryMs"] = std::min(call_whole_ms(entry.time), kEntryMsCap);
        if (entry.values) {
            bound = std::move(*entry.values);
            gated = false;
        } else {
            switch (entry.values.error()) {
                case execution::ParameterEntryFailure::Stopped:
                    display["status"] = "stopped";
                    break;
                case execution::ParameterEntryFailure::TimedOut:
                    display["status"] = "failed";
                    display["code"] = "parameterEntryTimedOut";
                    break;
                case execution::ParameterEntryFailure::Invalid:
                    display["status"] = "failed";
                    display["code"] = "parameterEntryInvalid";
                    break;
                case execution::ParameterEntryFailure::Unavailable:
                    display["status"] = "failed";
                    display["code"] = "parameterEntryUnavailable";
                    break;
            }
        }
    } else {
        gated = false;
    }

    // Asked again because a stop may have come in while the values were being entered.
    if (!gated && execution::stop_requested(*state.slot)) {
        display["status"] = "stopped";
        gated = true;
    }
    if (!gated && state.database) {
        auto executor = co_await asio::this_coro::executor;
        // Set before the await, so a failure already names its stage; a failed open later replaces
        // it with "callOpen".
        display["stage"] = "callExecute";
        // The true makes this the one operation of the run that records the outcome.
        auto executed = co_await await_run_operation(
            sql::start_owned_call(call_take_session(state), executor, identity, std::move(bound)), state, display,
            "callExecute", true);
        const auto* cancellation = display.if_contains("cancellation");
        // Only the first report counts, and it belongs to the execute. Without a report, as after
        // a refused start, the answer is false.
        const bool started = cancellation != nullptr && cancellation->is_array() &&
                             !cancellation->get_array().empty() &&
                             !call_word(cancellation->get_array().front().as_object().if_contains("main"), "notStarted");
        display["executionStarted"] = started;
        if (!executed) {
            display["status"] = "failed";
            display["error"] = run_error_to_json(executed.error());
        } else {
            complete_call_display(display, markers, *executed, byte_budget, execution_version);
            // complete_call_display has already marked the display as failed for this outcome; the
            // flag carries the same news to the editor session.
            if (executed->outcome == sql::SqlRequestOutcome::Unknown) state.failed = true;
            if (!state.failed && call_word(display.if_contains("status"), "completed") && executed->resultCount)
                co_await read_result_sets(state, display, identity, *executed->resultCount, row_limit, byte_budget,
                                          execution_version);
        }
    }
    // Runs after all other steps, so one interrupted report, from the execute or a later
    // operation, replaces whatever status they left, even "failed".
    if (const auto* cancellation = display.if_contains("cancellation"); cancellation != nullptr && cancellation->is_array()) {
        for (const auto& report : cancellation->get_array()) {
            if (call_word(report.as_object().if_contains("main"), "interrupted")) {
                display["status"] = "cancelled";
                break;
            }
        }
    }
    // Reached from the gates as well, so a statement that was prepared but not executed is handed
    // to the close too.
    co_await close_statement(state, identity, display);
    co_return display;
}

}  // namespace devoro::editor::session::run::call
