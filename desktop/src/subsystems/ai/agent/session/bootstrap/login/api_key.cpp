#include "desktop/src/subsystems/ai/agent/session/bootstrap/login/api_key.hpp"

#include "desktop/src/subsystems/ai/agent/server_messages.hpp"
#include "desktop/src/subsystems/ai/agent/session/bootstrap/login/browser.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/login_files.hpp"
#include "desktop/src/subsystems/ai/agent/session/permissions/permissions.hpp"
#include "desktop/src/subsystems/ai/agent/session/waits.hpp"
#include "desktop/src/subsystems/ai/error.hpp"
#include "desktop/src/subsystems/ai/json_pointer.hpp"

#include "base/error.hpp"
#include "base/log/log.hpp"

namespace quovanta::subsystems::ai::agent::session::bootstrap {

namespace json = mcp::json;
namespace sm = server_messages;
using base::async::Awaitable;

namespace {

constexpr const char* kApiKeyLog = "quovanta_lib::subsystems::ai::agent::session::bootstrap::login::api_key";

bool has_id(const json::Value& message, std::uint64_t id) {
    const json::Value* v = message.get("id");
    return v && v->kind() == json::Kind::Unsigned && v->as_unsigned() == id;
}

json::Value request(std::uint64_t id, const char* method, json::Value params) {
    return json::object({{"id", id}, {"method", method}, {"params", std::move(params)}});
}

// A start-up write that finds the app server's input closed means the app
// server has ended or is ending: every write of the start-up is followed by
// a read of its output, which then reports the end with the phase's text, so
// the page hears that rather than the write's broken pipe (which of the two
// came first is the scheduler's choice).
Awaitable<base::Result<void>> send(AgentSession& session, const json::Value& message) {
    auto sent = co_await session.app_server->send(message);
    if (!sent) {
        const base::IoError* io = base::find_io_error(*sent.error());
        if (io && io->kind() == base::IoErrorKind::BrokenPipe) {
            QV_INFO(kApiKeyLog, "app-server input closed during the start-up; its output tells how it ended");
            co_return base::Result<void>{};
        }
    }
    co_return sent;
}

// Waits in the phase for the message with the id.
Awaitable<base::Result<json::Value>> wait_for_id(AgentSession& session, const sm::BootstrapPhase& phase, std::uint64_t id) {
    for (;;) {
        auto next = sm::next_bootstrap_message(session, phase);
        auto message = co_await std::move(next);
        if (!message) co_return message;
        if (has_id(*message, id)) co_return message;
    }
}

struct LoginStartOutcome {
    enum class Kind { Succeeded, Failed, ExternalLoginRequired } kind = Kind::Succeeded;
    std::string details;
    std::string provider;
    std::optional<std::string> url;
};

LoginStartOutcome classify_login_start(const std::string& selector, const json::Value& response) {
    using K = LoginStartOutcome::Kind;
    if (const json::Value* error = response.get("error")) return {K::Failed, json::write_compact(*error), {}, {}};
    const std::string* type_text = pointer_text(response, "/result/type");
    const std::string type = type_text ? *type_text : "unknown";
    const std::string whole = json::write_compact(response);
    if (selector == "chatgpt") {
        if (type == "chatgpt") return {K::ExternalLoginRequired, whole, "chatgpt", read_login_start_result(response)};
        return {K::Failed, whole, {}, {}};
    }
    if (selector == "apiKey") {
        if (type == "apiKey") return {K::Succeeded, {}, {}, {}};
        return {K::Failed, whole, {}, {}};
    }
    return {K::ExternalLoginRequired, whole, type, read_login_start_result(response)};
}

Awaitable<base::Result<void>> validate_chatgpt_login(AgentSession& session) {
    const json::Value validation = request(5, "account/read", json::object({{"refreshToken", true}}));
    auto sent = co_await send(session, validation);
    if (!sent) co_return sent;
    auto waited = wait_for_id(session, sm::kValidationPhase, 5);
    auto answer = co_await std::move(waited);
    if (!answer) co_return std::unexpected(answer.error());
    base::BoxedError failure;
    if (const json::Value* error = answer->get("error")) {
        failure = ai_error("chatgpt login failed: " + json::write_compact(*error));
    } else {
        const std::string* type = pointer_text(*answer, "/result/account/type");
        if (!type || *type != "chatgpt") failure = ai_error("chatgpt login failed: account/read did not return an authenticated ChatGPT account");
    }
    if (!failure) co_return base::Result<void>{};
    if (auto cleared = files::write_login_selector(session.session_dir, ""); !cleared)
        QV_WARN(kApiKeyLog, "failed to clear invalid ChatGPT login selector", {"clear_error", cleared.error()->display()});
    if (auto cleared = files::write_chatgpt_login(session.session_dir, ""); !cleared)
        QV_WARN(kApiKeyLog, "failed to clear invalid ChatGPT login state", {"clear_error", cleared.error()->display()});
    co_return std::unexpected(failure);
}

Awaitable<base::Result<void>> external_login(AgentSession& session, const LoginStartOutcome& outcome) {
    QV_INFO(kApiKeyLog, "external login required", {"details", outcome.details});
    if (!session.client_uuid) {
        const char* text = "external login requested but no client_uuid was available";
        json::Value message = json::object({{"type", "bridge/login/error"}, {"payload", json::object({{"message", text}})}});
        if (auto told = co_await reply(session, message); !told) co_return told;
        co_return std::unexpected(ai_error(text));
    }
    auto opened = login::external_browser_login(outcome.provider, session.session_dir, outcome.url, session.client_uuid);
    if (auto o = co_await std::move(opened); !o) co_return o;
    if (auto cleared = files::write_login_selector(session.session_dir, ""); !cleared)
        QV_WARN(kApiKeyLog, "failed to clear temporary login selector file", {"error", cleared.error()->display()});
    QV_INFO(kApiKeyLog, "external login browser opened; waiting for completion", {"client_uuid", *session.client_uuid});
    co_return base::Result<void>{};
}

Awaitable<base::Result<void>> start_login(AgentSession& session, const std::string& selector) {
    json::Value params = json::object({{"type", selector}});
    if (selector == "apiKey")
        params.as_object().set("apiKey", session.api_key ? json::Value(std::string(session.api_key->view())) : json::Value(nullptr));
    const json::Value start = request(2, "account/login/start", std::move(params));
    auto sent = co_await send(session, start);
    if (!sent) co_return sent;
    for (;;) {
        auto next = sm::next_bootstrap_message(session, sm::kLoginPhase);
        auto message = co_await std::move(next);
        if (!message) co_return std::unexpected(message.error());
        if (has_id(*message, 2)) {
            const LoginStartOutcome outcome = classify_login_start(selector, *message);
            if (outcome.kind == LoginStartOutcome::Kind::Failed) co_return std::unexpected(ai_error(selector + " login failed: " + outcome.details));
            if (outcome.kind == LoginStartOutcome::Kind::ExternalLoginRequired) {
                auto external = external_login(session, outcome);
                if (auto e = co_await std::move(external); !e) co_return e;
            }
            continue;
        }
        const std::string* method = pointer_text(*message, "/method");
        if (!method || *method != "account/login/completed") continue;
        const json::Value* success = json_pointer(*message, "/params/success");
        if (success && success->is_bool() && success->as_bool()) {
            if (auto w = files::write_login_selector(session.session_dir, selector); !w) co_return w;
            if (selector == "chatgpt")
                if (auto w = files::write_chatgpt_login(session.session_dir, json::write_compact(*message)); !w) co_return w;
            co_return base::Result<void>{};
        }
        const json::Value* error = json_pointer(*message, "/params/error");
        if (!error || error->is_null()) co_return std::unexpected(ai_error(selector + " login failed"));
        co_return std::unexpected(ai_error(selector + " login failed: " + json::write_compact(*error)));
    }
}

}  // namespace

std::optional<std::string> read_login_start_result(const json::Value& message) {
    for (const char* pointer : {"/result/authUrl", "/result/auth_url"})
        if (const std::string* url = pointer_text(message, pointer)) return *url;
    if (message.is_object())
        for (const char* key : {"authUrl", "auth_url"})
            if (const json::Value* v = message.get(key); v && v->is_string()) return v->as_string();
    for (const char* pointer : {"/result/callbackUrl", "/result/callback_url"})
        if (const std::string* url = pointer_text(message, pointer)) return *url;
    if (message.is_object())
        for (const char* key : {"callbackUrl", "callback_url"})
            if (const json::Value* v = message.get(key); v && v->is_string()) return v->as_string();
    return std::nullopt;
}

std::optional<std::string> thread_id_of(const json::Value& response) {
    for (const char* pointer : {"/result/thread/id", "/result/threadId", "/result/id"})
        if (const std::string* id = pointer_text(response, pointer)) return *id;
    return std::nullopt;
}

Awaitable<base::Result<std::string>> run_login_flow(AgentSession& session) {
    json::Value client_info = json::object({{"name", "Quovanta AI"}, {"title", "Quovanta AI"}, {"version", "1.1.24"}});
    const json::Value initialize = request(1, "initialize", json::object({{"clientInfo", std::move(client_info)}}));
    if (auto s = co_await send(session, initialize); !s) co_return std::unexpected(s.error());
    const json::Value initialized = json::object({{"method", "initialized"}, {"params", json::Object()}});
    if (auto s = co_await send(session, initialized); !s) co_return std::unexpected(s.error());
    auto selector = files::read_login_selector(session.session_dir);
    if (!selector) co_return std::unexpected(selector.error());
    if (!*selector) co_return std::unexpected(ai_error("login provider not selected"));
    bool validated = false;
    if (**selector == "chatgpt") {
        auto stored = files::read_chatgpt_auth(session.session_dir);
        if (!stored) co_return std::unexpected(stored.error());
        if (*stored) {
            auto validation = validate_chatgpt_login(session);
            if (auto v = co_await std::move(validation); !v) co_return std::unexpected(v.error());
            validated = true;
        }
    }
    if (!validated) {
        auto login = start_login(session, **selector);
        if (auto l = co_await std::move(login); !l) co_return std::unexpected(l.error());
    }
    json::Value ready = json::object({{"type", "bridge/login/ready"}, {"payload", json::object({{"ready", true}})}});
    if (auto s = co_await reply(session, ready); !s) co_return std::unexpected(s.error());
    const json::Value status = request(3, "account/read", json::Object());
    if (auto s = co_await send(session, status); !s) co_return std::unexpected(s.error());

    json::Value params = json::object({{"ephemeral", true}, {"serviceName", kServiceName}});
    auto config = permissions::read_session_config_or_empty(session.session_dir);
    if (!config) co_return std::unexpected(ai_error(config.error()));
    if (auto policies = permissions::thread_start_policies(*config)) {
        params.as_object().set("sandbox", policies->first);
        params.as_object().set("approvalPolicy", policies->second);
    }
    const json::Value thread_start = request(4, "thread/start", std::move(params));
    if (auto s = co_await send(session, thread_start); !s) co_return std::unexpected(s.error());
    auto waited = wait_for_id(session, sm::kBootstrapPhase, 4);
    auto answer = co_await std::move(waited);
    if (!answer) co_return std::unexpected(answer.error());
    if (const json::Value* error = answer->get("error")) co_return std::unexpected(ai_error("thread/start failed: " + json::write_compact(*error)));
    auto id = thread_id_of(*answer);
    if (!id)
        co_return std::unexpected(
            ai_error("thread/start response did not contain a thread id in a supported location: " + json::write_compact(*answer)));
    co_return std::move(*id);
}

}  // namespace quovanta::subsystems::ai::agent::session::bootstrap
