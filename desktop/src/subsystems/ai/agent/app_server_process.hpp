#pragma once
// The session's app server: an outside program started with
// "--listen stdio://" on three pipes, in a process group of its own that
// ends with this process, however it ends (a guard in the group watches for
// kestrune's end), and whose MCP servers go with it when it is ended,
// talking JSON-RPC one compact JSON message per line on its standard input
// and output; its standard error is its log.
//
// The environment is kestrune's own plus, in this order: the init message's
// `env` members (names on the allow-list below only: a page must not be able
// to set LD_PRELOAD, an interpreter's options or the like for a program that
// runs with the user's rights), CODEX_HOME, PATH (bin_dir first),
// OPENAI_API_KEY and CLIENT_UUID when the session has them, and
// QUOVANTA_ARTIFACT_BASE_URL. Names are case-sensitive.
//
// Output lines are read ahead by a task of their own into the session's
// queue (events.hpp); a line may be at most kMaxLine bytes: a longer one is a
// read failure that ends the session. Every message in either direction and
// to either peer passes through the protocol log, which records its
// direction, peer, type and id, never its content.

#include "desktop/src/subsystems/ai/agent/app_lines.hpp"
#include "desktop/src/subsystems/ai/agent/session/events.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/task.hpp"
#include "base/error.hpp"
#include "base/json/members.hpp"
#include "base/secure_buffer.hpp"
#include "platform/src/process/child.hpp"
#include "platform/src/process/group_guard.hpp"
#include "product-mcp/src/json/value.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quovanta::subsystems::ai::agent::app_server_process {

using session::EventSender;
using session::SessionEvent;


// The `env` names a page may set for its app server: the OpenAI client's
// settings, proxies, the app server's own log filter, language and time zone;
// and the names the session sets itself (their values are replaced).
inline constexpr std::string_view kAllowedEnvNames[] = {
    "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_ORGANIZATION", "OPENAI_PROJECT", "AZURE_OPENAI_API_KEY",
    "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "no_proxy", "all_proxy",
    "RUST_LOG", "RUST_BACKTRACE", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "NO_COLOR",
    "CODEX_HOME", "PATH", "CLIENT_UUID", "QUOVANTA_ARTIFACT_BASE_URL"};

// The artifact address when the relay gives none.
inline constexpr const char* kDefaultArtifactBaseUrl = "http://127.0.0.1:4875/api/artifacts";

// A line of the app server over kMaxLine ends its session with this text
// (rather than only the read's general failure), so the user learns why.
// A write to the app server given up because the session was told to end
// while the app server did not read its input.
inline constexpr const char* kSessionEndedWriting = "the session ended while codex-app-server was not reading its input";
inline constexpr const char* kLineTooLong = "codex-app-server wrote a line longer than 32 MiB; the session was ended";
// The session's error for a failed read of the app server's output:
// `context` with the read's error as cause, or the line limit's own text.
base::BoxedError app_read_error(const char* context, base::BoxedError cause);

enum class Direction { Sent, Received };
enum class Peer { AgentClient, CodexAppServer };

void log_protocol_text(Direction direction, Peer peer, std::string_view text);
void log_protocol_message(Direction direction, Peer peer, const mcp::json::Value& message);
// The same record for a message read as its members only.
void log_protocol_members(Direction direction, Peer peer, const base::json::ObjectMembers& message);
// The type the protocol log names for a message (type, method, event,
// "response", "error", "unknown").
std::string protocol_message_type(const mcp::json::Value& message);

struct SpawnRequest {
    std::string program;
    std::filesystem::path bin_dir;
    std::filesystem::path working_dir;
    std::map<std::string, std::string> env;
    std::filesystem::path codex_home;
    std::optional<base::SecureString> api_key;
    std::optional<std::string> client_uuid;
    std::string artifact_base_url = kDefaultArtifactBaseUrl;
};

// The first invalid or refused `env` member, in name order.
base::Result<void> check_session_env(const std::map<std::string, std::string>& env);

// bin_dir, ":", then `path` (kestrune's PATH); `path` unchanged when an
// entry holds ":" (or bin_dir is empty, which would put the working folder
// on the search path), "" when there is none.
std::string session_search_path(const std::filesystem::path& bin_dir, const std::optional<std::string>& path);

// The whole environment added to kestrune's, in the order it is set.
std::vector<std::pair<std::string, std::string>> session_environment(const SpawnRequest& request);

class AppServerProcess {
public:
    // Starts the program; its output lines go to `events`. "failed to spawn
    // <program>" (the system's error as cause) when it cannot start. A write
    // still waiting when `end` turns true gives up (kSessionEndedWriting).
    static base::Result<std::unique_ptr<AppServerProcess>> spawn(const SpawnRequest& request, base::async::Executor executor,
                                                                 EventSender events, base::async::Clock& clock,
                                                                 std::optional<session::SessionEnd> end = std::nullopt);
    ~AppServerProcess();
    AppServerProcess(const AppServerProcess&) = delete;
    AppServerProcess& operator=(const AppServerProcess&) = delete;

    // Logs the message ("sent" to the app server), then writes it as one
    // compact line and waits until it is written.
    base::async::Awaitable<base::Result<void>> send(const mcp::json::Value& message);

    // Ends the app server's process group (SIGKILL), reaps it and waits for
    // its output readers (at most a short grace for a descendant that left
    // the group holding a pipe).
    base::async::Awaitable<void> terminate_and_wait();

    pid_t pid() const { return child_.pid; }

private:
    AppServerProcess(platform::process::Child child, platform::process::GroupGuard guard, base::async::Executor executor,
                     base::async::Clock& clock);

    platform::process::Child child_;
    platform::process::GroupGuard guard_;
    base::async::Executor executor_;
    base::async::Clock& clock_;
    std::unique_ptr<boost::asio::posix::stream_descriptor> stdin_;
    base::async::JoinHandle<void> stdout_reader_;
    base::async::JoinHandle<void> stderr_reader_;
    std::optional<session::SessionEnd> end_;
    bool reaped_ = false;
};

}  // namespace quovanta::subsystems::ai::agent::app_server_process
