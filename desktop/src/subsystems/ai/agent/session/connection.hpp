#pragma once
// One agent session from the page's first message to its end: the init
// message, the session folder, the login choice, the session's app server,
// its login and thread, then the relay between page and app server until one
// of them goes or the session is told to stop. The app server is ended (its
// whole process group) on every way out after it started, and the session
// cookie is taken out of the session configuration when the session ends.

#include "desktop/src/subsystems/ai/agent/app_state.hpp"
#include "desktop/src/subsystems/ai/agent/session/agent_session.hpp"
#include "desktop/src/subsystems/protocol/relay.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"

#include <map>
#include <optional>
#include <string>

namespace quovanta::subsystems::ai::agent::session {

struct SessionKey {
    std::string source;
    std::string id;
    friend auto operator<=>(const SessionKey&, const SessionKey&) = default;
};

// The init message: {"type":"init","cookie":...,"env":{...}}.
struct AgentInitMessage {
    std::string type;
    std::string cookie;
    std::map<std::string, std::string> env;
};
// The parser's error text on failure.
std::expected<AgentInitMessage, std::string> parse_init_message(std::string_view text);

// The context of an `open` as kestrune reads it (with the environment
// manager's artifact address, http://<its address>/api/artifacts).
struct OpenContext {
    protocol::AgentRequestContext request;
};

// What a session task is given by the control loop.
struct SessionTaskInputs {
    SessionKey key;
    OpenContext context;
    EventReceiver events;
    EventSender self;
    app_state::SharedAppState state;
    base::async::Clock* clock = nullptr;
    SessionLimits limits;
    // True once the session is told to end (none: never).
    std::optional<SessionEnd> end;
};

base::async::Awaitable<base::Result<void>> start_agent_session(OpenContext context, const socket::AgentSocket& client,
                                                               const app_state::SharedAppState& state, EventReceiver& events,
                                                               EventSender self, base::async::Clock& clock, SessionLimits limits,
                                                               std::optional<SessionEnd> end = std::nullopt);

// The session body wrapped with the folder registry's clean-up, the error
// report to the page ({"type":"bridge/error"}) and the closing notice.
base::async::Awaitable<SessionKey> run_session_task(SessionTaskInputs inputs);

}  // namespace quovanta::subsystems::ai::agent::session
