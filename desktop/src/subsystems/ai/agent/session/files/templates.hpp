#pragma once
// The second half of a session folder's preparation: the login files, the
// shipped skills, the session configuration rendered from the template with
// the two MCP servers the app server starts for the agent (`quovanta_mcp`,
// the product MCP server, and `dravenhol`), AGENTS.md and the rules file.
//
// At every preparation the two MCP entries take the template's current
// command and settings; entries and keys the template does not name
// survive, and so does a configured DRAVENHOL_API_URL. Keys outside
// mcp_servers that the configuration already holds are never overwritten.

#include "desktop/src/subsystems/ai/agent/app_state.hpp"
#include "desktop/src/subsystems/protocol/relay.hpp"

#include "base/error.hpp"
#include "product-mcp/src/json/value.hpp"

#include <filesystem>
#include <string>

namespace quovanta::subsystems::ai::agent::session::files {

using protocol::AgentRequestContext;

base::Result<void> prepare_login_files(const app_state::AppState& state, const std::filesystem::path& session_dir,
                                       const AgentRequestContext& context);

// The folder of the configuration template (the login-file templates and
// the skills lie there); empty when the template has no folder.
std::filesystem::path template_dir(const app_state::AppState& state);

// Backslash, double quote, tab, line feed and carriage return escaped as in
// a TOML basic string.
std::string toml_escape(std::string_view text);

std::string render_config_template(std::string text, const std::filesystem::path& mcp_dir, const std::filesystem::path& mcp_bin,
                                   const std::filesystem::path& dravenhol_bin, const AgentRequestContext& context);

// The Dravenhol MCP server beside the product MCP server: dravenhol-mcp,
// else dravenhol-mcp-<architecture>-unknown-linux-gnu, else the first name
// whether it exists or not.
std::filesystem::path resolve_dravenhol_binary(const std::filesystem::path& mcp_bin, const std::filesystem::path& mcp_dir);

mcp::json::Value add_client_uuid(const mcp::json::Value& value, const AgentRequestContext& context);
base::Result<mcp::json::Value> apply_config_template(const std::filesystem::path& session_dir, const mcp::json::Value& rendered);
base::Result<mcp::json::Value> configure_mcp_servers(const std::filesystem::path& session_dir, const mcp::json::Value& rendered);

std::string replace_path_placeholder(std::string text, const std::filesystem::path& folder);

// Removes the session cookie from every string of the session configuration
// that holds it (the end of a session: the cookie must not stay on disk).
base::Result<void> blank_session_cookie(const std::filesystem::path& session_dir, std::string_view cookie);

}  // namespace quovanta::subsystems::ai::agent::session::files
