/*
 * Opens the cursor of a prepared query and copies its pages into the outcome, stopping early on a
 * limit, a stop or an error. Each request takes the session out of the editor state, and the next
 * one takes it from there again, so the state must hold it once more by then. Cancellation reports
 * gathered along the way are weighed last and can override the status the loop left.
 */
#include "DEVORO/editor/src/editor/session/run/paging.hpp"

#include "DEVORO/editor/src/editor/columns.hpp"
#include "DEVORO/editor/src/editor/session/run/await.hpp"


#include <boost/asio/this_coro.hpp>

namespace devoro::editor::session::run {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// 4 + the sum over the columns of 6 x byteLength + 64; none on overflow.
std::optional<std::uint64_t> page_row_estimate(const std::vector<sql::SqlColumnDescriptor>& columns) {
    // Columns of 10 and 100 bytes give 4 + 124 + 664 = 792.
    std::uint64_t total = 4;
    for (const auto& column : columns) {
        const std::uint64_t share = 6 * static_cast<std::uint64_t>(column.byteLength) + 64;
        // Tested before the addition, because an unsigned sum would wrap to a small estimate and
        // let a fetch start with too little room.
        if (total > UINT64_MAX - share) return std::nullopt;
        total += share;
    }
    return total;
}

// A missing member and one that is not a string both count as no match, so callers can pass the
// result of if_contains directly.
bool paging_word(const json::value* v, std::string_view word) {
    return v != nullptr && v->is_string() && v->get_string() == word;
}

}  // namespace

// The caller must have set status to "completed" beforehand: a read that reaches the end of the
// data writes no status, and the stop check after the loop looks for that word.
asio::awaitable<void> fetch_result_pages(std::uint64_t budget, SqlEditorState& state,
                                         std::string_view statement_identity, json::object& outcome) {
    auto executor = co_await asio::this_coro::executor;
    json::array cancellations;
    bool finish_only = false;

    sql::SqlSession database = std::move(*state.database);
    // Moving from the optional leaves it engaged, so it is reset to keep tests of state.database
    // from finding a moved-from session.
    state.database.reset();
    auto opened = co_await await_page_operation(
        sql::start_owned_query(std::move(database), executor, std::string(statement_identity), {}), state,
        cancellations, "open");
    if (!opened) {
        outcome["status"] = "failed";
        outcome["outcome"] = "unknown";
        outcome["error"] = run_error_to_json(opened.error());
        finish_only = true;
    }
    if (!finish_only) {
        outcome["outcome"] = "serverAcknowledged";
        json::array columns;
        for (const auto& column : opened->columns) columns.push_back(column_to_json(column));
        const std::uint64_t columns_size = compact_json_size(columns);
        outcome["columns"] = std::move(columns);
        // The comparison first keeps the unsigned subtraction from wrapping. A budget of 98,304
        // leaves 65,536 bytes for the columns; larger metadata is dropped and no row is fetched.
        if (columns_size > (budget > kColumnsMargin ? budget - kColumnsMargin : 0)) {
            outcome["status"] = "limited";
            outcome["limitReached"] = "bytes";
            outcome["columns"] = json::array{};
            outcome["metadataOmitted"] = true;
            // This early return skips the end of the function, so the reports are stored here too.
            outcome["cancellation"] = std::move(cancellations);
            co_return;
        }
        std::uint64_t fetches = 0;
        std::uint64_t used = 0;
        const auto estimate = page_row_estimate(opened->columns);
        for (;;) {
            if (execution::stop_requested(*state.slot)) break;
            if (fetches == kMaxFetches) {
                outcome["status"] = "limited";
                outcome["limitReached"] = "fetches";
                break;
            }
            // A page may push used past the budget; the remainder is then zero, not a huge wrapped
            // number.
            const std::uint64_t remaining = budget > used ? budget - used : 0;
            const std::uint64_t limit = std::min(remaining, kMaxFetchBytes);
            // One estimated row plus the margin must fit before a fetch is sent: an estimate of
            // 792 needs a limit of at least 1,304. The middle test keeps that sum from
            // overflowing.
            if (!estimate || *estimate > UINT64_MAX - kRowEstimateMargin || limit < *estimate + kRowEstimateMargin) {
                outcome["status"] = "limited";
                outcome["limitReached"] = "bytes";
                break;
            }
            ++fetches;
            sql::SqlSession session = std::move(*state.database);
            state.database.reset();
            auto page = co_await await_page_operation(
                sql::start_owned_fetch(std::move(session), executor, opened->cursor_identity, kFetchRows, limit),
                state, cancellations, "fetch");
            if (!page) {
                outcome["status"] = "failed";
                outcome["error"] = run_error_to_json(page.error());
                break;
            }
            json::value page_json = sql::types::page_to_json(*page);
            used += compact_json_size(page_json);
            auto& rows = outcome["rows"].as_array();
            for (const auto& row : page_json.as_object().at("rows").as_array()) rows.push_back(row);
            outcome["endOfData"] = page->endOfData;
            if (page->limitReached != sql::PageLimit::None) {
                outcome["limitReached"] = page->limitReached == sql::PageLimit::Rows ? "rows" : "bytes";
                outcome["status"] = "limited";
                break;
            }
            if (page->endOfData) break;
        }
        // Only "completed" is replaced, so a limit or failure recorded before the stop keeps its
        // word.
        if (execution::stop_requested(*state.slot) && paging_word(outcome.if_contains("status"), "completed"))
            outcome["status"] = "stopped";
    }
    // An interrupted operation outranks whatever status was set above, "failed" and "limited"
    // included.
    for (const auto& report : cancellations) {
        if (paging_word(report.as_object().if_contains("main"), "interrupted")) {
            outcome["status"] = "cancelled";
            break;
        }
    }
    // The outcome is "unknown" here only after a failed open. A report that the main operation
    // completed shows that the server did carry it out.
    if (paging_word(outcome.if_contains("outcome"), "unknown")) {
        for (const auto& report : cancellations) {
            if (paging_word(report.as_object().if_contains("main"), "completed")) {
                outcome["outcome"] = "serverAcknowledged";
                break;
            }
        }
    }
    outcome["cancellation"] = std::move(cancellations);
}

}  // namespace devoro::editor::session::run
