#pragma once
// The session task's own state: lent to the request handler and the output
// path one request at a time, so none of it is locked.

#include "zoredidaruv/src/debugger/dap/native/owner.hpp"
#include "zoredidaruv/src/debugger/dap/session/shared.hpp"
#include "zoredidaruv/src/debugger/dap/session/variable_capabilities.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace zoredidaruv::debugger::dap::session {

// What a session needs beyond its settings: where its tasks run, its clock,
// and the native session run that an admitted launch or attach drives (none
// while that part of the debugger is not present: launch and attach are
// then refused at admission).
struct SessionServices {
    base::async::Executor executor;
    base::async::Clock* clock = nullptr;
    native::owner::NativeSessionServices native;
};

// A request waiting for room in the native owner's request queue.
struct ParkedRequest {
    DapMessage request;
    base::async::TimePoint deadline;
};

struct DapSessionState;

// The owner's batches handed to the client by the owner's own task (see
// native::owner::DapSessionLink::try_relay), which saves the session task's
// turn. Allowed only while the session task waits in its loop holding
// nothing of the owner's (`waiting`), and only under the lock, so that the
// two tasks never use the session's output state at once: the session task
// clears `waiting` under the lock before it touches that state again, and
// takes a batch from the owner's queue under it too.
struct SessionRelay {
    std::mutex lock;
    // The session loop's state while the loop runs.
    DapSessionState* state = nullptr;
    bool waiting = false;
    // Met while relaying (a message that failed its checks): the session
    // task ends with it as with its own failure to send.
    std::optional<ZezuzError> failure;
};

struct DapSessionState {
    SharedSession shared;
    base::async::Receiver<DapMessage> input;
    base::async::Sender<DapMessage> output;
    DebuggerConnectionSettings settings;
    SessionServices services;
    RetainedReportWriter report_writer;

    bool native_execution = false;
    std::optional<native::owner::NativeOwnerHandle> native_owner;
    std::optional<ParkedRequest> parked;
    std::optional<base::async::TimePoint> grace_deadline;
    bool stopping = false;
    bool terminated = false;
    bool initialized = false;
    VariableClientCapabilities client;
    // The seq of the last message queued for output; the first gets 1.
    std::int32_t outgoing_seq = 0;
    std::shared_ptr<SessionRelay> relay = std::make_shared<SessionRelay>();

    base::async::Clock& clock() const { return shared->clock; }
};

}  // namespace zoredidaruv::debugger::dap::session
