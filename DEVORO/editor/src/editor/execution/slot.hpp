#pragma once
// The execution slot of an editor session: where the statements of a running
// run meet the requests admitted beside it (cancel, parameters) and the
// shutdown paths. It says which run holds the session, which statement runs,
// whether a cancel or a stop was asked for and whether the run waits for
// parameter values, and it announces every statement's start to the editor.
//
// Two locks: the execution lock (run state) and the notifier lock (the event
// sink). No operation holds both, none waits, sends or answers while holding
// one, and waiters are woken only after the execution lock is released.

#include "DEVORO/editor/src/editor/records.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/notify.hpp"
#include "base/async/oneshot.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devoro::editor::execution {

using OutputSender = base::async::Sender<boost::json::value>;
using InputsResponder = base::async::OneshotSender<std::vector<Input>>;

// A statement's pending request for parameter values. Dropping it drops the
// responder, which ends the statement's wait without inputs.
struct ParameterChallenge {
    std::string challengeId;
    base::async::TimePoint deadline;
    std::uint64_t index = 0;
    InputsResponder responder;
};

// Where run events are addressed.
struct EventRoute {
    std::string zizirUr;
    std::string instanceId;
    std::string ownerId;
};

class ExecutionSlot {
public:
    explicit ExecutionSlot(base::async::Clock& clock) : clock_(clock) {}

    base::async::Clock& clock() const { return clock_; }
    // Register before checking a flag, then wait: cancel, stop and reset wake it.
    base::async::NotifyWaiter register_waiter() { return waiters_.register_waiter(); }

    // The run state (behind the execution lock) and the event sink (behind
    // the notifier lock); reached only through the operations below.
    struct RunState {
        std::optional<std::string> runId;
        std::optional<ParameterChallenge> challenge;
        std::optional<boost::json::value> stamp;
        std::uint64_t index = 0;
        std::int32_t runSeq = 0;
        std::int32_t version = 0;
        bool cancelRequested = false;
        bool stopped = false;
    };
    struct EventSink {
        OutputSender sender;
        boost::json::object event_template;
    };

private:
    friend struct SlotAccess;

    base::async::Clock& clock_;
    base::async::Notify waiters_;
    std::mutex execution_lock_;
    RunState run_;
    std::mutex notifier_lock_;
    std::optional<EventSink> sink_;
};

void attach_notifier(ExecutionSlot& slot, OutputSender sender, const EventRoute& route);
void detach_and_stop(ExecutionSlot& slot);

// False (nothing changed) when a run already holds the slot.
bool claim_for_run(ExecutionSlot& slot, std::string runId, std::int32_t runSeq);
// Records the executing statement and queues its "statementStarted" event
// without waiting; true when the event was queued.
bool begin_execution(ExecutionSlot& slot, boost::json::value stamp, std::uint64_t index, boost::json::value range,
                     std::int32_t version);

bool stop_requested(ExecutionSlot& slot);
bool stopped(ExecutionSlot& slot);
bool cancel_requested(ExecutionSlot& slot);

// {ok, runId, cancelRequested} or {ok: false, code: "notRunning"}.
boost::json::object cancel_run(ExecutionSlot& slot, std::string_view runId, std::int32_t runSeq);
// {ok, accepted, runId, runSeq, index, challengeId} or {ok: false, code: "notAwaitingParameters"}.
boost::json::object accept_parameters(ExecutionSlot& slot, std::string_view runId, std::int32_t runSeq,
                                      std::string_view challengeId, std::uint64_t index, std::vector<Input> inputs);

// Offers one "queryActive" event for the executing statement without
// waiting: the run state is copied under the execution lock, then the event
// is built and queued under the notifier lock. False when no run holds the
// slot, no sink is attached or the queue is full or closed.
bool offer_query_active(ExecutionSlot& slot, std::string_view phase);

// A copy of the event sink (sender and event template), taken under the
// notifier lock; none when no sink is attached.
std::optional<ExecutionSlot::EventSink> event_base(ExecutionSlot& slot);

void request_stop(ExecutionSlot& slot);
void reset_slot(ExecutionSlot& slot);

// What a statement that installed a challenge reads for its event.
struct InstalledChallenge {
    std::string runId;
    boost::json::value stamp;
    std::int32_t runSeq = 0;
    std::int32_t version = 0;
    std::uint64_t index = 0;
};

// Held by a statement while it waits for one challenge; dropping it removes
// that challenge (and no newer one) from the slot.
class ParameterWaitGuard {
public:
    ParameterWaitGuard(std::shared_ptr<ExecutionSlot> slot, std::string challengeId)
        : slot_(std::move(slot)), challengeId_(std::move(challengeId)) {}
    ParameterWaitGuard(ParameterWaitGuard&&) = default;
    ParameterWaitGuard& operator=(ParameterWaitGuard&&) = delete;
    ~ParameterWaitGuard();

private:
    friend void release_parameter_wait(ParameterWaitGuard& guard);
    std::shared_ptr<ExecutionSlot> slot_;
    std::string challengeId_;
};
void release_parameter_wait(ParameterWaitGuard& guard);
// Takes the pending challenge out of the slot and drops it (its responder
// with it) when its id equals `challengeId` byte for byte; a challenge with
// another id is left alone. Wakes nobody.
void release_execution_slot(ExecutionSlot& slot, std::string_view challengeId);

// Stores the challenge when no cancel or stop was asked for, the run's version
// is 4 or 5, none is pending, a run holds the slot and the executing stamp's
// requestId is that run's; the challenge takes the slot's statement index.
// Otherwise nothing is stored (the responder is dropped).
std::optional<InstalledChallenge> install_challenge(ExecutionSlot& slot, std::string challengeId,
                                                    base::async::TimePoint deadline, InputsResponder responder);

}  // namespace devoro::editor::execution
