/*
 * Names the runtime phases and finds the earliest deadline among the optional pieces of pending
 * work. Each query folds its slots through keep_earliest, so an empty slot has no effect and a
 * result of none means nothing is being timed. Pending, receipt and queue deadlines are separate
 * queries, and the receipt query extends the pending one.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

namespace zoredidaruv::debugger::dap::native::runtime {

namespace {

// An absent candidate changes nothing and the first candidate is always taken. From none, 30 s, 20
// s and 25 s the result is 20 s.
void keep_earliest(std::optional<TimePoint>& earliest, const std::optional<TimePoint>& candidate) {
    if (candidate && (!earliest || *candidate < *earliest)) earliest = candidate;
}

template <class Slot>
void keep_slot(std::optional<TimePoint>& earliest, const std::optional<Slot>& slot) {
    if (slot) keep_earliest(earliest, slot->deadline);
}

}  // namespace

std::string_view phase_name(RuntimePhase phase) {
    switch (phase) {
    case RuntimePhase::Configuring: return "Configuring";
    case RuntimePhase::AwaitEntry: return "AwaitEntry";
    case RuntimePhase::AwaitContext: return "AwaitContext";
    case RuntimePhase::AwaitStack: return "AwaitStack";
    case RuntimePhase::AwaitThreads: return "AwaitThreads";
    case RuntimePhase::Stopped: return "Stopped";
    case RuntimePhase::Running: return "Running";
    case RuntimePhase::Completed: return "Completed";
    }
    // Reached only for a value outside the enumerators.
    return "Configuring";
}

std::optional<TimePoint> earliest_pending_deadline(const NativeRuntimeState& state) {
    const auto& native = state.native;
    std::optional<TimePoint> earliest;
    keep_slot(earliest, native.configuration_release);
    keep_slot(earliest, native.initial_stop);
    if (const auto& inspection = state.locals_selection.pending_inspection) keep_earliest(earliest, inspection->deadline);
    if (state.pending_evaluation) keep_earliest(earliest, evaluation_deadline(*state.pending_evaluation));
    if (const auto& read = state.evaluated_inspection.read) keep_earliest(earliest, read->deadline);
    if (state.breakpoint_write) keep_earliest(earliest, state.breakpoint_write->deadline);
    if (state.retained_breakpoint_stop) keep_earliest(earliest, state.retained_breakpoint_stop->deadline);
    return earliest;
}

std::optional<TimePoint> earliest_receipt_deadline(const NativeRuntimeState& state) {
    // Starts from the pending work, so a slot added there is covered here as well.
    auto earliest = earliest_pending_deadline(state);
    keep_earliest(earliest, state.source_page_receipt_deadline);
    keep_earliest(earliest, state.startup_receipt_deadline);
    return earliest;
}

std::optional<TimePoint> earliest_queue_deadline(const NativeRuntimeState& state) {
    std::optional<TimePoint> earliest;
    // All entries are examined, so the result does not rely on the queue being ordered by
    // deadline.
    for (const auto& queued : state.locals_selection.locals_queue) keep_earliest(earliest, queued.deadline);
    if (state.identifier_queue) keep_earliest(earliest, state.identifier_queue->deadline);
    return earliest;
}

TimePoint evaluation_deadline(const PendingEvaluation& evaluation) {
    // Every alternative of the variant must have a deadline of the same type; a new one without it
    // does not compile.
    return std::visit([](const auto& pending) { return pending.deadline; }, evaluation);
}

}  // namespace zoredidaruv::debugger::dap::native::runtime
