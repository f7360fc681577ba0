/*
 * Derives a document context from the environment a database session published, and binds
 * snapshots to it. environment_key makes the id and revision strings that attach_context later
 * compares with a snapshot's stamp before it builds the analysis request. context_view hands out a
 * copy of the stored context while the session is idle and still holds the same environment. The
 * environment's shared `current` flag links the steps: once it is cleared, no new context is
 * derived from it and no snapshot attaches to it.
 */
#include "DEVORO/editor/src/editor/session/context.hpp"

#include "DEVORO/database/src/sql/environment/environment.hpp"

#include <algorithm>

namespace devoro::editor::session {

SqlEditorState initial_state(SqlConnectionSettings settings) {
    SqlEditorState state;
    // The clock is read before the settings are moved into the state on the next statement; in the
    // other order a configured clock would be looked up in a moved-from object. Without one the
    // steady clock serves.
    state.slot = std::make_shared<execution::ExecutionSlot>(settings.clock ? *settings.clock
                                                                           : base::async::steady_clock());
    state.settings = std::move(settings);
    return state;
}

sql::Result<sql::environment::SqlEnvironmentSettings> environment_settings(const SqlConnectionSettings& settings) {
    return sql::environment::normalize_settings({.current_library = settings.current_library,
                                                 .library_list = settings.library_list,
                                                 .default_schema = settings.default_schema});
}

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A name of a path or a schema: 1-512 bytes, at most 128 characters, no NUL, LF or CR.
bool usable_name(std::string_view text) {
    if (text.empty() || text.size() > 512) return false;
    // The length 3 is given explicitly because a view made from the bare literal would end at its
    // leading NUL and search for nothing.
    if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return false;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" is two bytes but
    // one character. The 512-byte limit is 128 characters of four bytes.
    const auto characters = std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    return characters <= 128;
}

// No statement, cursor, server resource, cancellation or unfinished exchange.
bool aligned_idle(const sql::SqlSession& s) {
    return !s.retired && !s.incomplete_exchange() && !s.statement && !s.cursor_close_pending &&
           !s.statement_created && !s.parameter_descriptor_created && !s.operation;
}

}  // namespace

// Reads the session without changing it and returns a whole context or one reason code. The
// environment must be current and the session idle, because an unfinished statement or exchange
// may still change what the environment describes.
std::expected<SqlEditorContext, ContextReason> environment_key(const sql::SqlSession& session,
                                                               ContextRequest request) {
    const auto& snapshot = session.environment;
    if (!snapshot || !snapshot->current.load() || !aligned_idle(session)) return std::unexpected(0);
    if (!usable_name(snapshot->current_schema)) return std::unexpected(3);
    SqlEditorContext context;
    // "*LIBL" is not a schema name here: the context's schema stays empty, and so does the path
    // unless the request gives one.
    if (snapshot->current_schema != "*LIBL") context.schema = snapshot->current_schema;
    // A requested path replaces the default even when it is empty. It may hold up to 8 names, and
    // "*LIBL" is refused as one of them.
    if (request.path) {
        if (request.path->size() > 8) return std::unexpected(2);
        for (const auto& name : *request.path)
            if (!usable_name(name) || name == "*LIBL") return std::unexpected(2);
        context.path = std::move(*request.path);
    } else if (context.schema) {
        context.path = {*context.schema};
    }
    if (snapshot->identity.empty() || snapshot->identity.size() > 240 || has_nul(snapshot->identity))
        return std::unexpected(3);
    if (request.context_namespace.empty() || request.context_namespace.size() > 128 ||
        has_nul(request.context_namespace))
        return std::unexpected(2);
    context.contextId = "zezuz-env:" + snapshot->identity;
    // Revision 3 under the namespace "ruduv-u1" gives "3:ruduv-u1", so a new revision makes stamps
    // with the old string fail in attach_context.
    context.contextRevision = std::to_string(snapshot->revision) + ":" + request.context_namespace;
    context.naming = snapshot->naming;
    context.path_flag = request.flag;
    // Looks at the flag a second time, as it may have been cleared since the first check; that
    // case is reason 1 rather than 0.
    if (!snapshot->current.load()) return std::unexpected(1);
    context.environment = snapshot;
    return context;
}

std::expected<analysis::SqlAnalysisRequest, AttachRefusal> attach_context(
    SnapshotDto snapshot, const SqlEditorContext& context, tokenizer::SharedDocumentStatements statements) {
    auto& stamp = snapshot.stamp;
    // Compared before the request below moves the stamp's strings away.
    if (stamp.contextId != context.contextId || stamp.contextRevision != context.contextRevision)
        return std::unexpected(AttachRefusal{.code = kOtherContext});
    if (!context.environment || !context.environment->current.load())
        return std::unexpected(AttachRefusal{.code = kStaleEnvironment});
    analysis::SqlAnalysisRequest request{.document_id = std::move(stamp.documentId),
                                         .document_revision = std::move(stamp.documentRevision),
                                         .request_id = std::move(stamp.requestId),
                                         .context_id = std::move(stamp.contextId),
                                         .context_revision = std::move(stamp.contextRevision),
                                         .cursor = {stamp.cursor.line, stamp.cursor.character},
                                         .text = std::move(snapshot.text),
                                         .schema_path = context.path,
                                         .default_schema = context.schema,
                                         .system_naming = context.naming != 0,
                                         .trigger = static_cast<analysis::CompletionTrigger>(snapshot.trigger),
                                         .statements = statements ? std::move(statements)
                                                                  : std::make_shared<tokenizer::DocumentStatements>()};
    // Validation runs on the finished request, so it covers the context's path and schema as well
    // as the snapshot's own fields.
    if (auto valid = analysis::validate_request(request); !valid)
        return std::unexpected(AttachRefusal{.code = 0, .input = valid.error()});
    return request;
}

std::expected<SqlEditorContext, ContextRefusal> context_view(const SqlEditorState& state) {
    if (state.failed || state.ownership_lost || !state.database) return std::unexpected(ContextRefusal::Unavailable);
    const auto& s = *state.database;
    const bool state_known = !s.manual_commitment || (!s.retired && !s.incomplete_exchange());
    if (state_known && s.transaction_state == sql::SqlTransactionState::NeedsRollback)
        return std::unexpected(ContextRefusal::NeedsRollback);
    // The stored context must have been derived from the environment the session holds now; after
    // the session publishes another one, the old context is withheld until it is replaced.
    if (!state.context || !aligned_idle(s) || !state.context->environment ||
        state.context->environment != s.environment)
        return std::unexpected(ContextRefusal::Unavailable);
    return *state.context;
}

}  // namespace devoro::editor::session
