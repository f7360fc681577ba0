#pragma once
// The record of one running agent session, owned by its session task: every
// handler of the session works on it one item at a time, so it needs no
// lock.

#include "desktop/src/subsystems/ai/agent/app_server_process.hpp"
#include "desktop/src/subsystems/ai/agent/message_approvals.hpp"
#include "desktop/src/subsystems/ai/agent/session/events.hpp"
#include "desktop/src/subsystems/ai/socket/agent_socket.hpp"

#include "base/async/clock.hpp"
#include "base/secure_buffer.hpp"

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quovanta::subsystems::ai::agent::session {

// Log targets of the stored-approval step: the session loop and the start-up.
inline constexpr const char* kConnectionLog = "quovanta_lib::subsystems::ai::agent::session::connection";
inline constexpr const char* kBootstrapLog = "quovanta_lib::subsystems::ai::agent::session::bootstrap";

// The start-up's two ends from outside, and the number of its deadline.
inline constexpr const char* kBootstrapShutdown = "agent session shutdown during bootstrap";
inline constexpr const char* kBootstrapTimeout =
    "timed out waiting for codex-app-server to create a thread; check whether configured MCP servers start cleanly and avoid "
    "writing logs to stdout";
inline constexpr std::uint64_t kStartupDeadline = 1;
inline constexpr std::uint64_t kLoginWaitDeadline = 2;

// The session's time budgets (tests inject their own clock and budgets).
struct SessionLimits {
    // From the app server's start to its thread.
    base::async::Duration startup = std::chrono::seconds(300);
    // An external login's wait for its completion.
    base::async::Duration login_wait = std::chrono::minutes(10);
};

struct AgentSession {
    AgentSession(const socket::AgentSocket& client, EventReceiver& events, EventSender self, base::async::Executor executor,
                 base::async::Clock& clock, SessionLimits limits)
        : client(client), events(events), self(std::move(self)), executor(std::move(executor)), clock(clock), limits(limits) {}

    const socket::AgentSocket& client;
    EventReceiver& events;
    // The session's own way into its queue (wake-ups, deadlines).
    EventSender self;
    base::async::Executor executor;
    base::async::Clock& clock;
    SessionLimits limits;
    // Client items that came while the start-up read only the app server.
    std::deque<SessionEvent> held_client_items;
    // The run of app-server lines being taken (from app_run_next on), and
    // its place in the read-ahead, given back with its last line. A run
    // taken to its end stays until the next event is taken (the line last
    // taken lies in it).
    LineRun app_run;
    std::size_t app_run_next = 0;
    base::async::SemaphorePermit app_run_place;

    std::unique_ptr<app_server_process::AppServerProcess> app_server;
    std::filesystem::path session_dir;
    std::optional<base::SecureString> api_key;
    std::optional<std::string> client_uuid;
    std::string thread_id;
    // Requests after the start-up take their ids from here (the start-up
    // uses 1 to 5; the one with id 5 is answered before this is first used).
    std::uint64_t next_request_id = 5;
    message_approvals::ApprovalState approvals;
    std::optional<std::string> current_turn_id;
    const char* approval_log = kConnectionLog;
    // Set by the start-up's read when the stop signal or its deadline ended it.
    bool stop_seen = false;
    bool startup_timed_out = false;

    std::uint64_t take_request_id() { return next_request_id++; }
};

}  // namespace quovanta::subsystems::ai::agent::session
