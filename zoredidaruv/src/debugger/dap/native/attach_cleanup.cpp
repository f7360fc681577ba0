#include "zoredidaruv/src/debugger/dap/native/attach_cleanup.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"

namespace zoredidaruv::debugger::dap::native::attach_cleanup {

using runtime::RuntimePhase;

Result<AttachBreakpointPlan> collect_attach_breakpoints(const runtime::NativeRuntimeState& state) {
    const auto unverified = [] { return std::unexpected(unknown_error(kRetainedRecovery)); };
    const auto& native = state.native;
    if (native.phase != RuntimePhase::Configuring || !native.halt_verified || native.breakpoint_receipt ||
        !native.blocked_breakpoints.empty())
        return unverified();
    AttachBreakpointPlan plan;
    for (const auto& [reference, lines] : native.breakpoints) {
        const auto* source = sources::find_source(state.sources, reference);
        if (!source) return unverified();
        for (const auto& [line, breakpoint] : lines) {
            if (line < 1 || line > source->view.line_count) return unverified();
            plan.breakpoints.emplace(std::pair{source->view.view_id, line}, breakpoint.condition);
        }
    }
    if (const auto& stop = native.initial_stop) {
        const auto* source = sources::find_source(state.sources, stop->source_reference);
        if (!source || source->view != stop->view || (stop->stop_kind != 1 && stop->stop_kind != 2))
            return unverified();
        plan.initial_stop = InitialStop{source->view, stop->text, stop->numbers, stop->stop_kind, stop->flag};
    }
    return plan;
}

RetainedRuntime take_runtime_for_cleanup(runtime::NativeRuntimeState& state) {
    RetainedRuntime retained;
    retained.native = std::exchange(state.native, runtime::NativeRuntimePart{});
    auto& taken = retained.native;
    taken.configuration_release.reset();
    taken.initial_stop.reset();
    taken.breakpoints.clear();
    taken.blocked_breakpoints.clear();
    // The inspections in flight end with the session; their late receipts
    // are the cleanup's to drop.
    retained.late_receipts = runtime::receipts_in_flight(state);
    state.pending_evaluation.reset();
    state.identifier_queue.reset();
    state.evaluated_inspection.read.reset();
    state.locals_selection.pending_inspection.reset();
    state.locals_selection.locals_queue.clear();
    state.locals_selection.cl_batch.reset();
    state.breakpoint_write.reset();

    if (state.main_view) retained.main_view_id = state.main_view->view_id;
    if (const auto& read = state.sources.pending_read; read && read->page_sent)
        retained.sent_page = SentPage{read->view, read->first, read->last};
    retained.stop_position = state.stop_position;
    retained.stop_line = state.stop_line;
    retained.thread = state.stopped_thread;
    if (state.owed_startup_answer) retained.mode = std::uint64_t{taken.halt_marker} + 1;
    else retained.mode = state.saved_startup_receipt_deadline ? 1 : 0;
    const auto phase = taken.phase;
    retained.not_stopped = phase == RuntimePhase::Configuring || phase == RuntimePhase::AwaitEntry ||
                           phase == RuntimePhase::AwaitContext || phase == RuntimePhase::Running;
    retained.stack_pending = phase == RuntimePhase::AwaitStack;
    // The threads request leaves with the stack request.
    retained.threads_pending = phase == RuntimePhase::AwaitStack || phase == RuntimePhase::AwaitThreads;
    retained.answer_owed_without_sources = state.owed_startup_answer && state.sources.sources.empty();
    return retained;
}

}  // namespace zoredidaruv::debugger::dap::native::attach_cleanup
