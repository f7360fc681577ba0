#pragma once
// One client of the debug pipe, from its acceptance until the debug session
// behind it has been cleaned up and its receipt is final: the greeting phase
// (greeting read and checked, session admitted in the registry, settings
// built, DAP session started, all within 5 seconds and abandoned at once when
// the mount stops), then the session phase (cleanup id bound, the forwarding
// run until it ends, the session told that its host is going away, its
// cleanup report awaited for a bounded time and recorded).
//
// The forwarding announces debugReady and carries DAP messages both ways:
// client messages are read (1 MiB each, 5 s per frame once begun), checked for
// rising sequence numbers and queued (32 messages, 4 MiB of bodies) for the
// session; a Stop (a plain disconnect) goes to the session at once, after
// which nothing more is taken; session messages are written as frames (4 MiB,
// 5 s each), by the output loop or, while it has none of them in hand, from
// the session's side directly (see dap::DirectOutput). After the session
// ended cleanly the client has 5 s to close.

#include "mount/src/debug_pipe/dap_session.hpp"
#include "mount/src/debug_pipe/framing.hpp"
#include "mount/src/debug_pipe/greeting.hpp"
#include "mount/src/debug_pipe/registry.hpp"
#include "mount/src/debug_pipe/settings.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace voduzo::debug_pipe {

inline constexpr std::size_t kMaxInboundBody = 1048576;
inline constexpr std::size_t kPendingMessages = 32;
inline constexpr std::size_t kPendingBytes = 4194304;

// Starts a debugger's DAP session with the session's settings (the
// native-execution grant set) and limits. The seam through which the mount
// reaches a debugger; tests give a fake one.
using DapSessionStarter =
    std::function<base::Result<dap::StartedDapSession>(debugger::DebuggerConnectionSettings, dap::DapSessionLimits)>;

struct ConnectionLimits {
    base::async::Duration greeting_deadline = std::chrono::seconds(5);
    // How long the connection waits for a session's cleanup report after
    // telling it that the host is going away; then no report is available.
    base::async::Duration cleanup_report_wait = std::chrono::seconds(60);
    base::async::Duration client_close_wait = std::chrono::seconds(5);
};

// What every connection shares: the session starter, the clock and limits.
struct DebugEnvironment {
    DapSessionStarter start_session;
    base::async::Clock* clock = &base::async::steady_clock();
    ConnectionLimits limits;
};
using SharedDebugEnvironment = std::shared_ptr<const DebugEnvironment>;

// The session limits every connection gives its DAP session.
dap::DapSessionLimits session_limits();

struct ConnectionInput {
    std::shared_ptr<framing::PipeHandle> pipe;
    DebugSettingsSource settings;
    DebugGreeting greeting;
    base::async::WatchReceiver<bool> mount_stop;
    registry::SharedRegistry registry;
};

// The connection's life. Success when the session's cleanup is recorded as
// complete; otherwise the error (the greeting phase's, or "Debug cleanup
// outcome is incomplete or unknown").
base::async::Awaitable<base::Result<void>> serve_connection(ConnectionInput input, SharedDebugEnvironment environment);

// What the forwarding takes over from the connection.
struct ForwardInput {
    std::shared_ptr<framing::FrameReader> reader;
    std::shared_ptr<framing::PipeHandle> pipe;
    std::string debug_session_id;
    DebugGreeting greeting;
    bool native_execution_allowed = false;
    std::shared_ptr<dap::DapSessionInput> input;
    std::unique_ptr<dap::DapSessionOutput> output;
    base::async::WatchReceiver<bool> mount_stop;
    registry::SharedRegistry registry;
};

// Announces debugReady, then carries messages both ways until the session
// ended cleanly and the client closed (success), the client closed early
// (success), either side failed, a budget was exceeded or the mount stopped.
base::async::Awaitable<base::Result<void>> forward_session(ForwardInput in, SharedDebugEnvironment environment);

// The debugReady message (keys in ascending byte order, compact).
std::string debug_ready_message(const DebugGreeting& greeting, std::string_view debug_session_id,
                                bool native_execution_allowed);

inline constexpr std::string_view kMountStopped = "Mount stopped";
inline constexpr std::string_view kGreetingTimedOut = "Debug greeting timed out";
inline constexpr std::string_view kMissingGreeting = "Missing debug greeting";
inline constexpr std::string_view kCouldNotStart = "Debug session could not start";
inline constexpr std::string_view kOutcomeUnknown = "Debug cleanup outcome is incomplete or unknown";

}  // namespace voduzo::debug_pipe
