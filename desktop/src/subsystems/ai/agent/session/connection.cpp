#include "desktop/src/subsystems/ai/agent/session/connection.hpp"

#include "desktop/src/subsystems/ai/agent/client_messages.hpp"
#include "desktop/src/subsystems/ai/agent/server_messages.hpp"
#include "desktop/src/subsystems/ai/agent/session/bootstrap/login/api_key.hpp"
#include "desktop/src/subsystems/ai/log_secrets.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/paths.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/session_folder.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/templates.hpp"
#include "desktop/src/subsystems/ai/agent/session/login_selection.hpp"
#include "desktop/src/subsystems/ai/agent/session/permissions/permissions.hpp"
#include "desktop/src/subsystems/ai/agent/session/registries.hpp"
#include "desktop/src/subsystems/ai/agent/session/waits.hpp"
#include "desktop/src/subsystems/ai/error.hpp"
#include "desktop/src/subsystems/yvo/server/http/admission.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "product-mcp/src/json/decode.hpp"

namespace quovanta::subsystems::ai::agent::session {

namespace json = mcp::json;
namespace fs = std::filesystem;
using app_server_process::Direction;
using app_server_process::Peer;
using base::async::Awaitable;

namespace {

constexpr const char* kAiLog = "quovanta_lib::subsystems::ai";

using K = SessionEvent::Kind;

json::Value bridge_error(const char* text) { return json::object({{"type", "bridge/error"}, {"message", text}}); }

protocol::RelayMessage close_message() {
    protocol::RelayMessage m;
    m.kind = protocol::FrameKind::Close;
    return m;
}

// Step 1: the first text message of the page.
Awaitable<base::Result<std::string>> wait_for_init(AgentSession& session) {
    for (;;) {
        auto event = co_await next_event(session);
        if (!event || event->kind == K::Stop || event->kind == K::FramesEnded)
            co_return std::unexpected(ai_error("agent websocket closed before init message was received"));
        if (event->kind == K::FramesOverflow)
            co_return std::unexpected(ai_error("the agent page sent more messages than the session can hold; the session was ended"));
        if (event->kind != K::Frame) continue;
        auto& frame = event->frame;
        switch (frame.kind) {
            case protocol::FrameKind::Text:
                app_server_process::log_protocol_text(Direction::Received, Peer::AgentClient, frame.data);
                co_return std::move(frame.data);
            case protocol::FrameKind::Binary: {
                const json::Value notice = bridge_error("Binary websocket frames are not supported. Send a text init message instead.");
                if (auto sent = co_await session.client.send_json(notice); !sent) co_return std::unexpected(sent.error());
                break;
            }
            case protocol::FrameKind::Ping:
                if (auto sent = co_await answer_ping(session, frame); !sent) co_return std::unexpected(sent.error());
                break;
            case protocol::FrameKind::Pong:
                break;
            case protocol::FrameKind::Close:
                co_return std::unexpected(ai_error("agent websocket closed before init message was received"));
        }
    }
}

// What follows a line that was not only passed on at once: the line handled
// in full, and a stored approval answered.
Awaitable<base::Result<void>> finish_line(AgentSession& session, std::string_view line, bool passed_on) {
    if (!passed_on) {
        auto handled = server_messages::handle_app_server_message(session, std::string(line));
        if (auto h = co_await std::move(handled); !h) co_return h;
    }
    if (message_approvals::has_approval_work(session.approvals)) {
        auto stored = message_approvals::answer_stored_approval(session);
        if (auto s = co_await std::move(stored); !s) co_return s;
    }
    co_return base::Result<void>{};
}

// Step 13: the relay between page and app server.
Awaitable<base::Result<void>> session_loop(AgentSession& session) {
    // While more lines wait to be taken at once (the rest of a run, runs
    // queued behind it), what they send the page is queued without waking
    // the output: a streamed burst leaves in one write, when the session
    // lets go, which it does before it waits or turns to anything else.
    socket::HeldOutput held(session.client);
    // One app-server line: a line only passed on, with room in the output
    // and no approval to answer, costs no wait (and no coroutine of its own).
    const auto line_done_at_once = [&](std::string_view line, bool& passed_on) {
        held.hold();
        QV_DEBUG(kConnectionLog, "app-server stdout", {"line", line});
        passed_on = server_messages::pass_on_at_once(session, line);
        return passed_on && !message_approvals::has_approval_work(session.approvals);
    };
    for (;;) {
        // The lines of a run are taken where they stand while nothing comes
        // before them, without an event of their own (a streamed line makes
        // none); every other event comes through the queue.
        if (const std::optional<std::string_view> run_line = take_run_line_now(session)) {
            bool passed_on = false;
            if (!line_done_at_once(*run_line, passed_on)) {
                auto finished = finish_line(session, *run_line, passed_on);
                if (auto f = co_await std::move(finished); !f) co_return f;
            }
            if (!more_events_ready(session)) held.release();
            continue;
        }
        if (!session.held_client_items.empty() || !more_events_ready(session)) held.release();
        std::optional<SessionEvent> event = co_await next_event(session);
        if (!event) co_return base::Result<void>{};
        if (event->kind == K::AppLine) {
            event->place.reset();
            bool passed_on = false;
            if (!line_done_at_once(event->line, passed_on)) {
                auto finished = finish_line(session, event->line, passed_on);
                if (auto f = co_await std::move(finished); !f) co_return f;
            }
            if (!more_events_ready(session)) held.release();
            continue;
        }
        held.release();
        switch (event->kind) {
            case K::Stop: {
                auto closing = close_message();
                (void)co_await session.client.send_frame(std::move(closing));
                co_return base::Result<void>{};
            }
            case K::Frame:
            case K::FramesEnded:
            case K::FramesOverflow: {
                auto handled = client_messages::handle_client_message(std::move(*event), session);
                auto flow = co_await std::move(handled);
                if (!flow) co_return std::unexpected(flow.error());
                if (*flow == client_messages::Flow::Stop) co_return base::Result<void>{};
                break;
            }
            case K::AppEnded:
                co_return std::unexpected(ai_error("codex-app-server exited and closed stdout"));
            case K::AppReadFailed:
                co_return std::unexpected(app_server_process::app_read_error("failed reading app-server stdout", event->error));
            default:
                break;  // a deadline or wake-up of an earlier step
        }
    }
}

Awaitable<base::Result<void>> run_started_session(AgentSession& session) {
    session.approval_log = kBootstrapLog;
    auto deadline = start_deadline(session, kStartupDeadline, session.limits.startup);
    auto flow = bootstrap::run_login_flow(session);
    auto thread = co_await std::move(flow);
    deadline.abort();
    session.approval_log = kConnectionLog;
    if (!thread) {
        if (session.stop_seen) {
            auto closing = close_message();
            (void)co_await session.client.send_frame(std::move(closing));
        }
        co_return std::unexpected(thread.error());
    }
    session.thread_id = std::move(*thread);
    QV_INFO(kConnectionLog, "codex thread ready", {"thread_id", session.thread_id});
    const json::Value ready = json::object({{"type", "bridge/session-ready"},
                                            {"threadId", session.thread_id},
                                            {"cwd", files::display_path(session.session_dir)},
                                            {"capabilities", json::object({{"permissionsSwitch", true}})}});
    if (auto sent = co_await reply(session, ready); !sent) co_return sent;
    auto snapshot = permissions::build_permissions_snapshot(session.session_dir, std::nullopt);
    if (!snapshot) co_return std::unexpected(ai_error(snapshot.error()));
    if (auto sent = co_await reply(session, *snapshot); !sent) co_return sent;
    co_return co_await session_loop(session);
}

}  // namespace

std::expected<AgentInitMessage, std::string> parse_init_message(std::string_view text) {
    auto value = json::read(text);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object()) return std::unexpected(json::invalid_type(*value, "struct AgentInitMessage"));
    const auto& object = value->as_object();
    for (const char* name : {"type", "cookie", "env"})
        if (object.is_repeated(name)) return std::unexpected("duplicate field `" + std::string(name) + "`");
    AgentInitMessage out;
    const json::Value* type = object.find("type");
    if (!type) return std::unexpected(std::string("missing field `type`"));
    if (!type->is_string()) return std::unexpected(json::invalid_type(*type, "a string"));
    out.type = type->as_string();
    if (const json::Value* cookie = object.find("cookie")) {
        if (!cookie->is_string()) return std::unexpected(json::invalid_type(*cookie, "a string"));
        out.cookie = cookie->as_string();
    }
    if (const json::Value* env = object.find("env")) {
        if (!env->is_object()) return std::unexpected(json::invalid_type(*env, "a map"));
        for (const auto& member : env->as_object()) {
            if (!member.value.is_string()) return std::unexpected(json::invalid_type(member.value, "a string"));
            out.env.emplace(member.key, member.value.as_string());
        }
    }
    return out;
}

