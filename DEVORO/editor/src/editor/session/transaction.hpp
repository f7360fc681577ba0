#pragma once
// The end of an editor session's unit of work: COMMIT or ROLLBACK sent at
// most once, in the manual transaction mode only, and the SQL context made
// usable again after a boundary the server acknowledged.

#include "DEVORO/editor/src/editor/controller/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace devoro::editor::session {

// The answer object: {ok, code} for the refusals before any check; else
// {ok, outcome, code/category or action/error/diagnostic, transaction,
// context, sessionRetired} and contextUnavailable when the context could not
// be rebuilt. An unknown state after the exchange retires the session.
boost::asio::awaitable<boost::json::object> end_transaction(SqlEditorState& state, bool rollback);

}  // namespace devoro::editor::session
