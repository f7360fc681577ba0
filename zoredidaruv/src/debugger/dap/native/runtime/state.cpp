#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

namespace zoredidaruv::debugger::dap::native::runtime {

namespace {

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
    return "Configuring";
}

std::optional<TimePoint> earliest_pending_deadline(const NativeRuntimeState& state) {
    const auto& native = state.native;
    std::optional<TimePoint> earliest;
    keep_slot(earliest, native.configuration_release);
    for (const auto& receipt : native.read_receipts) keep_slot(earliest, receipt);
    keep_slot(earliest, native.cl_locals_inspection);
    keep_slot(earliest, native.initial_stop);
    for (const auto& operation : native.further_operations) keep_slot(earliest, operation);
    return earliest;
}

std::optional<TimePoint> earliest_receipt_deadline(const NativeRuntimeState& state) {
    auto earliest = earliest_pending_deadline(state);
    keep_earliest(earliest, state.source_page_receipt_deadline);
    keep_earliest(earliest, state.startup_receipt_deadline);
    return earliest;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime
