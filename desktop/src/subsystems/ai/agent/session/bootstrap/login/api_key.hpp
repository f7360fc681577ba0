#pragma once
// The start-up conversation of a session with its app server: introduce
// kestrune (initialize, initialized), bring the app server into a logged-in
// state with the provider the login selector names (validating a stored
// ChatGPT login, or account/login/start with the API key, a ChatGPT account
// or a browser login), tell the page, ask for the account status and start
// the conversation thread with the permission preset. Fixed request ids 1 to
// 5; the messages read meanwhile go to the page as in the session loop.

#include "desktop/src/subsystems/ai/agent/session/agent_session.hpp"

#include "base/async/core.hpp"
#include "base/error.hpp"
#include "product-mcp/src/json/value.hpp"

#include <optional>
#include <string>

namespace quovanta::subsystems::ai::agent::session::bootstrap {

// The name thread/start gives the app server for the chat service.
inline constexpr const char* kServiceName = "quovanta_ai";

// The thread id.
base::async::Awaitable<base::Result<std::string>> run_login_flow(AgentSession& session);

// The URL of an account/login/start answer: /result/authUrl, /result/auth_url,
// authUrl, auth_url, /result/callbackUrl, /result/callback_url, callbackUrl,
// callback_url, the first text.
std::optional<std::string> read_login_start_result(const mcp::json::Value& message);

// The thread id of a thread/start answer: /result/thread/id, /result/threadId
// or /result/id, the first text.
std::optional<std::string> thread_id_of(const mcp::json::Value& response);

}  // namespace quovanta::subsystems::ai::agent::session::bootstrap
