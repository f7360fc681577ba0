#pragma once
// The checks the run and the transaction end make of the database session
// before and after they touch the server: whether it is idle, whether its
// transaction state is still known, whether the SQL context still describes
// it, and the rebuild of the context after the environment moved on.

#include "DEVORO/editor/src/editor/controller/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <expected>
#include <optional>

namespace devoro::editor::session::run {

// No open statement, no release owed, no owned operation or other resource.
bool session_idle(const sql::SqlSession& session);
// A manual-commitment session that was retired or left an exchange unfinished.
bool session_uncertain(const sql::SqlSession& session);
// The context may be reported as current: the environment it was built on is
// the session's and still current, the session not retired, aligned and idle.
bool context_is_current(const SqlEditorContext& context, const sql::SqlSession& session);
bool context_is_current(const SqlEditorState& state);

// Column classes (and CALL parameter types) that execution versions 1 to 4
// cannot show.
bool needs_execution_version_5(const sql::SqlColumnDescriptor& column);

// {contextId, contextRevision}.
boost::json::object context_ids_to_json(const SqlEditorContext& context);

// Re-reads the database session's environment and derives a new context
// under the session namespace; the session's context is replaced only on
// success. The failure carries the refresh's error when the refresh failed.
struct ContextRebuildFailure {
    std::optional<sql::ZezuzError> refresh_error;
};
boost::asio::awaitable<std::expected<void, ContextRebuildFailure>> rebuild_context(SqlEditorState& state);

}  // namespace devoro::editor::session::run
