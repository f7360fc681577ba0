#pragma once
// The editor's environment: the settings an editor session asks its database
// session to have, the document context derived from the environment the
// session published, and the view of that context the controller publishes
// for the language server.

#include "DEVORO/editor/src/editor/controller/state.hpp"

#include "DEVORO/editor/src/editor/records.hpp"

#include "DEVORO/database/src/sql/environment/readback.hpp"
#include "DEVORO/src/analysis/analysis.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devoro::editor::session {

// The namespace every context of an editor session is derived under.
inline constexpr std::string_view kContextNamespace = "ruduv-u1";

// The connection settings' environment wishes checked and normalised.
sql::Result<sql::environment::SqlEnvironmentSettings> environment_settings(const SqlConnectionSettings& settings);

struct ContextRequest {
    std::string context_namespace{kContextNamespace};
    std::optional<std::vector<std::string>> path;
    std::uint8_t flag = 1;
};

// Why no context could be derived: 0 no current environment or the session
// is busy or unaligned, 1 the environment stopped being current, 2 the
// namespace or path is unusable, 3 the environment's schema or identity is.
using ContextReason = std::uint8_t;
std::expected<SqlEditorContext, ContextReason> environment_key(const sql::SqlSession& session,
                                                               ContextRequest request = {});

// Why a snapshot was not attached to a context: 6 it names another context,
// 7 the context's environment is no longer current, 0 the analysis input
// check refused the attached request (its error in `input`).
struct AttachRefusal {
    std::uint8_t code = 0;
    std::optional<SqlTextError> input;
};
inline constexpr std::uint8_t kOtherContext = 6;
inline constexpr std::uint8_t kStaleEnvironment = 7;
// The snapshot as an analysis request under the context: its stamp must name
// the context, whose environment must still be current; the context's path,
// default schema and naming are attached, and the result must pass the
// analysis input check. The request carries the statement boundaries kept
// with the snapshot's document version, or new ones its readers share.
std::expected<analysis::SqlAnalysisRequest, AttachRefusal> attach_context(
    SnapshotDto snapshot, const SqlEditorContext& context, tokenizer::SharedDocumentStatements statements = {});

// Why the session offers no context to the language server.
enum class ContextRefusal : std::uint8_t { NeedsRollback = 2, Unavailable = 4 };

// The state's current context when the database session can serve it now.
std::expected<SqlEditorContext, ContextRefusal> context_view(const SqlEditorState& state);

}  // namespace devoro::editor::session
