/*
 * Answers the client's get and update requests and fills in a turn's model and effort, with the
 * configuration file in the session folder as the only state. An update picks its payload, then
 * either stores it whole, merges it into the current configuration or sets its top-level keys, and
 * answers with the value it stored. Both ways of changing the current value read it first and give
 * up before storing if that read fails, so an unreadable configuration is not overwritten by a
 * partial change.
 */
#include "desktop/src/subsystems/ai/agent/session/files/config_updates.hpp"

#include "desktop/src/subsystems/ai/agent/session/files/file_ops.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/session_config.hpp"
#include "desktop/src/subsystems/ai/error.hpp"

namespace quovanta::subsystems::ai::agent::session::files {

namespace json = mcp::json;
namespace fs = std::filesystem;

namespace {

// A missing file counts as an empty configuration, so the first update can create it; a file that
// is there but cannot be read stays an error.
std::expected<json::Value, std::string> current_or_empty(const fs::path& session_dir) {
    if (!metadata_readable(session_config_path(session_dir))) return json::Value(json::Object());
    return read_session_config(session_dir);
}

// Returned as an ordinary answer, not as an error result, so a malformed update does not end the
// session.
json::Value config_error(std::string message) {
    return json::object({{"type", "bridge/error"}, {"message", std::move(message)}});
}

}  // namespace

json::Value collect_inline_config(const json::Value& request) {
    json::Object out;
    if (!request.is_object()) return out;
    for (const auto& member : request.as_object()) {
        if (member.key == "type" || member.key == "mode" || member.key == "config" || member.key == "payload") continue;
        out.set(member.key, member.value);
    }
    return out;
}

std::expected<json::Value, std::string> update_session_config(const fs::path& session_dir, const json::Value& payload, bool replace) {
    json::Value next;
    // A whole replacement never reads the current file, so it also works when that file is
    // damaged.
    if (replace) {
        next = payload;
    } else {
        auto current = current_or_empty(session_dir);
        if (!current) return current;
        next = std::move(*current);
        merge_config_value(next, payload);
    }
    if (auto stored = store_session_config(session_dir, next); !stored) return std::unexpected(stored.error());
    return next;
}

std::expected<json::Value, std::string> write_session_config(const fs::path& session_dir, const json::Value& payload) {
    if (!payload.is_object()) return std::unexpected(std::string("bridge/config/update with mode=replace_keys requires an object payload"));
    auto current = current_or_empty(session_dir);
    if (!current) return current;
    // A stored value that is not an object has no keys to keep, so the update starts from an empty
    // object.
    json::Value next = current->is_object() ? std::move(*current) : json::Value(json::Object());
    // The replacement is shallow: {"a":{"x":1,"y":2}} updated with {"a":{"x":3}} becomes
    // {"a":{"x":3}}, and y is gone.
    for (const auto& member : payload.as_object()) next.as_object().set(member.key, member.value);
    if (auto stored = store_session_config(session_dir, next); !stored) return std::unexpected(stored.error());
    return next;
}

base::Result<json::Value> handle_config_request(const json::Value& request, const fs::path& session_dir) {
    const json::Value* type = request.get("type");
    if (type && type->is_string() && type->as_string() == "bridge/config/get") {
        auto config = read_session_config(session_dir);
        if (!config) return std::unexpected(ai_error(config.error()));
        return json::object({{"type", "bridge/config/snapshot"},
                             {"mode", "full"},
                             {"capabilities", json::object({{"mcpOAuthBrowser", true}})},
                             {"payload", std::move(*config)}});
    }
    const json::Value* mode = request.get("mode");
    // A missing or non-string mode becomes empty text and, like an unknown mode, ends in the merge
    // branch below.
    const std::string mode_text = mode && mode->is_string() ? mode->as_string() : std::string();
    json::Value payload;
    // payload wins over config, and config over members written directly in the request:
    // {"type":"bridge/config/update","model":"m"} gives {"model":"m"}.
    if (const json::Value* p = request.get("payload")) payload = *p;
    else if (const json::Value* c = request.get("config")) payload = *c;
    else payload = collect_inline_config(request);
    if (!payload.is_object()) return config_error("bridge/config/update requires an object payload or config value");
    std::expected<json::Value, std::string> written;
    std::string answer_mode = "patch";
    if (mode_text == "full" || mode_text == "replace" || mode_text == "overwrite") {
        written = update_session_config(session_dir, payload, true);
        answer_mode = "replace";
    } else if (mode_text == "replace_keys") {
        written = write_session_config(session_dir, payload);
    } else {
        written = update_session_config(session_dir, payload, false);
    }
    if (!written) return std::unexpected(ai_error(written.error()));
    return json::object({{"type", "bridge/config/snapshot"}, {"mode", answer_mode}, {"payload", std::move(*written)}});
}

std::expected<void, std::string> apply_turn_defaults(const fs::path& session_dir, json::Value& params) {
    if (!params.is_object()) return {};
    auto& p = params.as_object();
    // Presence of the key is what counts here, not its value. A turn with collaborationMode is
    // left entirely as it came.
    if (p.contains("collaborationMode") || (p.contains("model") && p.contains("effort"))) return {};
    if (!metadata_readable(session_config_path(session_dir))) return {};
    auto config = read_session_config(session_dir);
    if (!config) return std::unexpected(config.error());
    // Returns a pointer into config, which therefore has to outlive its use; empty or non-string
    // values count as not set.
    const auto text_of = [&](std::string_view key) -> const std::string* {
        const json::Value* v = config->get(key);
        return v && v->is_string() && !v->as_string().empty() ? &v->as_string() : nullptr;
    };
    // The two defaults are independent: a turn that names only its model still gets the configured
    // effort.
    if (!p.contains("model"))
        if (const std::string* model = text_of("model")) p.set("model", *model);
    if (!p.contains("effort"))
        if (const std::string* effort = text_of("model_reasoning_effort")) p.set("effort", *effort);
    return {};
}

}  // namespace quovanta::subsystems::ai::agent::session::files
