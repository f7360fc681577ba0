#include "desktop/src/subsystems/ai/agent/session/permissions/permissions.hpp"

#include "desktop/src/subsystems/ai/agent/session/files/file_ops.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/session_config.hpp"

#include "product-mcp/src/json/decode.hpp"

#include <array>

namespace quovanta::subsystems::ai::agent::session::permissions {

namespace json = mcp::json;
namespace fs = std::filesystem;

namespace {

json::Value setting(const json::Value& config, std::string_view name) {
    const json::Value* v = config.get(name);
    return v ? *v : json::Value(nullptr);
}

bool matches(const json::Value& config, PermissionMode mode) {
    const json::Value preset = sandbox_settings(mode);
    for (const auto& member : preset.as_object())
        if (setting(config, member.key) != member.value) return false;
    return true;
}

}  // namespace

std::string_view mode_name(EffectiveMode mode) {
    switch (mode) {
        case EffectiveMode::Workspace: return "workspace";
        case EffectiveMode::FullAccess: return "full-access";
        case EffectiveMode::Custom: return "custom";
    }
    return "custom";
}

json::Value sandbox_settings(PermissionMode mode) {
    if (mode == PermissionMode::Workspace)
        return json::object({{"sandbox_mode", "workspace-write"}, {"approval_policy", "on-request"}, {"default_permissions", ":workspace"}});
    return json::object({{"sandbox_mode", "danger-full-access"}, {"approval_policy", "never"}, {"default_permissions", ":danger-full-access"}});
}

std::expected<json::Value, std::string> read_session_config_or_empty(const fs::path& session_dir) {
    if (!files::metadata_readable(files::session_config_path(session_dir))) return json::Value(json::Object());
    return files::read_session_config(session_dir);
}

EffectiveMode classify_permission_mode(const json::Value& config) {
    if (matches(config, PermissionMode::Workspace)) return EffectiveMode::Workspace;
    if (matches(config, PermissionMode::FullAccess)) return EffectiveMode::FullAccess;
    return EffectiveMode::Custom;
}

std::expected<json::Value, std::string> build_permissions_snapshot(const fs::path& session_dir, const std::optional<json::Value>& request_id) {
    auto config = read_session_config_or_empty(session_dir);
    if (!config) return std::unexpected(config.error());
    json::Object payload;
    payload.set("mode", std::string(mode_name(classify_permission_mode(*config))));
    payload.set("approvalPolicy", setting(*config, "approval_policy"));
    payload.set("sandbox", setting(*config, "sandbox_mode"));
    payload.set("defaultPermissions", setting(*config, "default_permissions"));
    payload.set("saved", true);
    payload.set("applies", "next-turn");
    json::Object snapshot;
    snapshot.set("type", "bridge/permissions/snapshot");
    snapshot.set("capabilities", json::object({{"permissionsSwitch", true}}));
    snapshot.set("payload", std::move(payload));
    if (request_id) snapshot.set("id", *request_id);
    return snapshot;
}

std::expected<void, std::string> apply_permission_mode_to_turn(const fs::path& session_dir, json::Value& params) {
    auto config = read_session_config_or_empty(session_dir);
    if (!config) return std::unexpected(config.error());
    const EffectiveMode mode = classify_permission_mode(*config);
    if (mode == EffectiveMode::Custom || !params.is_object()) return {};
    auto& p = params.as_object();
    if (mode == EffectiveMode::FullAccess) {
        p.set("approvalPolicy", "never");
        p.set("sandboxPolicy", json::object({{"type", "dangerFullAccess"}}));
        return {};
    }
    p.set("approvalPolicy", "on-request");
    json::Object policy;
    policy.set("type", "workspaceWrite");
    if (const json::Value* table = config->get("sandbox_workspace_write"); table && table->is_object()) {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSettings{{
            {"writable_roots", "writableRoots"},
            {"network_access", "networkAccess"},
            {"exclude_tmpdir_env_var", "excludeTmpdirEnvVar"},
            {"exclude_slash_tmp", "excludeSlashTmp"},
        }};
        for (const auto& [from, to] : kSettings)
            if (const json::Value* v = table->get(from)) policy.set(std::string(to), *v);
    }
    p.set("sandboxPolicy", std::move(policy));
    return {};
}

std::optional<std::pair<json::Value, json::Value>> thread_start_policies(const json::Value& config) {
    const EffectiveMode mode = classify_permission_mode(config);
    if (mode == EffectiveMode::Custom) return std::nullopt;
    const json::Value preset = sandbox_settings(mode == EffectiveMode::Workspace ? PermissionMode::Workspace : PermissionMode::FullAccess);
    return std::make_pair(setting(preset, "sandbox_mode"), setting(preset, "approval_policy"));
}

std::expected<PermissionMode, std::string> parse_permission_mode(const json::Value& value) {
    static constexpr std::array<std::string_view, 2> kNames{"workspace", "full-access"};
    std::size_t index = 0;
    if (auto failure = json::read_enum(value, kNames, index)) return std::unexpected(*failure);
    return index == 0 ? PermissionMode::Workspace : PermissionMode::FullAccess;
}

}  // namespace quovanta::subsystems::ai::agent::session::permissions
