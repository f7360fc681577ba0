#pragma once
// One CALL of a run: prepared, gated by what the run's execution version can
// show, its input values asked of the editor, executed as an owned and
// cancellable operation, its result sets read within the run's row limit,
// byte budget and 8 fetches, and its statement closed. The display is the
// statement's outcome; no request is repeated.

#include "DEVORO/editor/src/editor/controller/state.hpp"

#include "DEVORO/database/src/sql/query/query.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string_view>

namespace devoro::editor::session::run::call {

inline constexpr std::uint64_t kMaxCallFetches = 8;
inline constexpr std::uint64_t kEntryMsCap = 120'000;

boost::asio::awaitable<boost::json::object> run_call(SqlEditorState& state, std::string_view text,
                                                     std::uint64_t row_limit, std::uint64_t byte_budget,
                                                     sql::query::SqlQueryLimits limits,
                                                     std::uint32_t execution_version);

}  // namespace devoro::editor::session::run::call
