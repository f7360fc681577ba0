#pragma once
// The session configuration: config.toml in a session folder's .codex
// folder, which the app server reads from its CODEX_HOME. Held as a JSON
// value (tables as objects with sorted members); stored back as TOML
// through the one TOML conversion (desktop/src/config), so comments and the
// file's earlier layout do not survive a store.
//
// Reading first normalises the file: multi-line `env = {` blocks, which TOML
// does not allow, become `[<table>.env]` sections with the same entries.

#include "base/error.hpp"
#include "product-mcp/src/json/value.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace quovanta::subsystems::ai::agent::session::files {

std::filesystem::path session_config_path(const std::filesystem::path& session_dir);

// The normalised text of a configuration, or nothing when the text is left
// as it is (no opening line, or a block still open at the end).
std::optional<std::string> normalize_config_text(std::string_view text);

// Rewrites the file's multi-line env blocks; whether it wrote the file.
base::Result<bool> normalize_session_config(const std::filesystem::path& session_dir);

// Normalises, then reads and parses the file (which must exist); the error
// text on failure.
std::expected<mcp::json::Value, std::string> read_session_config(const std::filesystem::path& session_dir);

// Writes the value as the file; the error text on failure.
std::expected<void, std::string> store_session_config(const std::filesystem::path& session_dir, const mcp::json::Value& value);

// Incoming members fill the target's gaps only; the target's values win, down
// to the deepest table.
void fill_missing_config(mcp::json::Value& target, const mcp::json::Value& incoming);

// Incoming members win; tables merge member by member; members only the
// target has survive.
void merge_config_value(mcp::json::Value& target, const mcp::json::Value& incoming);

}  // namespace quovanta::subsystems::ai::agent::session::files
