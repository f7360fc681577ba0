#pragma once
// The mount-SQL connector's MCP entry in Claude Desktop's configuration
// ($XDG_CONFIG_HOME/Claude/claude_desktop_config.json) and Claude Code's
// user configuration (~/.claude.json). The member is inserted as text,
// every other byte kept, and an ownership receipt beside the file
// ("<name>.quovanta-mount-mcp.json") records what was inserted and where;
// removal takes out only an insertion the receipt proves untouched.

#include "desktop/src/installer/agent_outcome.hpp"
#include "desktop/src/installer/config_files.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::installer::claude {

struct Receipt {
    std::uint32_t version = 1;
    std::string connector;
    std::uint64_t offset = 0;
    std::string insertion;
};

struct ScannedMember {
    std::string key;
    std::size_t value_offset = 0;
};

struct ObjectScan {
    std::size_t closing_brace = 0;
    std::vector<ScannedMember> members;
};

struct Insertion {
    std::string text;
    Receipt receipt;
};

// The members of the JSON object whose "{" is at `start`, found in the raw
// text; "unsupported-config-layout", "invalid-config" or
// "duplicate-config-key" otherwise.
std::expected<ObjectScan, AgentConfigOutcome> scan_object_members(std::string_view text, std::size_t start);

std::expected<Insertion, AgentConfigOutcome> insert_entry(std::string_view text, std::string_view connector);
std::expected<std::string, AgentConfigOutcome> remove_entry(std::string_view text, std::string_view connector, const Receipt& receipt);

// Strict: exactly the four members, each once, of their kinds.
std::optional<Receipt> read_ownership_receipt(const ConfigSnapshot& snapshot);
std::string write_ownership_receipt(const Receipt& receipt);

// Runs the operation for each configuration file there is, one line each.
void configure(AgentAction action, const std::string& connector);

}  // namespace quovanta::installer::claude
