#pragma once
// The mount-SQL connector's MCP entry in Codex's user configuration
// ($CODEX_HOME/config.toml, else ~/.codex/config.toml): a managed block of
// two marker comment lines around one table, appended at the end of the
// file and cut out again. The file changes only when the change is proven
// to be exactly the block's addition or removal (the new text parsed and
// compared as values with the old); otherwise it stays as it is and the
// printed outcome says why.

#include "desktop/src/installer/agent_outcome.hpp"
#include "product-mcp/src/json/value.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quovanta::installer::codex {

// The value under the top-level `mcp_servers`, or null.
const mcp::json::Value* mcp_servers_table(const mcp::json::Value& document);

// The candidate text for `content` (valid UTF-8), or the outcome code that
// ends the run without a write ("already-configured", "invalid-config",
// "unsupported-config-layout", ...).
std::expected<std::string, AgentConfigOutcome> edit_config(AgentAction action, std::string_view content, std::string_view connector);

// Runs the operation, printing "Mount SQL Codex registration: <code>.";
// the error is the text of a failed write of the file.
std::expected<void, std::string> configure(AgentAction action, const std::string& connector);

}  // namespace quovanta::installer::codex
