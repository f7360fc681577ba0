#pragma once
// The editor's environment: the settings an editor session asks its database
// session to have, the document context derived from the environment the
// session published, and the view of that context the controller publishes
// for the language server.

#include "DEVORO/editor/src/editor/controller/state.hpp"

#include "DEVORO/database/src/sql/environment/readback.hpp"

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

// Why the session offers no context to the language server.
enum class ContextRefusal : std::uint8_t { NeedsRollback = 2, Unavailable = 4 };

// The state's current context when the database session can serve it now.
std::expected<SqlEditorContext, ContextRefusal> context_view(const SqlEditorState& state);

}  // namespace devoro::editor::session
