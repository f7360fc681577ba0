/*
 * Carries a run through its slot: claim_for_run takes it, begin_execution records each statement,
 * and reset_slot frees it for the next run. A statement needing values leaves a challenge through
 * install_challenge, which accept_parameters answers and a cancel or stop removes. Run state and
 * event sink have separate locks, so functions needing both copy what they need from the first,
 * release it, then take the second. Values displaced from the slot are moved into locals that
 * outlive the lock scope, so their destructors run unlocked.
 */
#include "DEVORO/editor/src/editor/execution/slot.hpp"

namespace devoro::editor::execution {
namespace json = boost::json;

// Gives the free functions below their way into the slot's private members. The accessors take no
// lock themselves: a caller must hold execution_lock before touching run, and notifier_lock before
// touching sink.
struct SlotAccess {
    static std::mutex& execution_lock(ExecutionSlot& s) { return s.execution_lock_; }
    static ExecutionSlot::RunState& run(ExecutionSlot& s) { return s.run_; }
    static std::mutex& notifier_lock(ExecutionSlot& s) { return s.notifier_lock_; }
    static std::optional<ExecutionSlot::EventSink>& sink(ExecutionSlot& s) { return s.sink_; }
    static void wake(ExecutionSlot& s) { s.waiters_.notify_all(); }
};

namespace {

json::object not_awaiting() { return json::object{{"ok", false}, {"code", "notAwaitingParameters"}}; }

}  // namespace

void attach_notifier(ExecutionSlot& slot, OutputSender sender, const EventRoute& route) {
    json::object event_template;
    event_template["version"] = 1;
    event_template["zizirUr"] = route.zizirUr;
    event_template["instanceId"] = route.instanceId;
    event_template["ownerId"] = route.ownerId;
    event_template["type"] = "runEvent";
    // The default event name; begin_execution sends it unchanged, while offer_query_active
    // overwrites it in its own copy.
    event_template["event"] = "statementStarted";
    std::optional<ExecutionSlot::EventSink> old;
    {
        std::lock_guard lock(SlotAccess::notifier_lock(slot));
        old = std::move(SlotAccess::sink(slot));
        SlotAccess::sink(slot) = ExecutionSlot::EventSink{std::move(sender), std::move(event_template)};
    }
}

void detach_and_stop(ExecutionSlot& slot) {
    std::optional<ExecutionSlot::EventSink> old;
    {
        std::lock_guard lock(SlotAccess::notifier_lock(slot));
        old = std::move(SlotAccess::sink(slot));
        // Moving from an optional leaves it engaged, so without this reset later calls would still
        // find a sink, holding a moved-from sender.
        SlotAccess::sink(slot).reset();
    }
    old.reset();
    // Stopping comes after the sink is gone, so a statement woken by the stop can no longer queue
    // events through the slot.
    request_stop(slot);
}

bool claim_for_run(ExecutionSlot& slot, std::string runId, std::int32_t runSeq) {
    std::lock_guard lock(SlotAccess::execution_lock(slot));
    auto& run = SlotAccess::run(slot);
    // Even the same runId is refused while the slot is held; only reset_slot clears the holder.
    if (run.runId) return false;
    run.runId = std::move(runId);
    run.runSeq = runSeq;
    // The stopped flag is left as it is: a stop that came before the claim still holds for the new
    // run.
    run.cancelRequested = false;
    return true;
}

bool begin_execution(ExecutionSlot& slot, json::value stamp, std::uint64_t index, json::value range,
                     std::int32_t version) {
    std::int32_t runSeq = 0;
    {
        std::lock_guard lock(SlotAccess::execution_lock(slot));
        auto& run = SlotAccess::run(slot);
        // Copied, not moved, because the event below needs the stamp too. The statement is
        // recorded before the sink is looked at, so a false return still leaves it as the
        // executing one.
        run.stamp = stamp;
        run.index = index;
        run.version = version;
        runSeq = run.runSeq;
    }
    std::lock_guard lock(SlotAccess::notifier_lock(slot));
    auto& sink = SlotAccess::sink(slot);
    if (!sink) return false;
    json::object event = sink->event_template;
    // The event's runId comes from the stamp, not from the claimed run; it is null when the stamp
    // is no object or has no requestId.
    const json::value* request_id = stamp.is_object() ? stamp.get_object().if_contains("requestId") : nullptr;
    event["runId"] = request_id != nullptr ? *request_id : json::value(nullptr);
    event["runSeq"] = runSeq;
    event["stamp"] = std::move(stamp);
    event["index"] = index;
    event["range"] = std::move(range);
    return sink->sender.try_send(json::value(std::move(event))).has_value();
}

bool stop_requested(ExecutionSlot& slot) {
    std::lock_guard lock(SlotAccess::execution_lock(slot));
    const auto& run = SlotAccess::run(slot);
    return run.cancelRequested || run.stopped;
}

bool stopped(ExecutionSlot& slot) {
    std::lock_guard lock(SlotAccess::execution_lock(slot));
    return SlotAccess::run(slot).stopped;
}

bool cancel_requested(ExecutionSlot& slot) {
    std::lock_guard lock(SlotAccess::execution_lock(slot));
    return SlotAccess::run(slot).cancelRequested;
}

json::object cancel_run(ExecutionSlot& slot, std::string_view runId, std::int32_t runSeq) {
    std::optional<ParameterChallenge> dropped;
    {
        std::lock_guard lock(SlotAccess::execution_lock(slot));
        auto& run = SlotAccess::run(slot);
        // Both parts must match: a late cancel for sequence 3 leaves a run with the same id and
        // sequence 4 untouched.
        if (!run.runId || *run.runId != runId || run.runSeq != runSeq) {
            return json::object{{"ok", false}, {"code", "notRunning"}};
        }
        run.cancelRequested = true;
        dropped = std::move(run.challenge);
        run.challenge.reset();
    }
    dropped.reset();
    // The flag is set before the wake, so a waiter that registered first and then read the flag
    // either sees it or is woken.
    SlotAccess::wake(slot);
    return json::object{{"ok", true}, {"runId", runId}, {"cancelRequested", true}};
}

json::object accept_parameters(ExecutionSlot& slot, std::string_view runId, std::int32_t runSeq,
                               std::string_view challengeId, std::uint64_t index, std::vector<Input> inputs) {
    std::optional<ParameterChallenge> taken;
    bool expired = false;
    {
        std::lock_guard lock(SlotAccess::execution_lock(slot));
        auto& run = SlotAccess::run(slot);
        if (run.cancelRequested || run.stopped || (run.version != 4 && run.version != 5) || !run.runId ||
            *run.runId != runId || run.runSeq != runSeq) {
            return not_awaiting();
        }
        if (!run.challenge || run.challenge->challengeId != challengeId || run.challenge->index != index) {
            return not_awaiting();
        }
        // The challenge is taken before its deadline is checked, so a late answer uses it up as
        // well. An answer arriving exactly at the deadline counts as late.
        taken = std::move(run.challenge);
        run.challenge.reset();
        expired = slot.clock().now() >= taken->deadline;
    }
    if (expired) {
        // The statement's wait ends without inputs.
        taken.reset();
        return not_awaiting();
    }
    // Sending fails when the statement no longer listens; the editor then gets the same refusal as
    // for an unknown challenge.
    if (!taken->responder.send(std::move(inputs))) return not_awaiting();
    // The waiting statement watches the slot's wake-ups.
    SlotAccess::wake(slot);
    return json::object{{"ok", true},      {"accepted", true}, {"runId", runId},
                        {"runSeq", runSeq}, {"index", index},   {"challengeId", challengeId}};
}

bool offer_query_active(ExecutionSlot& slot, std::string_view phase) {
    json::value stamp;
    std::int32_t runSeq = 0;
    std::uint64_t index = 0;
    {
        std::lock_guard lock(SlotAccess::execution_lock(slot));
        const auto& run = SlotAccess::run(slot);
        if (!run.runId) return false;
        // Stays null when the run is claimed but no statement has begun; the event then carries a
        // null stamp and a null runId.
        if (run.stamp) stamp = *run.stamp;
        runSeq = run.runSeq;
        index = run.index;
    }
    std::lock_guard lock(SlotAccess::notifier_lock(slot));
    auto& sink = SlotAccess::sink(slot);
    if (!sink) return false;
    json::object event = sink->event_template;
    const json::value* request_id = stamp.is_object() ? stamp.get_object().if_contains("requestId") : nullptr;
    event["event"] = "queryActive";
    event["phase"] = phase;
    event["runId"] = request_id != nullptr ? *request_id : json::value(nullptr);
    event["runSeq"] = runSeq;
    event["index"] = index;
    event["stamp"] = std::move(stamp);
    return sink->sender.try_send(json::value(std::move(event))).has_value();
}

std::optional<ExecutionSlot::EventSink> event_base(ExecutionSlot& slot) {
    std::lock_guard lock(SlotAccess::notifier_lock(slot));
    // The copy lets a caller send without holding the lock. Its sender outlives detach_and_stop,
    // so the output queue stays open until the copy is dropped too.
    return SlotAccess::sink(slot);
}

void request_stop(ExecutionSlot& slot) {
    std::optional<ParameterChallenge> dropped;
    {
        std::lock_guard lock(SlotAccess::execution_lock(slot));
        auto& run = SlotAccess::run(slot);
        // Unlike a cancel, a stop names no run and applies even to an unclaimed slot. It lasts
        // until reset_slot.
        run.stopped = true;
        dropped = std::move(run.challenge);
        run.challenge.reset();
    }
    dropped.reset();
    SlotAccess::wake(slot);
}

void reset_slot(ExecutionSlot& slot) {
    ExecutionSlot::RunState old;
    {
        std::lock_guard lock(SlotAccess::execution_lock(slot));
        // Swapping in a fresh state clears the claim, both flags, the stamp and the challenge in
        // one step; the event sink stays attached for the next run.
        std::swap(old, SlotAccess::run(slot));
    }
    old = {};
    SlotAccess::wake(slot);
}

std::optional<InstalledChallenge> install_challenge(ExecutionSlot& slot, std::string challengeId,
                                                    base::async::TimePoint deadline, InputsResponder responder) {
    std::lock_guard lock(SlotAccess::execution_lock(slot));
    auto& run = SlotAccess::run(slot);
    if (run.cancelRequested || run.stopped || (run.version != 4 && run.version != 5) || run.challenge || !run.runId) {
        return std::nullopt;
    }
    const json::value* request_id =
        run.stamp && run.stamp->is_object() ? run.stamp->get_object().if_contains("requestId") : nullptr;
    // For run "a", a stamp with requestId "b" is refused. Passing this check also proves that
    // run.stamp is set, which the dereference in the return relies on.
    if (request_id == nullptr || !request_id->is_string() || request_id->get_string() != *run.runId) {
        return std::nullopt;
    }
    // The index comes from the slot, and accept_parameters requires the editor's answer to repeat
    // it.
    run.challenge = ParameterChallenge{std::move(challengeId), deadline, run.index, std::move(responder)};
    return InstalledChallenge{*run.runId, *run.stamp, run.runSeq, run.version, run.index};
}

void release_execution_slot(ExecutionSlot& slot, std::string_view challengeId) {
    std::optional<ParameterChallenge> dropped;
    {
        std::lock_guard lock(SlotAccess::execution_lock(slot));
        auto& run = SlotAccess::run(slot);
        // A guard released late for challenge "c1" finds "c2" here and leaves it pending.
        if (run.challenge && run.challenge->challengeId == challengeId) {
            dropped = std::move(run.challenge);
            run.challenge.reset();
        }
    }
}

void release_parameter_wait(ParameterWaitGuard& guard) {
    // An empty pointer means already released or moved from. So an explicit release followed by
    // the destructor acts once, and a moved-from guard does nothing.
    if (!guard.slot_) return;
    release_execution_slot(*guard.slot_, guard.challengeId_);
    guard.slot_.reset();
}

ParameterWaitGuard::~ParameterWaitGuard() { release_parameter_wait(*this); }

}  // namespace devoro::editor::execution
