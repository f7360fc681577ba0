#pragma once
// One selected statement of a run: COMMIT and ROLLBACK end the unit of work
// without being prepared; any other statement is refused while the unit of
// work needs a rollback, else executed after the cancellation control
// connection is opened (once per database session) and with the server's
// messages collected. Every route ends with an outcome object.

#include "DEVORO/editor/src/editor/controller/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string_view>

namespace devoro::editor::session::run {

boost::asio::awaitable<boost::json::object> run_one_statement(SqlEditorState& state, std::string_view text,
                                                              std::uint64_t row_limit, std::uint64_t byte_budget,
                                                              std::uint32_t execution_version);

}  // namespace devoro::editor::session::run
