#pragma once
// What the agent client may do with its session configuration while the
// session runs: read it (bridge/config/get), change it (bridge/config/update
// as a whole replacement, a deep merge, or a replacement of top-level keys),
// and what every turn/start takes from it (model, reasoning effort). Sessions
// of one server share the file; the last write wins.

#include "base/error.hpp"
#include "product-mcp/src/json/value.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace quovanta::subsystems::ai::agent::session::files {

// The answer to bridge/config/get or bridge/config/update; an error ends
// the session.
base::Result<mcp::json::Value> handle_config_request(const mcp::json::Value& request, const std::filesystem::path& session_dir);

std::expected<mcp::json::Value, std::string> update_session_config(const std::filesystem::path& session_dir,
                                                                   const mcp::json::Value& payload, bool replace);
// Each top-level member of the payload replaces the member of that name.
std::expected<mcp::json::Value, std::string> write_session_config(const std::filesystem::path& session_dir,
                                                                  const mcp::json::Value& payload);

// model and effort of a turn/start from the configuration's model and
// model_reasoning_effort, unless the turn names its own.
std::expected<void, std::string> apply_turn_defaults(const std::filesystem::path& session_dir, mcp::json::Value& params);

// Every member of the request but type, mode, config and payload.
mcp::json::Value collect_inline_config(const mcp::json::Value& request);

}  // namespace quovanta::subsystems::ai::agent::session::files
