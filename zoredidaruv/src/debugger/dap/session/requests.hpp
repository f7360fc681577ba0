#pragma once
// The session's answer to each client request, one at a time in arrival
// order: `initialize` with the capabilities and the `zezuz` block through
// which a client learns what this debugger supports, `disconnect` with the
// cleanup receipt, exception breakpoints refused, `launch` and `attach`
// turned into the session's native owner, and everything else passed to
// that owner (or refused until there is one). Breakpoints, variables,
// evaluation and assignment are not part of the debugger yet: they are
// neither advertised nor forwarded, and their requests are refused.
//
// Refusals are error responses after which the session goes on; the only
// error the handler returns is a failure of the output path, which ends the
// session. The handler waits only for room in the output queue, never for
// the native owner: a full owner queue parks the request for the session
// task.

#include "zoredidaruv/src/debugger/dap/session/state.hpp"

#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <string_view>

namespace zoredidaruv::debugger::dap::session {

enum class RequestOutcome : std::uint8_t { Continue, Stop };

inline constexpr std::string_view kNotInitialized = "DAP initialize must succeed before this request";
inline constexpr std::string_view kTerminatedOnlyDisconnect = "Debug session has terminated; only disconnect is accepted";
inline constexpr std::string_view kNotSupportedByProfile =
    "This debugger operation is not supported by the current session profile";
inline constexpr std::string_view kNotYetAvailable =
    "Breakpoints, variables, evaluation and assignment are not available in this debugger yet";

// The requests this debugger answers (the session itself or its native
// owner); any other, `restart` among them, is refused at once with a text
// that says what is not supported.
inline constexpr std::array<std::string_view, 21> kAnsweredCommands = {"initialize",
                                                                       "disconnect",
                                                                       "launch",
                                                                       "attach",
                                                                       "setExceptionBreakpoints",
                                                                       "configurationDone",
                                                                       "threads",
                                                                       "stackTrace",
                                                                       "scopes",
                                                                       "continue",
                                                                       "next",
                                                                       "stepIn",
                                                                       "stepOut",
                                                                       "pause",
                                                                       "setBreakpoints",
                                                                       "variables",
                                                                       "evaluate",
                                                                       "setVariable",
                                                                       "source",
                                                                       "loadedSources",
                                                                       "zezuz/readValue"};
inline constexpr std::string_view kRestartUnsupported =
    "This debugger does not restart a session: stop it and start a new one";

// The requests of the parts of the debugger still to come.
inline constexpr std::array<std::string_view, 6> kFutureCommands = {
    "setFunctionBreakpoints", "setInstructionBreakpoints", "setDataBreakpoints",
    "dataBreakpointInfo",     "breakpointLocations",       "setExpression"};

// The capabilities answered to `initialize`; `native` is the session's
// native-execution grant.
boost::json::object capabilities(bool native);

// Ownership of the request passes to the owner when this succeeds; a full
// queue gives the request back with Conflict, a closed one with Connection.
struct ForwardRefusal {
    DapMessage request;
    zezuz::ErrorCategory category;
};
std::optional<ForwardRefusal> forward_to_native_owner(native::owner::NativeOwnerHandle& owner, DapMessage request);

// Whether handle_client_request passes this request to the native owner,
// as it decides (the requests the session answers itself, the refusals and
// the session's state taken into account).
bool goes_to_owner(const DapSessionState& state, const DapMessage& request);

base::async::Awaitable<Result<RequestOutcome>> handle_client_request(DapSessionState& state, DapMessage request);

// Passes a request that goes to the owner on from the caller's task (the
// debug pipe's), without the session task's turn, when the session task
// waits in its loop with no request queued or parked before this one and
// the owner's queue has a place: true when it did (the request taken).
// Called with the input lock held, the request already accepted.
bool forward_at_once(SessionRelay& relay, DapMessage& request);

}  // namespace zoredidaruv::debugger::dap::session
