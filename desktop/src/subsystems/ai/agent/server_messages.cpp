#include "desktop/src/subsystems/ai/agent/server_messages.hpp"

#include "desktop/src/subsystems/ai/agent/session/waits.hpp"

#include "desktop/src/subsystems/ai/error.hpp"
#include "desktop/src/subsystems/ai/json_pointer.hpp"

#include "base/json/members.hpp"
#include "base/log/log.hpp"

#include <cstring>
#include <limits>

namespace quovanta::subsystems::ai::agent::server_messages {

namespace json = mcp::json;
namespace approvals = message_approvals;
using app_server_process::Direction;
using app_server_process::Peer;
using base::async::Awaitable;

namespace {

constexpr const char* kServerMessagesLog = "quovanta_lib::subsystems::ai::agent::server_messages";

json::Value value_or_null(const json::Value* v) { return v ? *v : json::Value(nullptr); }


std::optional<std::string> turn_id_of(const json::Value& message) {
    if (const std::string* id = pointer_text(message, "/params/turnId")) return *id;
    if (const std::string* id = pointer_text(message, "/params/turn/id")) return *id;
    return std::nullopt;
}

Awaitable<base::Result<void>> send_logged(session::AgentSession& session, const json::Value& message) {
    app_server_process::log_protocol_message(Direction::Sent, Peer::AgentClient, message);
    co_return co_await session.client.send_json(message);
}

// A request that finds the approval queue full: the app server gets an
// error answer for it (no decision is made for the user), the page a word.
Awaitable<base::Result<void>> refuse_approval(session::AgentSession& session, std::int64_t id) {
    json::Value answer = json::object({{"jsonrpc", "2.0"},
                                       {"id", id},
                                       {"error", json::object({{"code", -32000}, {"message", "too many approval requests are waiting"}})}});
    if (auto sent = co_await session.app_server->send(answer); !sent) co_return sent;
    json::Value notice = json::object({{"type", "bridge/error"},
                                       {"message", "Too many approval requests are waiting; the app server was told that one was not shown."}});
    co_return co_await send_logged(session, notice);
}

// The methods the session acts on: approvals, status notices for the page,
// requests resolved, the turn under way.
bool acted_on(std::string_view method) {
    return method == approvals::kCommandApprovalMethod || method == approvals::kElicitationMethod ||
           method == "account/updated" || method == "mcpServer/startupStatus/updated" ||
           method == "serverRequest/resolved" || method == "turn/started" || method == "turn/completed";
}

// The text of a message the session only passes on, when `line` holds one:
// an object without a method the session acts on (an answer, or a
// notification or request of another method), and not the account's answer
// (id 3). It is checked as strictly as the reader checks a line and goes to
// the page as the app server wrote it, white space around it aside, without
// being read into a value and written again.
std::optional<std::string_view> passed_on_text(std::string_view line, base::json::ObjectMembers& m) {
    const base::json::ReadOptions checks{.max_bytes = json::ReadOptions{}.max_bytes,
                                         .max_depth = json::ReadOptions{}.max_depth,
                                         .duplicate_keys = base::json::DuplicateKeys::KeepLast};
    if (!m.read(line, checks) || !m.is_object() || m.has_infinite_number()) return std::nullopt;
    // The two members looked at, found in one walk (the last of each name,
    // as `find` takes it).
    const base::json::MemberText* method = nullptr;
    const base::json::MemberText* id = nullptr;
    for (const auto& member : m.members()) {
        if (member.name.size() == 6 && std::memcmp(member.name.data(), "method", 6) == 0) method = &member;
        else if (member.name.size() == 2 && member.name[0] == 'i' && member.name[1] == 'd') id = &member;
    }
    // The method compared where it stands when its literal holds no escape
    // (the methods acted on have none), else decoded.
    if (method && method->is_string()) {
        const std::string_view body = method->text.substr(1, method->text.size() - 2);
        if (body.find('\\') == std::string_view::npos ? acted_on(body) : acted_on(base::json::string_literal_text(method->text)))
            return std::nullopt;
    }
    if (id && id->text == "3") return std::nullopt;
    // A checked object: white space only before its opening and after its
    // closing brace.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t first = 0, last = line.size();
    while (blank(line[first])) ++first;
    while (blank(line[last - 1])) --last;
    return line.substr(first, last - first);
}

}  // namespace

std::optional<json::Value> auth_status_message(const json::Value& message) {
    const json::Value* id = message.get("id");
    if (id && id->kind() == json::Kind::Unsigned && id->as_unsigned() == 3) {
        if (const json::Value* account = json_pointer(message, "/result/account")) {
            const bool object = account->is_object();
            return json::object({{"type", "bridge/auth-status"},
                                 {"authMode", object ? value_or_null(account->get("type")) : json::Value(nullptr)},
                                 {"planType", object ? value_or_null(account->get("planType")) : json::Value(nullptr)},
                                 {"email", object ? value_or_null(account->get("email")) : json::Value(nullptr)},
                                 {"requiresOpenaiAuth", value_or_null(json_pointer(message, "/result/requiresOpenaiAuth"))}});
        }
    }
    const json::Value* method = message.get("method");
    if (method && method->is_string() && method->as_string() == "account/updated") {
        if (const json::Value* params = message.get("params")) {
            return json::object({{"type", "bridge/auth-status"},
                                 {"authMode", value_or_null(params->get("authMode"))},
                                 {"planType", value_or_null(params->get("planType"))},
                                 {"email", json::Value(nullptr)},
                                 {"requiresOpenaiAuth", json::Value(nullptr)}});
        }
    }
    return std::nullopt;
}

json::Value mcp_server_status_message(const json::Value& message) {
    const std::string* name = pointer_text(message, "/params/name");
    const std::string* status = pointer_text(message, "/params/status");
    return json::object({{"type", "bridge/mcp-server-status"},
                         {"name", name ? *name : std::string("unknown")},
                         {"status", status ? *status : std::string("unknown")},
                         {"error", value_or_null(json_pointer(message, "/params/error"))}});
}

bool pass_on_at_once(session::AgentSession& session, std::string_view line) {
    // Its buffers kept from line to line (the session's lines are read on
    // one thread at a time).
    thread_local base::json::ObjectMembers members;
    const auto text = passed_on_text(line, members);
    if (!text || !session.client.try_send_text(*text)) return false;
    app_server_process::log_protocol_members(Direction::Received, Peer::CodexAppServer, members);
    app_server_process::log_protocol_members(Direction::Sent, Peer::AgentClient, members);
    return true;
}

Awaitable<base::Result<void>> handle_app_server_message(session::AgentSession& session, std::string line) {
    {
        base::json::ObjectMembers members;
        if (const auto text = passed_on_text(line, members)) {
            app_server_process::log_protocol_members(Direction::Received, Peer::CodexAppServer, members);
            app_server_process::log_protocol_members(Direction::Sent, Peer::AgentClient, members);
            co_return co_await session.client.send_text(*text);
        }
    }
    auto parsed = json::read(line);
    if (!parsed) {
        app_server_process::log_protocol_text(Direction::Received, Peer::CodexAppServer, line);
        app_server_process::log_protocol_text(Direction::Sent, Peer::AgentClient, line);
        co_return co_await session.client.send_frame(socket::text_message(std::move(line)));
    }
    json::Value message = std::move(*parsed);
    app_server_process::log_protocol_message(Direction::Received, Peer::CodexAppServer, message);

    auto record = approvals::read_approval_request(message, session.approvals.remembered);
    if (auto status = auth_status_message(message))
        if (auto sent = co_await send_logged(session, *status); !sent) co_return sent;

    auto& state = session.approvals;
    if (!record) {
        if (auto sent = co_await send_logged(session, message); !sent) co_return sent;
    } else if (state.slot_occupied()) {
        if (state.queue.size() >= approvals::kMaxQueuedApprovals) {
            if (auto refused = co_await refuse_approval(session, approvals::request_id_of(*record)); !refused) co_return refused;
        } else {
            state.queue.push_back({std::move(*record), message});
        }
    } else {
        std::visit(
            [&](auto& r) {
                using R = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<R, approvals::PendingCommandApproval>) state.command = r;
                else state.elicitation = r;
            },
            *record);
        if (auto sent = co_await send_logged(session, message); !sent) co_return sent;
    }

