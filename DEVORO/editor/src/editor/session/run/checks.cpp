/*
 * Answers questions about a database session from its own fields and, when asked, refreshes its
 * environment to derive a new SQL context. The two context_is_current overloads meet in the one
 * that takes a context and a session, which in turn builds on session_idle. rebuild_context is the
 * step that waits on the session and replaces state.context.
 */
#include "DEVORO/editor/src/editor/session/run/checks.hpp"

#include "DEVORO/editor/src/editor/session/context.hpp"

#include "DEVORO/database/src/sql/environment/environment.hpp"

namespace devoro::editor::session::run {
namespace json = boost::json;

bool session_idle(const sql::SqlSession& session) {
    return !session.statement && !session.statement_created && !session.cursor_close_pending &&
           !session.parameter_descriptor_created && !session.operation && !session.metadata_continuation;
}

// Without manual commitment the answer is false even for a retired session, so this alone does not
// tell whether a session is usable.
bool session_uncertain(const sql::SqlSession& session) {
    return session.manual_commitment && (session.retired || session.incomplete_exchange());
}

// The null test on the environment must come first, since the current flag is read through it.
bool context_is_current(const SqlEditorContext& context, const sql::SqlSession& session) {
    return session.environment && session.environment->current.load() && !session.retired &&
           !session.incomplete_exchange() && session_idle(session) && context.environment == session.environment;
}

bool context_is_current(const SqlEditorState& state) {
    return state.context && state.database && context_is_current(*state.context, *state.database);
}

json::object context_ids_to_json(const SqlEditorContext& context) {
    return json::object{{"contextId", context.contextId}, {"contextRevision", context.contextRevision}};
}

// An empty refresh_error means that the slot held no session or that no context could be derived
// after a successful refresh.
boost::asio::awaitable<std::expected<void, ContextRebuildFailure>> rebuild_context(SqlEditorState& state) {
    if (!state.database) co_return std::unexpected(ContextRebuildFailure{});
    auto refreshed = co_await sql::environment::refresh_environment(*state.database);
    if (!refreshed) co_return std::unexpected(ContextRebuildFailure{std::move(refreshed.error())});
    auto context = environment_key(*state.database);
    if (!context) co_return std::unexpected(ContextRebuildFailure{});
    state.context = std::move(*context);
    co_return std::expected<void, ContextRebuildFailure>{};
}

bool needs_execution_version_5(const sql::SqlColumnDescriptor& column) {
    switch (column.dataType) {
        case sql::SqlType::float32:
        case sql::SqlType::float64:
        case sql::SqlType::decfloat16:
        case sql::SqlType::decfloat34:
        case sql::SqlType::boolean:
        case sql::SqlType::graphic:
        case sql::SqlType::vargraphic:
        case sql::SqlType::rowid:
        case sql::SqlType::datalink:
        case sql::SqlType::dbclob:
        case sql::SqlType::xml:
            return true;
        default:
            break;
    }
    // The codes are tested for types the switch does not list: code 468 gives true, code 469 gives
    // false.
    const std::uint16_t code = column.type_code();
    return code == 464 || code == 468 || code == 472;
}

}  // namespace devoro::editor::session::run
