#include "desktop/src/subsystems/ai/agent/client_messages.hpp"

#include "desktop/src/subsystems/ai/agent/session/bootstrap/login/browser.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/config_updates.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/login_files.hpp"
#include "desktop/src/subsystems/ai/agent/session/login_selection.hpp"
#include "desktop/src/subsystems/ai/agent/session/permissions/permissions.hpp"
#include "desktop/src/subsystems/ai/agent/session/waits.hpp"
#include "desktop/src/subsystems/ai/error.hpp"
#include "desktop/src/subsystems/ai/json_pointer.hpp"
#include "desktop/src/subsystems/ai/text.hpp"

#include <limits>

namespace quovanta::subsystems::ai::agent::client_messages {

namespace json = mcp::json;
namespace approvals = message_approvals;
namespace permissions = session::permissions;
namespace files = session::files;
using app_server_process::Direction;
using app_server_process::Peer;
using base::async::Awaitable;
using session::AgentSession;
using session::reply;

namespace {

using Outcome = base::Result<Flow>;

std::optional<json::Value> parse_object(std::string_view text) {
    auto value = json::read(text);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

const std::string* type_of(const std::optional<json::Value>& message) {
    return message ? pointer_text(*message, "/type") : nullptr;
}

Awaitable<Outcome> reply_and_go_on(AgentSession& session, const json::Value& answer) {
    if (auto sent = co_await reply(session, answer); !sent) co_return std::unexpected(sent.error());
    co_return Flow::GoOn;
}

json::Value bridge_error(std::string message) { return json::object({{"type", "bridge/error"}, {"message", std::move(message)}}); }

json::Value permissions_error(const std::string& message, const json::Value* id) {
    json::Value out = json::object({{"type", "bridge/permissions/error"}, {"message", message}});
    if (id) out.as_object().set("id", *id);
    return out;
}

// What the page may know of the stored key: whether there is one, and its
// masked form (the key itself never leaves kestrune but for the app server).
json::Value key_snapshot(std::string_view key) {
    return json::object({{"type", "bridge/openai-api-key/snapshot"},
                         {"payload", json::object({{"present", !key.empty()}, {"masked", files::mask_api_key(key)}})}});
}


Awaitable<Outcome> permissions_request(AgentSession& session, const json::Value& message, bool update) {
    const json::Value* id = message.get("id");
    std::optional<std::string> error_text;
    if (update) {
        const json::Value* payload = message.get("payload");
        const json::Value* mode = payload && payload->is_object() ? payload->get("mode") : nullptr;
        auto parsed = permissions::parse_permission_mode(mode ? *mode : json::Value(nullptr));
        if (!parsed) {
            error_text = "permission mode must be workspace or full-access";
        } else if (auto written = files::write_session_config(session.session_dir, permissions::sandbox_settings(*parsed)); !written) {
            error_text = written.error();
        }
    }
    if (!error_text) {
        auto snapshot = permissions::build_permissions_snapshot(session.session_dir, id ? std::optional<json::Value>(*id) : std::nullopt);
        if (snapshot) co_return co_await reply_and_go_on(session, *snapshot);
        error_text = snapshot.error();
    }
    const json::Value answer = permissions_error(*error_text, id);
    co_return co_await reply_and_go_on(session, answer);
}

Awaitable<Outcome> oauth_open(AgentSession& session, const json::Value& message) {
    const json::Value* id = message.get("id");
    const json::Value* url = message.get("url");
    base::Result<void> outcome;
    if (!url || !url->is_string()) {
        outcome = std::unexpected(ai_error("MCP login requires an authorization URL"));
    } else {
        outcome = check_oauth_url(url->as_string());
        if (outcome) {
            auto opened = session::bootstrap::login::external_browser_login("mcp", session.session_dir, url->as_string(), std::nullopt);
            outcome = co_await std::move(opened);
        }
    }
    json::Value payload = json::object({{"success", outcome.has_value()},
                                        {"error", outcome ? json::Value(nullptr) : json::Value(outcome.error()->display())}});
    const json::Value answer = json::object({{"type", "bridge/mcp/oauth/opened"}, {"id", id ? *id : json::Value(nullptr)}, {"payload", std::move(payload)}});
    co_return co_await reply_and_go_on(session, answer);
}

const std::string* update_key_text(const json::Value& message) {
    if (const json::Value* key = message.get("key"); key && key->is_string()) return &key->as_string();
    if (const json::Value* payload = message.get("payload")) {
        if (const json::Value* key = payload->get("key"); key && key->is_string()) return &key->as_string();
        if (payload->is_string()) return &payload->as_string();
    }
    if (const json::Value* config = message.get("config"); config && config->is_string()) return &config->as_string();
    return nullptr;
}

Awaitable<base::Result<void>> write_to_app_server(AgentSession& session, const json::Value& message) {
    co_return co_await session.app_server->send(message);
}

// The answer to a pending elicitation or command approval, if the text is one.
Awaitable<base::Result<bool>> answer_pending(AgentSession& session, std::string_view text) {
    auto& state = session.approvals;
    if (state.elicitation) {
        if (auto answer = approvals::elicitation_answer(*state.elicitation, text)) {
            const json::Value response = approvals::rpc_response(
                state.elicitation->request_id, approvals::elicitation_response(state.elicitation->mode, answer->action, answer->persist));
            if (auto w = co_await write_to_app_server(session, response); !w) co_return std::unexpected(w.error());
            state.elicitation.reset();
            if (answer->remember) state.remembered.elicitations.push_back(std::move(*answer->remember));
            co_return true;
        }
    }
    if (state.command) {
        if (auto decision = approvals::approval_decision(*state.command, text)) {
            if (auto w = co_await write_to_app_server(session, decision->response); !w) co_return std::unexpected(w.error());
            state.command.reset();
            if (decision->remember) state.remembered.commands.push_back(std::move(*decision->remember));
            co_return true;
        }
    }
    co_return false;
}

json::Value text_input(const std::string& text) { return json::Array{json::object({{"type", "text"}, {"text", text}})}; }

Awaitable<base::Result<void>> turn_input(AgentSession& session, const std::string& text) {
    if (session.current_turn_id) {
        const json::Value steer = json::object(
            {{"id", session.take_request_id()},
             {"method", "turn/steer"},
             {"params", json::object({{"threadId", session.thread_id}, {"expectedTurnId", *session.current_turn_id}, {"input", text_input(text)}})}});
        co_return co_await write_to_app_server(session, steer);
    }
    json::Value params = json::object({{"threadId", session.thread_id}, {"input", text_input(text)}});
    if (auto d = files::apply_turn_defaults(session.session_dir, params); !d) co_return std::unexpected(ai_error(d.error()));
    if (auto p = permissions::apply_permission_mode_to_turn(session.session_dir, params); !p) co_return std::unexpected(ai_error(p.error()));
    const json::Value start = json::object({{"id", session.take_request_id()}, {"method", "turn/start"}, {"params", std::move(params)}});
    co_return co_await write_to_app_server(session, start);
}

Awaitable<base::Result<void>> client_rpc(AgentSession& session, json::Value message) {
    const std::string* method = pointer_text(message, "/method");
    const std::string* thread = pointer_text(message, "/params/threadId");
    if (method && *method == "turn/start" && thread && *thread == session.thread_id) {
        json::Value& params = *message.as_object().find("params");
        if (auto d = files::apply_turn_defaults(session.session_dir, params); !d) co_return std::unexpected(ai_error(d.error()));
        if (!json_pointer(message, "/params/approvalPolicy") && !json_pointer(message, "/params/sandboxPolicy"))
            if (auto p = permissions::apply_permission_mode_to_turn(session.session_dir, params); !p) co_return std::unexpected(ai_error(p.error()));
    }
    if (auto w = co_await write_to_app_server(session, message); !w) co_return w;
    if (!message.get("method") && (message.get("result") || message.get("error"))) {
        const json::Value* id = message.get("id");
        if (id && id->kind() == json::Kind::Unsigned) {
            if (auto signed_id = signed_integer(id)) approvals::clear_resolved_request(*signed_id, session.approvals);
        }
    }
    co_return base::Result<void>{};
}

// Steps 9 to 15: the text as conversation input.
Awaitable<Outcome> conversation_input(AgentSession& session, const std::string& text) {
    const std::string trimmed(trim_unicode(text));
    auto answered = co_await answer_pending(session, trimmed);
    if (!answered) co_return std::unexpected(answered.error());
    if (!*answered) {
        std::optional<json::Value> object = trimmed.starts_with("{") ? parse_object(trimmed) : std::nullopt;
        const bool interrupt = trimmed == "abort" || trimmed == "/abort" || trimmed == "interrupt" || trimmed == "/interrupt" ||
                               (object && is_interrupt_request(*object));
        if (interrupt) {
            auto sent = co_await interrupt_turn(session);
            if (!sent) co_return std::unexpected(sent.error());
            if (*sent == Interrupt::NoActiveTurn) {
                const json::Value notice = bridge_error("No active turn to interrupt.");
                if (auto r = co_await reply(session, notice); !r) co_return std::unexpected(r.error());
            }
        } else if (object && is_json_rpc_message(*object)) {
            auto written = client_rpc(session, std::move(*object));
            if (auto w = co_await std::move(written); !w) co_return std::unexpected(w.error());
        } else {
            auto written = turn_input(session, text);
            if (auto w = co_await std::move(written); !w) co_return std::unexpected(w.error());
        }
    }
    auto stored = approvals::answer_stored_approval(session);
    if (auto s = co_await std::move(stored); !s) co_return std::unexpected(s.error());
    co_return Flow::GoOn;
}

Awaitable<Outcome> handle_text(AgentSession& session, const std::string& text) {
    app_server_process::log_protocol_text(Direction::Received, Peer::AgentClient, text);
    const std::string_view trimmed = trim_unicode(text);
    const std::optional<json::Value> message = trimmed.starts_with("{") ? parse_object(trimmed) : std::nullopt;
    const std::string* type = type_of(message);
    if (type && (*type == "bridge/permissions/update" || *type == "bridge/permissions/get"))
        co_return co_await permissions_request(session, *message, *type == "bridge/permissions/update");
    if (type && *type == "bridge/mcp/oauth/open") co_return co_await oauth_open(session, *message);
    if (type && *type == "bridge/openai-api-key/update") {
        const std::string* key = update_key_text(*message);
        if (!key) {
            const json::Value notice = bridge_error("bridge/openai-api-key/update requires a string key");
            co_return co_await reply_and_go_on(session, notice);
        }
        auto stored = files::write_api_key_file(session.session_dir, *key);
        if (!stored) co_return std::unexpected(stored.error());
        const json::Value answer = key_snapshot(stored->view());
        co_return co_await reply_and_go_on(session, answer);
    }
    if (type && *type == "bridge/openai-api-key/get") {
        auto stored = files::read_api_key_file(session.session_dir);
        if (!stored) co_return std::unexpected(stored.error());
        const std::string_view key = trim_unicode(stored->view());
        const json::Value answer = key.empty() ? bridge_error("openai api key missing") : key_snapshot(key);
        co_return co_await reply_and_go_on(session, answer);
    }
    auto login = session::handle_login_request(text, session.session_dir);
    if (!login) co_return std::unexpected(login.error());
    if (*login) co_return co_await reply_and_go_on(session, **login);
    if (type && (*type == "bridge/config/get" || *type == "bridge/config/update")) {
        auto answer = files::handle_config_request(*message, session.session_dir);
        if (!answer) co_return std::unexpected(answer.error());
        co_return co_await reply_and_go_on(session, *answer);
    }
    co_return co_await conversation_input(session, text);
}

}  // namespace

bool is_interrupt_request(const json::Value& value) {
    if (!value.is_object()) return false;
    if (const json::Value* type = value.get("type"); type && type->is_string())
        if (type->as_string() == "bridge/interrupt" || type->as_string() == "bridge/abort") return true;
    if (const json::Value* command = value.get("command"); command && command->is_string())
        return command->as_string() == "interrupt" || command->as_string() == "abort";
    return false;
}

bool is_json_rpc_message(const json::Value& value) {
    return value.is_object() && (value.get("method") || value.get("result") || value.get("error"));
}

base::Result<void> check_oauth_url(std::string_view url) {
    using session::bootstrap::login::UrlVerdict;
    switch (session::bootstrap::login::check_browser_url(url)) {
        case UrlVerdict::Allowed:
            return {};
        case UrlVerdict::Unparsable:
            return std::unexpected(ai_error("invalid MCP authorization URL"));
        case UrlVerdict::NotWebOrCredentials:
            break;
    }
    return std::unexpected(ai_error("MCP authorization requires an HTTP or HTTPS URL without embedded credentials"));
}

Awaitable<base::Result<Interrupt>> interrupt_turn(AgentSession& session) {
    if (!session.current_turn_id) co_return Interrupt::NoActiveTurn;
    const json::Value message = json::object({{"id", session.take_request_id()},
                                              {"method", "turn/interrupt"},
                                              {"params", json::object({{"threadId", session.thread_id}, {"turnId", *session.current_turn_id}})}});
    if (auto w = co_await write_to_app_server(session, message); !w) co_return std::unexpected(w.error());
    co_return Interrupt::Sent;
}

Awaitable<base::Result<Flow>> handle_client_message(session::SessionEvent item, AgentSession& session) {
    using K = session::SessionEvent::Kind;
    if (item.kind == K::FramesEnded) co_return Flow::Stop;
    if (item.kind == K::FramesOverflow)
        co_return std::unexpected(ai_error("the agent page sent more messages than the session can hold; the session was ended"));
    const auto& frame = item.frame;
    switch (frame.kind) {
        case protocol::FrameKind::Close:
            co_return Flow::Stop;
        case protocol::FrameKind::Pong:
            co_return Flow::GoOn;
        case protocol::FrameKind::Ping:
            if (auto sent = co_await session::answer_ping(session, frame); !sent) co_return std::unexpected(sent.error());
            co_return Flow::GoOn;
        case protocol::FrameKind::Binary: {
            const json::Value notice = bridge_error("Binary websocket frames are not supported. Send text frames instead.");
            if (auto sent = co_await session.client.send_json(notice); !sent) co_return std::unexpected(sent.error());
            co_return Flow::GoOn;
        }
        case protocol::FrameKind::Text:
            break;
    }
    co_return co_await handle_text(session, frame.data);
}

}  // namespace quovanta::subsystems::ai::agent::client_messages