    const std::string* method = pointer_text(message, "/method");
    if (!method) co_return base::Result<void>{};
    if (*method == "mcpServer/startupStatus/updated") {
        json::Value status = mcp_server_status_message(message);
        const json::Value* error = status.get("error");
        QV_INFO(kServerMessagesLog, "mcp startup status", {"mcp_server", status.get("name")->as_string()},
                {"status", status.get("status")->as_string()}, {"error", json::write_compact(*error)});
        co_return co_await send_logged(session, status);
    }
    if (*method == "serverRequest/resolved") {
        if (auto id = signed_integer(json_pointer(message, "/params/requestId"))) approvals::drop_resolved_request(*id, state);
    } else if (*method == "turn/started") {
        session.current_turn_id = turn_id_of(message);
    } else if (*method == "turn/completed") {
        const auto id = turn_id_of(message);
        if (!id || (session.current_turn_id && *session.current_turn_id == *id)) session.current_turn_id.reset();
    }
    co_return base::Result<void>{};
}

Awaitable<base::Result<json::Value>> next_bootstrap_message(session::AgentSession& session, const BootstrapPhase& phase) {
    for (;;) {
        auto event = co_await session::receive_event(session);
        if (!event) co_return std::unexpected(ai_error(phase.exit_text));
        using K = session::SessionEvent::Kind;
        switch (event->kind) {
            case K::AppLine: {
                std::string line = std::move(event->line);
                event->place.reset();
                QV_DEBUG("quovanta_lib::subsystems::ai::agent::session::bootstrap", phase.label, {"line", line});
                auto handled = handle_app_server_message(session, line);
                if (auto h = co_await std::move(handled); !h) co_return std::unexpected(h.error());
                auto stored = approvals::answer_stored_approval(session);
                if (auto s = co_await std::move(stored); !s) co_return std::unexpected(s.error());
                auto value = json::read(line);
                co_return value ? std::move(*value) : json::Value(nullptr);
            }
            case K::AppEnded:
                co_return std::unexpected(ai_error(phase.exit_text));
            case K::AppReadFailed:
                co_return std::unexpected(app_server_process::app_read_error(phase.read_failure, event->error));
            case K::Stop:
                session.stop_seen = true;
                co_return std::unexpected(ai_error(session::kBootstrapShutdown));
            case K::Deadline:
                if (event->deadline != session::kStartupDeadline) break;
                session.startup_timed_out = true;
                co_return std::unexpected(ai_error(session::kBootstrapTimeout));
            default:
                session.held_client_items.push_back(std::move(*event));
                break;
        }
    }
}

}  // namespace quovanta::subsystems::ai::agent::server_messages
