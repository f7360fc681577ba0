#include "desktop/src/subsystems/ai/agent/message_approvals.hpp"

#include "desktop/src/subsystems/ai/agent/session/agent_session.hpp"
#include "desktop/src/subsystems/ai/json_pointer.hpp"
#include "desktop/src/subsystems/ai/text.hpp"

#include "base/log/log.hpp"

#include <limits>

namespace quovanta::subsystems::ai::agent::message_approvals {

namespace json = mcp::json;
using base::async::Awaitable;

namespace {


std::string text_or(const json::Value* v, std::string fallback) { return v && v->is_string() ? v->as_string() : std::move(fallback); }

json::Value member_or_null(const json::Value& params, std::string_view key) {
    const json::Value* v = params.get(key);
    return v ? *v : json::Value(nullptr);
}

json::Array default_command_choices() { return json::Array{"accept", "acceptForSession", "decline", "cancel"}; }

}  // namespace

std::int64_t request_id_of(const PendingRecord& record) {
    return std::visit([](const auto& r) { return r.request_id; }, record);
}

std::string command_scope_key(const json::Value& params) {
    if (const json::Value* network = params.get("networkApprovalContext")) {
        const auto port = signed_integer(network->get("port"));
        return "command_execution:network:" + text_or(network->get("host"), "unknown-host") + ":" +
               text_or(network->get("protocol"), "unknown-protocol") + ":" + (port ? std::to_string(*port) : std::string("unknown-port"));
    }
    json::Object key;
    key.set("command", member_or_null(params, "command"));
    key.set("cwd", member_or_null(params, "cwd"));
    key.set("reason", member_or_null(params, "reason"));
    return "command_execution:" + json::write_compact(json::Value(std::move(key)));
}

std::string elicitation_scope_key(const json::Value& params) {
    if (const std::string* kind = pointer_text(params, "/_meta/codex_approval_kind"); kind && *kind == "mcp_tool_call") {
        const std::string* tool = pointer_text(params, "/_meta/tool_params/toolName");
        if (!tool) tool = pointer_text(params, "/_meta/tool_params/name");
        return "mcp_tool_call:" + text_or(params.get("serverName"), "unknown-server") + ":" + (tool ? *tool : std::string("unknown-tool"));
    }
    return std::string("mcp:") + kElicitationMethod + ":" + json::write_compact(params);
}

std::optional<PendingRecord> read_approval_request(json::Value& message, const RememberedChoices& remembered) {
    const json::Value* method = message.get("method");
    if (!method || !method->is_string()) return std::nullopt;
    const bool command = method->as_string() == kCommandApprovalMethod;
    if (!command && method->as_string() != kElicitationMethod) return std::nullopt;
    const auto id = signed_integer(message.get("id"));
    if (!id) return std::nullopt;
    json::Value* params = message.as_object().find("params");
    const json::Value null_params;
    const json::Value& p = params ? *params : null_params;

    if (command) {
        PendingCommandApproval pending{command_scope_key(p), *id};
        bool answered = false;
        for (const auto& entry : remembered.commands) {
            if (entry.scope_key != pending.scope_key) continue;
            answered = entry.decision == "acceptForSession";
            break;
        }
        const json::Value* offered = json_pointer(message, "/params/availableDecisions");
        json::Value choices = offered && offered->is_array() ? *offered : json::Value(default_command_choices());
        if (params && params->is_object()) {
            auto& object = params->as_object();
            if (!object.find("_bridge")) object.set("_bridge", json::Object());
            json::Value& bridge = *object.find("_bridge");
            if (bridge.is_object()) {
                bridge.as_object().set("scopeKey", pending.scope_key);
                bridge.as_object().set("alreadyAnswered", answered);
                bridge.as_object().set("rememberedChoice", answered ? json::Value("acceptForSession") : json::Value(nullptr));
                bridge.as_object().set("acceptedChoices", std::move(choices));
            }
        }
        return pending;
    }

    PendingElicitation pending;
    pending.mode = text_or(p.get("mode"), "form");
    pending.scope_key = elicitation_scope_key(p);
    pending.request_id = *id;
    if (const json::Value* persist = json_pointer(p, "/_meta/persist"); persist && persist->is_array())
        for (const auto& option : persist->as_array())
            if (option.is_string()) pending.persist_options.push_back(option.as_string());
    std::optional<std::string> choice;
    for (const auto& entry : remembered.elicitations) {
        if (entry.scope_key == pending.scope_key && entry.mode == pending.mode) {
            choice = entry.choice;
            break;
        }
    }
    if (params && params->is_object()) {
        json::Array accepted{"accept", "decline", "cancel"};
        for (const auto& option : pending.persist_options) accepted.emplace_back(option);
        json::Object bridge;
        bridge.set("scopeKey", pending.scope_key);
        bridge.set("alreadyAnswered", choice.has_value());
        bridge.set("rememberedChoice", choice ? json::Value(*choice) : json::Value(nullptr));
        bridge.set("acceptedChoices", std::move(accepted));
        params->as_object().set("_bridge", std::move(bridge));
    }
    return pending;
}

json::Value rpc_response(std::int64_t id, json::Value result) {
    return json::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::optional<Decision> approval_decision(const PendingCommandApproval& pending, std::string_view answer) {
    const std::string_view text = trim_unicode(answer);
    if (text.empty()) return std::nullopt;
    json::Value decision;
    if (text.front() == '{') {
        auto parsed = json::read(text);
        if (!parsed) return std::nullopt;
        const json::Value* amendment = parsed->get("acceptWithExecpolicyAmendment");
        if (!amendment || !amendment->is_object()) return std::nullopt;
        decision = std::move(*parsed);
    } else {
        const std::string lower = ascii_lower(text);
        if (lower == "accept" || lower == "decline" || lower == "cancel") decision = lower;
        else if (lower == "session" || lower == "acceptforsession") decision = "acceptForSession";
        else return std::nullopt;
    }
    Decision out;
    if (decision.is_string() && decision.as_string() == "acceptForSession")
        out.remember = RememberedCommand{pending.scope_key, "acceptForSession"};
    out.response = rpc_response(pending.request_id, json::object({{"decision", std::move(decision)}}));
    return out;
}

std::optional<ElicitationAnswer> elicitation_answer(const PendingElicitation& pending, std::string_view answer) {
    const std::string text = ascii_lower(trim_unicode(answer));
    if (text == "accept" || text == "decline" || text == "cancel") return ElicitationAnswer{text, std::nullopt, std::nullopt};
    for (const auto& option : pending.persist_options) {
        if (equals_ignoring_ascii_case(option, text))
            return ElicitationAnswer{"accept", option, RememberedElicitation{pending.scope_key, pending.mode, option}};
    }
    return std::nullopt;
}

json::Value elicitation_response(std::string_view mode, std::string_view action, const std::optional<std::string>& persist) {
    json::Object result;
    result.set("action", std::string(action));
    if (action == "accept") {
        if (mode == "form") result.set("content", json::Object());
        if (persist) result.set("persist", *persist);
    }
    return result;
}

std::optional<std::pair<json::Value, RememberedElicitation>> remembered_elicitation_answer(
    const PendingElicitation& pending, const std::vector<RememberedElicitation>& remembered) {
    for (const auto& entry : remembered) {
        if (entry.scope_key != pending.scope_key || entry.mode != pending.mode) continue;
        return std::make_pair(rpc_response(pending.request_id, elicitation_response(pending.mode, "accept", entry.choice)), entry);
    }
    return std::nullopt;
}

std::optional<json::Value> remembered_command_answer(const PendingCommandApproval& pending, const std::vector<RememberedCommand>& remembered) {
    for (const auto& entry : remembered) {
        if (entry.scope_key != pending.scope_key) continue;
        if (entry.decision != "acceptForSession") return std::nullopt;
        return rpc_response(pending.request_id, json::object({{"decision", "acceptForSession"}}));
    }
    return std::nullopt;
}

void clear_resolved_request(std::int64_t id, ApprovalState& state) {
    if (state.elicitation && state.elicitation->request_id == id) state.elicitation.reset();
    if (state.command && state.command->request_id == id) state.command.reset();
}

void drop_resolved_request(std::int64_t id, ApprovalState& state) {
    clear_resolved_request(id, state);
    std::erase_if(state.queue, [id](const QueuedApprovalRequest& q) { return request_id_of(q.record) == id; });
}

Awaitable<base::Result<void>> answer_stored_approval(session::AgentSession& session) {
    auto& state = session.approvals;
    for (;;) {
        bool answered = false;
        if (state.elicitation) {
            if (auto answer = remembered_elicitation_answer(*state.elicitation, state.remembered.elicitations)) {
                QV_INFO(session.approval_log, "auto-answering stored MCP elicitation", {"scope_key", state.elicitation->scope_key});
                auto sent = co_await session.app_server->send(answer->first);
                if (!sent) co_return sent;
                state.elicitation.reset();
                answered = true;
            }
        }
        if (!answered && state.command) {
            if (auto answer = remembered_command_answer(*state.command, state.remembered.commands)) {
                QV_INFO(session.approval_log, "auto-answering stored command approval", {"scope_key", state.command->scope_key});
                auto sent = co_await session.app_server->send(*answer);
                if (!sent) co_return sent;
                state.command.reset();
                answered = true;
            }
        }
        if (!answered && state.slot_occupied()) co_return base::Result<void>{};
        if (state.slot_occupied()) continue;
        if (state.queue.empty()) co_return base::Result<void>{};
        QueuedApprovalRequest next = std::move(state.queue.front());
        state.queue.pop_front();
        std::visit(
            [&](auto& record) {
                using R = std::decay_t<decltype(record)>;
                if constexpr (std::is_same_v<R, PendingCommandApproval>) state.command = std::move(record);
                else state.elicitation = std::move(record);
            },
            next.record);
        // The release of a queued request is not written to the protocol log.
        auto shown = co_await session.client.send_json(next.message);
        if (!shown) co_return shown;
    }
}

}  // namespace quovanta::subsystems::ai::agent::message_approvals
