#include "desktop/src/subsystems/ai/agent/session/login_selection.hpp"

#include "desktop/src/subsystems/ai/agent/session/bootstrap/login/browser.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/login_files.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/paths.hpp"
#include "desktop/src/subsystems/ai/agent/session/registries.hpp"
#include "desktop/src/subsystems/ai/agent/session/waits.hpp"
#include "desktop/src/subsystems/ai/error.hpp"
#include "desktop/src/subsystems/ai/json_pointer.hpp"
#include "desktop/src/subsystems/ai/text.hpp"

#include "base/log/log.hpp"

#include <atomic>

namespace quovanta::subsystems::ai::agent::session {

namespace json = mcp::json;
namespace fs = std::filesystem;
using app_server_process::Direction;
using app_server_process::Peer;
using base::async::Awaitable;

namespace {

using Selected = base::Result<std::optional<base::SecureString>>;

json::Value snapshot(json::Value payload) { return json::object({{"type", "bridge/login/snapshot"}, {"payload", std::move(payload)}}); }

json::Value snapshot_payload(bool logged_in, json::Value provider, std::optional<json::Value> login) {
    return json::object({{"loggedIn", logged_in}, {"provider", std::move(provider)}, {"login", login ? std::move(*login) : json::Value(nullptr)}});
}

json::Value error_message(const char* text) { return json::object({{"type", "error"}, {"message", text}}); }

std::optional<json::Value> login_record_value(const fs::path& session_dir) {
    auto text = files::read_chatgpt_login_file(session_dir);
    return files::parse_login_state(text ? std::optional<std::string>(*text) : std::nullopt);
}

std::optional<json::Value> parse_object(std::string_view text) {
    const std::string_view trimmed = trim_unicode(text);
    if (!trimmed.starts_with("{")) return std::nullopt;
    auto value = json::read(trimmed);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

// Sends {"type":"error","message":text} (not logged).
Awaitable<base::Result<void>> tell_error(AgentSession& session, const char* text) {
    const json::Value message = error_message(text);
    co_return co_await session.client.send_json(message);
}

base::BoxedError closed_before_key() { return ai_error("agent websocket closed before api key was received"); }

Awaitable<base::Result<void>> fail_external(AgentSession& session, base::BoxedError error) {
    json::Value message = json::object({{"type", "bridge/login/error"}, {"payload", json::object({{"message", error->display()}})}});
    if (auto sent = co_await reply(session, message); !sent) co_return std::unexpected(sent.error());
    co_return std::unexpected(error);
}

// Waits for the external login's waiter, the stop signal, the page going or
// the wait's limit; client messages meanwhile wait for the selection.
Awaitable<base::Result<bool>> wait_for_login_wakeup(AgentSession& session, std::uint64_t number) {
    using K = SessionEvent::Kind;
    std::deque<SessionEvent> later;
    base::Result<bool> outcome = false;
    for (;;) {
        auto event = co_await receive_event(session);
        if (!event || event->kind == K::Stop || event->kind == K::FramesEnded) {
            outcome = std::unexpected(ai_error("agent websocket closed while waiting for the external login to complete"));
            break;
        }
        if (event->kind == K::LoginWoken && event->deadline == number) break;
        if (event->kind == K::Deadline && event->deadline == kLoginWaitDeadline) {
            outcome = true;  // timed out
            break;
        }
        if (event->kind == K::Frame && event->frame.kind == protocol::FrameKind::Close) {
            outcome = std::unexpected(ai_error("agent websocket closed while waiting for the external login to complete"));
            break;
        }
        if (event->kind == K::Frame && event->frame.kind == protocol::FrameKind::Ping) {
            if (auto sent = co_await answer_ping(session, event->frame); !sent) {
                outcome = std::unexpected(sent.error());
                break;
            }
            continue;
        }
        if (event->kind == K::Frame || event->kind == K::FramesOverflow) later.push_back(std::move(*event));
    }
    for (auto it = later.rbegin(); it != later.rend(); ++it) session.held_client_items.push_front(std::move(*it));
    co_return outcome;
}

Awaitable<base::Result<void>> run_external_login(AgentSession& session, const std::string& provider, const json::Value& message) {
    auto opened = bootstrap::login::external_browser_login(provider, session.session_dir, read_auth_url(message), std::nullopt);
    if (auto o = co_await std::move(opened); !o) co_return o;
    const auto uuid = client_uuid_for_folder(session.session_dir);
    if (!uuid) co_return std::unexpected(ai_error("external login requested but no client_uuid was available"));
    auto completed = [&]() { return files::completed_chatgpt_login(session.session_dir); };
    auto record = completed();
    if (record && !*record) {
        auto waiter = register_login_waiter(*uuid);
        record = completed();
        if (record && *record) {
            release_login_waiter(*uuid);
        } else if (record) {
            static std::atomic<std::uint64_t> waits{0};
            const std::uint64_t number = ++waits;
            auto watcher = watch_wakeup(session, std::move(waiter), number);
            auto deadline = start_deadline(session, kLoginWaitDeadline, session.limits.login_wait);
            auto woken = co_await wait_for_login_wakeup(session, number);
            watcher.abort();
            deadline.abort();
            if (!woken) co_return std::unexpected(woken.error());
            if (*woken) {
                base::BoxedError late = ai_error("the external login was not completed in time; start the login again");
                auto failed = fail_external(session, std::move(late));
                co_return co_await std::move(failed);
            }
            record = completed();
            if (record && !*record) record = std::unexpected(ai_error("login callback was not received"));
        }
    }
    if (!record) {
        auto failed = fail_external(session, record.error());
        co_return co_await std::move(failed);
    }
    QV_INFO(kConnectionLog, "external login completed", {"client_uuid", *uuid}, {"login_state", **record});
    co_return base::Result<void>{};
}

}  // namespace

std::string login_provider(const json::Value& message) {
    if (const std::string* p = pointer_text(message, "/payload/provider")) return *p;
    if (const std::string* p = pointer_text(message, "/provider")) return *p;
    return "chatgpt";
}

std::optional<std::string> read_auth_url(const json::Value& message) {
    for (const char* pointer : {"/payload/auth_url", "/payload/authUrl", "/auth_url", "/authUrl"})
        if (const std::string* url = pointer_text(message, pointer)) return *url;
    return std::nullopt;
}

std::optional<AgentApiKeyMessage> read_api_key_message(std::string_view text) {
    auto value = json::read(text);
    if (!value) return std::nullopt;
    if (value->is_array()) {
        const auto& a = value->as_array();
        if (a.size() != 2 || !a[0].is_string() || !a[1].is_string()) return std::nullopt;
        return AgentApiKeyMessage{a[0].as_string(), a[1].as_string()};
    }
    if (!value->is_object()) return std::nullopt;
    const auto& o = value->as_object();
    if (o.is_repeated("type") || o.is_repeated("key")) return std::nullopt;
    const json::Value* type = o.find("type");
    const json::Value* key = o.find("key");
    if (!type || !key || !type->is_string() || !key->is_string()) return std::nullopt;
    return AgentApiKeyMessage{type->as_string(), key->as_string()};
}

base::Result<std::optional<json::Value>> handle_login_request(std::string_view text, const fs::path& session_dir) {
    auto message = parse_object(text);
    if (!message) return std::optional<json::Value>();
    const std::string* type = pointer_text(*message, "/type");
    if (!type) return std::optional<json::Value>();
    if (*type == "bridge/login/get") {
        auto selector = files::read_login_file(session_dir);
        if (!selector) return std::unexpected(selector.error());
        const std::string provider(trim_unicode(*selector));
        if (provider.empty()) return snapshot(snapshot_payload(false, nullptr, std::nullopt));
        if (provider == "chatgpt") {
            auto login = login_record_value(session_dir);
            const bool logged_in = login.has_value();
            return snapshot(snapshot_payload(logged_in, "chatgpt", std::move(login)));
        }
        if (provider == "apiKey") {
            auto key = files::read_api_key_file(session_dir);
            if (!key) return std::unexpected(key.error());
            return snapshot(snapshot_payload(!trim_unicode(key->view()).empty(), "apiKey", std::nullopt));
        }
        return snapshot(snapshot_payload(false, provider, std::nullopt));
    }
    if (*type == "bridge/login/logout") {
        if (auto w = files::write_login_selector(session_dir, ""); !w) return std::unexpected(w.error());
        if (auto c = files::clear_chatgpt_auth(session_dir); !c) return std::unexpected(c.error());
        if (auto w = files::write_chatgpt_login(session_dir, ""); !w) return std::unexpected(w.error());
        if (auto uuid = client_uuid_for_folder(session_dir)) release_login_waiter(*uuid);
        return snapshot(json::object({{"loggedIn", false}, {"login", nullptr}}));
    }
    if (*type == "bridge/login/start") {
        const std::string provider = login_provider(*message);
        if (provider == "chatgpt") {
            if (auto w = files::write_login_selector(session_dir, "chatgpt"); !w) return std::unexpected(w.error());
            auto logged_in = files::read_chatgpt_auth(session_dir);
            if (!logged_in) return std::unexpected(logged_in.error());
            return snapshot(snapshot_payload(*logged_in, "chatgpt", login_record_value(session_dir)));
        }
        if (provider == "apiKey") {
            if (auto w = files::write_login_selector(session_dir, "apiKey"); !w) return std::unexpected(w.error());
            auto key = files::read_session_api_key(session_dir);
            if (!key) return std::unexpected(key.error());
            return snapshot(snapshot_payload(key->has_value(), "apiKey", std::nullopt));
        }
        return snapshot(snapshot_payload(false, provider, std::nullopt));
    }
    return std::optional<json::Value>();
}

Awaitable<Selected> select_login(AgentSession& session) {
    const fs::path& dir = session.session_dir;
    auto selector = files::read_login_selector(dir);
    if (!selector) co_return std::unexpected(selector.error());
    if (*selector && **selector == "apiKey") {
        auto key = files::read_session_api_key(dir);
        if (!key) co_return std::unexpected(key.error());
        if (*key) co_return std::move(*key);
    } else if (*selector && **selector == "chatgpt") {
        QV_INFO(kConnectionLog, "chatgpt login selected; continuing with app-server login flow", {"session_dir", files::display_path(dir)});
        co_return std::optional<base::SecureString>();
    } else if (!*selector) {
        QV_INFO(kConnectionLog, "no login selector selected; waiting for user choice", {"session_dir", files::display_path(dir)});
        if (auto sent = co_await tell_error(session, "key missing"); !sent) co_return std::unexpected(sent.error());
    }
    using K = SessionEvent::Kind;
    for (;;) {
        auto event = co_await next_event(session);
        if (!event || event->kind == K::Stop || event->kind == K::FramesEnded) co_return std::unexpected(closed_before_key());
        if (event->kind == K::FramesOverflow) co_return std::unexpected(ai_error("the agent page sent more messages than the session can hold"));
        if (event->kind != K::Frame) continue;
        const auto& frame = event->frame;
        switch (frame.kind) {
            case protocol::FrameKind::Close:
                co_return std::unexpected(closed_before_key());
            case protocol::FrameKind::Binary: {
                auto sent = co_await tell_error(session, "Binary websocket frames are not supported. Send text frames instead.");
                if (!sent) co_return std::unexpected(sent.error());
                continue;
            }
            case protocol::FrameKind::Ping:
                if (auto sent = co_await answer_ping(session, frame); !sent) co_return std::unexpected(sent.error());
                continue;
            case protocol::FrameKind::Pong:
                continue;
            case protocol::FrameKind::Text:
                break;
        }
        const std::string& text = frame.data;
        app_server_process::log_protocol_text(Direction::Received, Peer::AgentClient, text);
        auto message = parse_object(text);
        const std::string* type = message ? pointer_text(*message, "/type") : nullptr;
        if (type && *type == "bridge/login/start") {
            const std::string provider = login_provider(*message);
            if (provider == "chatgpt") {
                if (auto w = files::write_login_selector(dir, "chatgpt"); !w) co_return std::unexpected(w.error());
                auto logged_in = files::read_chatgpt_auth(dir);
                if (!logged_in) co_return std::unexpected(logged_in.error());
                const json::Value answer = snapshot(snapshot_payload(*logged_in, "chatgpt", login_record_value(dir)));
                auto sent = co_await reply(session, answer);
                if (!sent) co_return std::unexpected(sent.error());
                co_return std::optional<base::SecureString>();
            }
            if (provider == "apiKey") {
                if (auto w = files::write_login_selector(dir, "apiKey"); !w) co_return std::unexpected(w.error());
                auto key = files::read_session_api_key(dir);
                if (!key) co_return std::unexpected(key.error());
                const json::Value answer = snapshot(snapshot_payload(key->has_value(), "apiKey", std::nullopt));
                auto sent = co_await reply(session, answer);
                if (!sent) co_return std::unexpected(sent.error());
                continue;
            }
            auto external = run_external_login(session, provider, *message);
            if (auto e = co_await std::move(external); !e) co_return std::unexpected(e.error());
            continue;
        }
        auto login_reply = handle_login_request(text, dir);
        if (!login_reply) co_return std::unexpected(login_reply.error());
        if (*login_reply) {
            if (auto sent = co_await reply(session, **login_reply); !sent) co_return std::unexpected(sent.error());
            continue;
        }
        auto key_message = read_api_key_message(text);
        if (!key_message || key_message->type != "api-key") {
            if (auto sent = co_await tell_error(session, "expected api-key message"); !sent) co_return std::unexpected(sent.error());
            continue;
        }
        if (trim_unicode(key_message->key).empty()) {
            if (auto sent = co_await tell_error(session, "key missing"); !sent) co_return std::unexpected(sent.error());
            continue;
        }
        if (auto w = files::write_login_selector(dir, "apiKey"); !w) co_return std::unexpected(w.error());
        auto stored = files::write_api_key_file(dir, key_message->key);
        base::secure_wipe(key_message->key.data(), key_message->key.size());
        if (!stored) co_return std::unexpected(stored.error());
        co_return std::optional<base::SecureString>(std::move(*stored));
    }
}

}  // namespace quovanta::subsystems::ai::agent::session
