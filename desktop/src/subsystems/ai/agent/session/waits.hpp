#pragma once
// The session's small shared steps: taking its next event (client items
// held back by the start-up first), its deadlines and wake-ups as events of
// its own queue, and replies to the page that pass the protocol log.

#include "desktop/src/subsystems/ai/agent/session/agent_session.hpp"

#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"

namespace quovanta::subsystems::ai::agent::session {

// Held client items first, then the queue; none once the queue has ended.
base::async::Awaitable<std::optional<SessionEvent>> next_event(AgentSession& session);

// The queue's next event, a run of app-server lines taken one line (AppLine)
// at a time; none once the queue has ended.
base::async::Awaitable<std::optional<SessionEvent>> receive_event(AgentSession& session);

// The next line of the run being taken, when it is the session's next
// event (no client item held back before it), where it lies in the run:
// no event, no copy and no coroutine for it. Valid until the session takes
// its next event. The run's place is given back with its last line. None
// otherwise (next_event then).
std::optional<std::string_view> take_run_line_now(AgentSession& session);

// Whether another event is there to be taken at once (a line of the run
// being taken, or a queued event).
bool more_events_ready(const AgentSession& session);

// Posts a Deadline event numbered `number` after `budget` on the session's
// clock; abort the handle to cancel it.
base::async::JoinHandle<void> start_deadline(AgentSession& session, std::uint64_t number, base::async::Duration budget);

// Posts a LoginWoken event numbered `number` when the receiver ends.
base::async::JoinHandle<void> watch_wakeup(AgentSession& session, base::async::OneshotReceiver<std::monostate> wakeup, std::uint64_t number);

// Logs the message as sent to the page, then sends it.
base::async::Awaitable<base::Result<void>> reply(AgentSession& session, const mcp::json::Value& message);

// A pong with the ping's bytes.
base::async::Awaitable<base::Result<void>> answer_ping(AgentSession& session, const protocol::RelayMessage& ping);

}  // namespace quovanta::subsystems::ai::agent::session
