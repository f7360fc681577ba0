#pragma once
// What the debug pipe needs of a debugger's DAP session, as an interface: how
// a session is started with its limits, the input side that takes the
// client's messages, the output side that yields the session's messages, and
// the control side through which the host's shutdown is announced and the
// session's cleanup report is awaited. The debugger's own session stands
// behind it (debugger_session.hpp); the pipe's tests also use a fake one.
//
// The message, its codec and the Stop test are the debugger's own
// (zoredidaruv's dap::message and dap::session).

#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/session/predicates.hpp"
#include "zoredidaruv/src/debugger/dap/session/shared.hpp"

#include "base/async/core.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace voduzo::dap {

using zoredidaruv::debugger::dap::message::DapMessage;
using zoredidaruv::debugger::dap::session::DapSessionLimits;
using zoredidaruv::debugger::dap::session::DirectOutput;
using zoredidaruv::debugger::dap::session::RetainedReport;

// maxMessageBytes 1024 to 16 MiB, each queue 1 to 256, the coordination time
// non-zero and at most 120 s, and maxMessageBytes times both capacities at
// most 64 MiB; else "invalid DAP queue, size or coordination limits".
base::Result<void> check_limits(const DapSessionLimits& limits);

// The `type` is "response", the `command` "disconnect" and `success` true.
bool is_successful_disconnect_response(const DapMessage& message);
// The `type` is "event" and the `event` "stopped".
bool is_stopped_event(const DapMessage& message);
// A step's answer: the successful response to a `next`, `stepIn` or
// `stepOut`, alone or followed by its `continued` event. Its stop normally
// follows within the host's turn.
bool is_step_answer(std::span<const DapMessage> messages);

// The input side of a started session; several holders may share it.
class DapSessionInput {
public:
    virtual ~DapSessionInput() = default;
    // Hands a message to the session at once (a Stop goes ahead of anything
    // queued): accepted, or why not.
    virtual base::Result<void> enqueue_input(DapMessage message) = 0;
    enum class Offer { Accepted, StopChanged };
    // Offers a message to the session's bounded input queue, waiting for room
    // at most the session's coordination time; the stop flag turning true
    // ends the wait first.
    virtual base::async::Awaitable<base::Result<Offer>> run_input_task(DapMessage message,
                                                                       base::async::WatchReceiver<bool> stop) = 0;
    // The same without waiting: accepted when the queue had room now,
    // nothing when it has none (the message is left as it was, for
    // run_input_task), or why it was refused. Without it every message waits
    // for run_input_task.
    virtual std::optional<base::Result<void>> try_input(DapMessage&) { return std::nullopt; }
};

// The output side of a started session; exactly one holder. Releasing it
// tells the session that its output transport closed.
class DapSessionOutput {
public:
    virtual ~DapSessionOutput() = default;
    struct End {};
    using Next = std::variant<DapMessage, End, base::BoxedError>;
    // The next outgoing message, the end of the output (the session ended
    // cleanly), or its failure.
    virtual base::async::Awaitable<Next> next_message() = 0;
    // Offers the session a writer it may use itself while nothing of its
    // output is queued or in the pipe's hand (asking for the next message
    // says the one before is written). Without it every message waits for
    // next_message.
    virtual void set_direct_output(std::shared_ptr<DirectOutput>) {}
};

// The session's cleanup id and a subscription to its cleanup-report slot:
// empty until the session publishes its report; the slot's sender gone
// means no report will come.
struct CleanupSubscription {
    std::shared_ptr<const std::string> cleanup_id;
    base::async::WatchReceiver<std::optional<RetainedReport>> report;
};

class DapSessionControl {
public:
    virtual ~DapSessionControl() = default;
    virtual CleanupSubscription cleanup_subscription() = 0;
    // The host is going away ("hostShutdown"): the session stops and
    // publishes its cleanup report.
    virtual void notify_host_shutdown() = 0;
};

struct StartedDapSession {
    std::shared_ptr<DapSessionControl> control;
    std::shared_ptr<DapSessionInput> input;
    std::unique_ptr<DapSessionOutput> output;
};

}  // namespace voduzo::dap
