#pragma once
// What the agent page gets to see of the app server's output: nearly every
// message unchanged, two status messages of kestrune's own
// (bridge/auth-status, bridge/mcp-server-status), approval requests one at a
// time (message_approvals.hpp), and the session's record of the running turn.
// Content never makes a session fail: members of another type fall back to
// fixed defaults, and a line that is no JSON goes to the page as it came.

#include "desktop/src/subsystems/ai/agent/session/agent_session.hpp"

#include "base/async/core.hpp"
#include "base/error.hpp"
#include "product-mcp/src/json/value.hpp"

#include <string>

namespace quovanta::subsystems::ai::agent::server_messages {

// One output line; the error of a failed send to the page.
base::async::Awaitable<base::Result<void>> handle_app_server_message(session::AgentSession& session, std::string line);

// A line the session only passes on, sent to the page now when the output
// has room (as handle_app_server_message would send it); false, nothing
// done, for every other line and when it would have to wait.
bool pass_on_at_once(session::AgentSession& session, std::string_view line);

struct BootstrapPhase {
    const char* label;
    const char* read_failure;
    const char* exit_text;
};
inline constexpr BootstrapPhase kBootstrapPhase{"app-server bootstrap", "failed reading app-server bootstrap output",
                                                "codex-app-server exited during bootstrap"};
inline constexpr BootstrapPhase kLoginPhase{"app-server login", "failed reading app-server login output",
                                            "codex-app-server exited during API-key login"};
inline constexpr BootstrapPhase kValidationPhase{"ChatGPT login validation", "failed reading ChatGPT login validation output",
                                                 "codex-app-server exited during ChatGPT login validation"};

// The start-up's read: the next output line, handled as above and by the
// stored-approval step, then returned parsed (null for a line that is no
// JSON). Client items that arrive meanwhile wait in the session for the
// session loop; the stop signal and the start-up deadline end the read with
// their errors (see session/connection.hpp).
base::async::Awaitable<base::Result<mcp::json::Value>> next_bootstrap_message(session::AgentSession& session, const BootstrapPhase& phase);

// The auth status built from an account/read answer or account/updated.
std::optional<mcp::json::Value> auth_status_message(const mcp::json::Value& message);
mcp::json::Value mcp_server_status_message(const mcp::json::Value& message);

}  // namespace quovanta::subsystems::ai::agent::server_messages
