#pragma once
// How the session's app server logs in: chosen once per session, before the
// app server starts, from the stored login files, and otherwise with the
// user through the page (an API key, a ChatGPT account, or another provider
// that logs in through the browser). The login bridge requests
// (bridge/login/get, /start, /logout) are answered here too, during the
// selection and later from the client message loop.

#include "desktop/src/subsystems/ai/agent/session/agent_session.hpp"

#include "base/async/core.hpp"
#include "base/error.hpp"
#include "base/secure_buffer.hpp"
#include "product-mcp/src/json/value.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quovanta::subsystems::ai::agent::session {

// The API key when the user chose one (or one is stored for the selector
// "apiKey"); none to go on with the app server's own login.
base::async::Awaitable<base::Result<std::optional<base::SecureString>>> select_login(AgentSession& session);

// The snapshot reply to a login bridge request; none when the text is no
// login request.
base::Result<std::optional<mcp::json::Value>> handle_login_request(std::string_view text, const std::filesystem::path& session_dir);

// The provider of bridge/login/start: /payload/provider, else provider, else "chatgpt".
std::string login_provider(const mcp::json::Value& message);
// /payload/auth_url, /payload/authUrl, auth_url or authUrl, the first text.
std::optional<std::string> read_auth_url(const mcp::json::Value& message);

// {"type":...,"key":...} (both texts, each once) or [type, key].
struct AgentApiKeyMessage {
    std::string type;
    std::string key;
};
std::optional<AgentApiKeyMessage> read_api_key_message(std::string_view text);

}  // namespace quovanta::subsystems::ai::agent::session
