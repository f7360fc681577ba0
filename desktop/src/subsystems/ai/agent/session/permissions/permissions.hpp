#pragma once
// The two permission modes of a session. A mode is not stored as such: it
// lives in the session configuration as three settings (sandbox_mode,
// approval_policy, default_permissions) and is read back from them whenever
// it is needed, so a change takes effect at the next turn. A configuration
// that matches neither preset is "custom" and adds nothing to a turn.

#include "product-mcp/src/json/value.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quovanta::subsystems::ai::agent::session::permissions {

enum class PermissionMode { Workspace, FullAccess };
enum class EffectiveMode { Workspace, FullAccess, Custom };

std::string_view mode_name(EffectiveMode mode);

// The three settings of the mode's preset.
mcp::json::Value sandbox_settings(PermissionMode mode);

// The session configuration; {} when the file's metadata cannot be read.
std::expected<mcp::json::Value, std::string> read_session_config_or_empty(const std::filesystem::path& session_dir);

EffectiveMode classify_permission_mode(const mcp::json::Value& config);

// {"type":"bridge/permissions/snapshot","capabilities":{"permissionsSwitch":true},"payload":{...}}
// with `id` when one is given.
std::expected<mcp::json::Value, std::string> build_permissions_snapshot(const std::filesystem::path& session_dir,
                                                                        const std::optional<mcp::json::Value>& request_id);

// Completes a turn/start's params (which carry neither approvalPolicy nor
// sandboxPolicy) from the configured mode.
std::expected<void, std::string> apply_permission_mode_to_turn(const std::filesystem::path& session_dir, mcp::json::Value& params);

// The `sandbox` and `approvalPolicy` of thread/start for the configured mode,
// none for a custom configuration.
std::optional<std::pair<mcp::json::Value, mcp::json::Value>> thread_start_policies(const mcp::json::Value& config);

// "workspace", "full-access", or {"<mode>": null}; the reader's error text otherwise.
std::expected<PermissionMode, std::string> parse_permission_mode(const mcp::json::Value& value);

}  // namespace quovanta::subsystems::ai::agent::session::permissions
