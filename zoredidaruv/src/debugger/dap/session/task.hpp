#pragma once
// The start of a DAP session and its one session task.
//
// The task owns the session's state. While it waits, two other tasks may
// act for it through the session's relay, one at a time and never while it
// runs: the native owner's task numbers and places one of its batches, and
// the debug pipe's task passes a request with nothing before it on to the
// owner (see SessionRelay). Each turn it waits for the first of, in this
// fixed order: the closing signal; the grace deadline after the native
// owner ended cleanly; the deadline of a request parked for room in the
// owner's queue; the next batch of the owner's messages or the owner's end
// (not during the grace period); room in the owner's queue (only while a
// request is parked); the next client request (only while none is parked).
// Client requests are handled one at a time in arrival order; the owner's
// batches reach the client whole and in order; a close wins over everything
// else ready in the same turn.
//
// When the loop ends, a session with a native owner tells the owner to
// terminate (under the close's deadline) and waits for the owner's own end
// before it publishes its termination, so that whoever watches the session
// sees its end after the native side's; a failure of the owner overrides
// the loop's outcome.

#include "zoredidaruv/src/debugger/dap/session/halves.hpp"
#include "zoredidaruv/src/debugger/dap/session/state.hpp"

#include "base/async/core.hpp"

#include <chrono>

namespace zoredidaruv::debugger::dap::session {

// How long a session stays open for the client's `disconnect` after its
// native owner ended cleanly.
inline constexpr auto kGracePeriod = std::chrono::seconds(5);

// Checks the limits, draws the session token, creates the queues and the
// shared record, spawns the session task (not waiting for it) and returns
// the two halves. The settings' native-execution grant gates launch and
// attach.
Result<DapSessionHandle> start_session(DebuggerConnectionSettings settings, DapSessionLimits limits,
                                       SessionServices services);

// The session task's loop; its result is the session's outcome before the
// finish.
base::async::Awaitable<SessionTermination> run_session_loop(DapSessionState& state);

// The loop, then the finish, then the published outcome.
base::async::Awaitable<void> run_session_task(std::unique_ptr<DapSessionState> state, CompletionGuard guard);

}  // namespace zoredidaruv::debugger::dap::session
