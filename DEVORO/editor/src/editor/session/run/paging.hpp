#pragma once
// The rows of a prepared query read into a run's outcome: the cursor opened
// and each page fetched as an owned operation, within the statement's byte
// budget, 100 fetches of 128 rows at most, until the data ends, a limit is
// reached, a stop is asked for or a request fails. The cursor is left open;
// the statement's close ends it.

#include "DEVORO/editor/src/editor/controller/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string_view>

namespace devoro::editor::session::run {

inline constexpr std::uint64_t kColumnsMargin = 32'768;
inline constexpr std::uint64_t kMaxFetches = 100;
inline constexpr std::uint64_t kFetchRows = 128;
inline constexpr std::uint64_t kMaxFetchBytes = 1'048'576;
inline constexpr std::uint64_t kRowEstimateMargin = 512;

// Writes outcome, columns, rows, endOfData, status, limitReached, error and
// cancellation into `outcome` (which holds `rows` as a list).
boost::asio::awaitable<void> fetch_result_pages(std::uint64_t budget, SqlEditorState& state,
                                                std::string_view statement_identity, boost::json::object& outcome);

}  // namespace devoro::editor::session::run
