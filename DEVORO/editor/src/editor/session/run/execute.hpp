#pragma once
// One statement of a run on the editor session's database session: prepared
// once, refused before execution when the run's version cannot show it, when
// it needs parameter values, when its description alone would not fit or
// when a stop was asked for; else its rows paged or the non-query executed
// (owned and cancellable from version 2). The prepared statement is always
// closed afterwards. Nothing is sent twice.

#include "DEVORO/editor/src/editor/controller/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace devoro::editor::session::run {

inline constexpr std::chrono::seconds kStatementLifetime{120};

// The statement's outcome object; every failure is written into it. The
// slot holds the database session when it is called.
boost::asio::awaitable<boost::json::object> execute_statement(SqlEditorState& state, std::string_view text,
                                                              std::uint64_t row_limit, std::uint64_t byte_budget,
                                                              std::uint32_t execution_version);

}  // namespace devoro::editor::session::run