Awaitable<base::Result<void>> start_agent_session(OpenContext context, const socket::AgentSocket& client, const app_state::SharedAppState& state,
                                                  EventReceiver& events, EventSender self, base::async::Clock& clock, SessionLimits limits,
                                                  std::optional<SessionEnd> end) {
    const auto executor = co_await boost::asio::this_coro::executor;
    AgentSession session(client, events, std::move(self), executor, clock, limits);

    auto init_text = co_await wait_for_init(session);
    if (!init_text) co_return std::unexpected(init_text.error());
    auto init = parse_init_message(*init_text);
    if (!init)
        co_return std::unexpected(ai_error("failed to parse agent init message", base::io_error(base::IoErrorKind::InvalidData, init.error())));
    if (init->type != "init") co_return std::unexpected(ai_error("expected first agent websocket message to be type=init"));
    auto& request = context.request;
    if (auto cookie = yvo::http::session_cookie_from_header(init->cookie)) request.cookie = std::move(*cookie);
    // Masked in every line logged while the session lasts (the app server's
    // standard error included): the cookie and its value alone.
    const auto held_cookie = known_secrets().hold(request.cookie.value_or(""));
    const auto held_cookie_value = known_secrets().hold([&]() -> std::string_view {
        const std::string_view c = request.cookie ? std::string_view(*request.cookie) : std::string_view();
        const auto eq = c.find('=');
        return eq == std::string_view::npos ? std::string_view() : c.substr(eq + 1);
    }());
    QV_INFO(kConnectionLog, "AGENT_HANDLER: init message received", {"server_url", request.server_url.value_or("")},
            {"has_cookie", request.cookie.has_value()}, {"client_uuid", request.client_uuid.value_or("")},
            {"agent_uuid", request.agent_uuid.value_or("")});

    const app_state::AppState* paths = state.get();
    const protocol::AgentRequestContext* prepared_for = &request;
    auto prepared = co_await base::async::spawn_blocking([paths, prepared_for] { return files::prepare_session_files(*paths, *prepared_for); });
    if (!prepared) co_return std::unexpected(prepared.error());
    session.session_dir = std::move(*prepared);
    session.client_uuid = request.client_uuid;

    base::Result<void> outcome;
    {
        // Whatever happens from here, the cookie does not stay in the
        // session configuration after the session.
        const std::string cookie = request.cookie.value_or("");
        const fs::path folder = session.session_dir;
        struct CookieBlanker {
            const fs::path& folder;
            const std::string& cookie;
            ~CookieBlanker() {
                if (auto blanked = files::blank_session_cookie(folder, cookie); !blanked)
                    QV_WARN(kConnectionLog, "could not remove the session cookie from the session configuration", {"error", blanked.error()->display()});
            }
        } blanker{folder, cookie};

        if (request.client_uuid) register_session_folder(*request.client_uuid, session.session_dir);
        const json::Value bridge_init =
            json::object({{"type", "bridge/init"}, {"path", files::display_path(files::codex_home(session.session_dir) / "history")}});
        if (auto sent = co_await reply(session, bridge_init); !sent) co_return sent;

        auto selection = select_login(session);
        auto key = co_await std::move(selection);
        if (!key) co_return std::unexpected(key.error());
        session.api_key = std::move(*key);
        const auto held_key = known_secrets().hold(session.api_key ? session.api_key->view() : std::string_view());

        if (auto checked = app_server_process::check_session_env(init->env); !checked) co_return checked;
        app_server_process::SpawnRequest spawn;
        spawn.program = state->codex_bin;
        spawn.bin_dir = state->bin_dir;
        spawn.working_dir = session.session_dir;
        spawn.env = init->env;
        spawn.codex_home = files::codex_home(session.session_dir);
        if (session.api_key) spawn.api_key = base::SecureString(session.api_key->view());
        spawn.client_uuid = request.client_uuid;
        if (request.artifact_base_url) spawn.artifact_base_url = *request.artifact_base_url;
        auto started = app_server_process::AppServerProcess::spawn(spawn, executor, session.self, clock, std::move(end));
        if (!started) co_return std::unexpected(started.error());
        session.app_server = std::move(*started);

        outcome = co_await run_started_session(session);
        co_await session.app_server->terminate_and_wait();
    }
    co_return outcome;
}

Awaitable<SessionKey> run_session_task(SessionTaskInputs inputs) {
    const socket::AgentSocket client(inputs.key.source, inputs.key.id);
    const std::optional<std::string> client_uuid = inputs.context.request.client_uuid;
    auto body = start_agent_session(std::move(inputs.context), client, inputs.state, inputs.events, std::move(inputs.self), *inputs.clock,
                                    inputs.limits, std::move(inputs.end));
    auto outcome = co_await std::move(body);
    if (client_uuid) unregister_session_folder(*client_uuid);
    if (!outcome) {
        const std::string text = outcome.error()->display();
        QV_ERROR(kAiLog, "AI session ended with an error", {"error", text});
        const json::Value report = json::object({{"type", "bridge/error"}, {"message", text}});
        (void)co_await client.send_json(report);
    }
    co_await client.send_closed();
    co_return std::move(inputs.key);
}

}  // namespace quovanta::subsystems::ai::agent::session
