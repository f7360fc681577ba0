#pragma once
// What a running session does with one item from its agent page: a bridge
// request it answers itself (permissions, the OpenAI API key, logins, the
// session configuration, an MCP authorization page), or conversation input
// for the app server: the answer to a pending approval, an interrupt, a
// JSON-RPC message of the page's own, or text that starts or steers a turn.

#include "desktop/src/subsystems/ai/agent/session/agent_session.hpp"

#include "base/async/core.hpp"
#include "base/error.hpp"
#include "product-mcp/src/json/value.hpp"

#include <string>

namespace quovanta::subsystems::ai::agent::client_messages {

enum class Flow { GoOn, Stop };

// One item of the session's queue that came from the page (a frame, the
// end of the frames, an overflow).
base::async::Awaitable<base::Result<Flow>> handle_client_message(session::SessionEvent item, session::AgentSession& session);

enum class Interrupt { Sent, NoActiveTurn };
base::async::Awaitable<base::Result<Interrupt>> interrupt_turn(session::AgentSession& session);

// The check of bridge/mcp/oauth/open: an absolute http(s) URL without user
// name or password.
base::Result<void> check_oauth_url(std::string_view url);

bool is_interrupt_request(const mcp::json::Value& value);
bool is_json_rpc_message(const mcp::json::Value& value);

}  // namespace quovanta::subsystems::ai::agent::client_messages
