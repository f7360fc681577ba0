#pragma once
// The finishing steps of a run's statement: a failed prepare, after which
// the database session is kept only when what the prepare left on the host
// is known and released; and the close of a prepared statement, recorded in
// the outcome. Neither repeats a request.

#include "DEVORO/editor/src/editor/controller/state.hpp"
#include "DEVORO/database/src/sql/exchange/close.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <string_view>

namespace devoro::editor::session::run {

inline constexpr std::string_view kUncertainPrepare = "failed SQL prepare has an uncertain connection; close the session";
inline constexpr std::string_view kUnreleasablePrepare =
    "no safely releasable unpublished SQL prepare is owned by this session";
inline constexpr std::string_view kStaleStatement = "stale or foreign SQL statement identity";

// The outcome of a statement whose prepare failed with `failure` (`stage`
// "prepare"). The slot must hold the database session; afterwards it holds
// it again, or is empty with the session retired and its close recorded.
boost::asio::awaitable<boost::json::object> finish_failed_prepare(SqlEditorState& state,
                                                                  const sql::ZezuzError& failure);

// Whether a close report shows everything ended on the host.
bool close_was_clean(const sql::SqlCloseReport& report);
// Closes the database session for good: the slot is emptied, the session
// retired and the close recorded. Gives the close object {sessionEstablished, report}.
boost::asio::awaitable<boost::json::object> close_database_session(SqlEditorState& state);

// Closes the prepared statement `identity` and writes `cleanup` (or
// `cleanupError`) into the outcome; an unclean close fails the outcome and
// retires the session. Nothing happens while the slot is empty.
boost::asio::awaitable<void> close_statement(SqlEditorState& state, std::string_view identity,
                                             boost::json::object& outcome);

}  // namespace devoro::editor::session::run
