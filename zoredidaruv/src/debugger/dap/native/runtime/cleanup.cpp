/*
 * Ends a session's native side by switching on the stage kept in the state, so that a first run
 * and a resumed run share one path. Requests go through one helper that advances the stage on
 * admission. Two wait loops then draw events from the owner until the one they need arrives. Both
 * loops record the target's end in the state and the cleanup report, and offer other events to the
 * retained runtime, which closes the matching expectation or refuses the event. A target that has
 * to be ended must be seen to end before the debug association is ended.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/cleanup.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/attach_cleanup.hpp"
#include "zoredidaruv/src/debugger/dap/native/owner.hpp"

#include <algorithm>

namespace zoredidaruv::debugger::dap::native::runtime::cleanup {

using base::async::Awaitable;
namespace ch = server::channel;

namespace {

ZezuzError retained_recovery_error() { return unknown_error(attach_cleanup::kRetainedRecovery); }

// The stage stays as it was when the channel refuses the request, so a later run enters the same
// case and sends it. Once admitted, the stage has moved on even if the wait for completion then
// fails.
Awaitable<Result<void>> send_and_await(NativeRuntimeState& state, ch::CommandKind kind, std::uint32_t operation,
                                       std::uint8_t stage) {
    auto completion = ch::send_cleanup_request(*state.channel, kind, operation, base::SecureBuffer());
    if (!completion) co_return std::unexpected(std::move(completion).error());
    // Admitted: a cleanup run again resumes with this stage's wait.
    state.cleanup_stage = stage;
    auto awaiting = ch::await_completion(std::move(*completion));
    co_return co_await std::move(awaiting);
}

Awaitable<Result<protocol::NativeEvent>> next_event(NativeRuntimeState& state) {
    auto waiting = owner::await_controller_end(state);
    co_return co_await std::move(waiting);
}

// Without a retained runtime only information events pass; anything else makes the calling wait
// fail.
bool absorbed(NativeRuntimeState& state, const protocol::NativeEvent& event) {
    // An information event answers nothing and changes nothing.
    if (std::holds_alternative<protocol::InformationEvent>(event)) return true;
    return state.retained_runtime && absorb_retained_event(*state.retained_runtime, event);
}

// An end event with a false flag is still reported but leaves target_ended as it was, so
// termination_wait goes on waiting. Once set, the value is not cleared by a later event, since it
// is only or-ed.
void record_target_end(NativeRuntimeState& state, const protocol::CompletedEvent& completed) {
    state.cleanup_report->record_invocation_end(completed.flag);
    state.target_ended |= completed.flag ? 1 : 0;
    if (completed.flag) state.reclamation_permitted = true;
}

Awaitable<Result<void>> end_debug_wait(NativeRuntimeState& state) {
    for (;;) {
        auto waiting = next_event(state);
        auto event = co_await std::move(waiting);
        if (!event) co_return std::unexpected(std::move(event).error());
        if (const auto* ended = std::get_if<protocol::EndedEvent>(&*event); ended && ended->number == 1) {
            state.cleanup_report->record_end_debug_acknowledged();
            co_return Result<void>{};
        }
        // An external target may end by itself while the acknowledgement is on its way, so its end
        // is recorded and the wait goes on. For a launched target the same event has to be
        // absorbed as owed work or the wait fails.
        if (const auto* completed = std::get_if<protocol::CompletedEvent>(&*event);
            completed && ch::read_channel_status(*state.channel_state).external_target) {
            record_target_end(state, *completed);
            continue;
        }
        // The ended event is tested before absorption, so one with a number other than 1 fails
        // here and cannot be swallowed as a late receipt.
        if (std::holds_alternative<protocol::EndedEvent>(*event) || !absorbed(state, *event))
            co_return std::unexpected(protocol_error("native ENDDBG acknowledgement was not established"));
    }
}

Awaitable<Result<void>> end_debug(NativeRuntimeState& state) {
    auto sending = send_and_await(state, ch::CommandKind::EndDebug, 502, kStageEndDebug);
    if (auto sent = co_await std::move(sending); !sent) co_return sent;
    auto waiting = end_debug_wait(state);
    co_return co_await std::move(waiting);
}

// A resumed run whose target has already ended skips the loop and goes straight on to send 502.
Awaitable<Result<void>> termination_wait(NativeRuntimeState& state) {
    while (!state.target_ended) {
        auto waiting = next_event(state);
        auto event = co_await std::move(waiting);
        if (!event) co_return std::unexpected(std::move(event).error());
        if (const auto* completed = std::get_if<protocol::CompletedEvent>(&*event)) {
            record_target_end(state, *completed);
            continue;
        }
        if (!absorbed(state, *event))
            co_return std::unexpected(protocol_error("native target termination was not established"));
    }
    auto ending = end_debug(state);
    co_return co_await std::move(ending);
}

// This version's sessions place no breakpoints, so the plan of an attach
// lists none; a plan that still lists some cannot be carried out verifiably.
Result<void> breakpoint_cleanup(const NativeRuntimeState& state) {
    // Nothing is sent from here. A missing plan or a missing deadline counts as unverified, not as
    // nothing to do; the stage passes only with a plan still in time, no removal in flight and no
    // breakpoint remaining.
    const auto& plan = state.initial_attach_breakpoints;
    if (!plan || !plan->deadline || state.clock->now() >= *plan->deadline) return std::unexpected(retained_recovery_error());
    if (!plan->removal_in_flight && plan->remaining.empty()) return {};
    return std::unexpected(retained_recovery_error());
}

}  // namespace

Awaitable<Result<void>> run_native_cleanup(NativeRuntimeState& state, TimePoint deadline) {
    const auto expired = [&] { return state.clock->now() >= deadline; };
    if (expired()) co_return std::unexpected(protocol_error("native cleanup deadline already expired"));
    switch (state.cleanup_stage) {
    case kStageBreakpoints: {
        if (auto removed = breakpoint_cleanup(state); !removed) co_return removed;
        if (expired()) co_return std::unexpected(protocol_error("native cleanup deadline already expired"));
        auto releasing = send_and_await(state, ch::CommandKind::HaltRelease, 509, kStageHaltReleased);
        if (auto released = co_await std::move(releasing); !released) co_return released;
        // A run that has just sent the release goes through the same transmission check with which
        // a resumed run starts.
        [[fallthrough]];
    }
    case kStageHaltReleased: {
        // A resumed run may arrive without having seen the release complete, so the channel's own
        // record decides whether 502 may follow.
        if (!ch::halt_release_written(*state.channel_state))
            co_return std::unexpected(protocol_error("initial Attach halt release transmission is uncertain"));
        auto ending = end_debug(state);
        co_return co_await std::move(ending);
    }
    case kStageNone: {
        const auto status = ch::read_channel_status(*state.channel_state);
        // An external target is not ended by the session, and one that has ended needs no 520, so
        // both go directly to 502.
        if (status.external_target || state.target_ended) {
            auto ending = end_debug(state);
            co_return co_await std::move(ending);
        }
        auto terminating = send_and_await(state, ch::CommandKind::TargetEnd, 520, kStageTargetEnding);
        if (auto sent = co_await std::move(terminating); !sent) co_return sent;
        auto waiting = termination_wait(state);
        co_return co_await std::move(waiting);
    }
    case kStageTargetEnding: {
        auto waiting = termination_wait(state);
        co_return co_await std::move(waiting);
    }
    // The end-debug stage lands here: 502 was already admitted, so only its acknowledgement is
    // awaited.
    default: {
        auto waiting = end_debug_wait(state);
        co_return co_await std::move(waiting);
    }
    }
}

// A match closes one expectation, so a repeated event needs another one to be accepted. A stack,
// threads or source event that is expected but does not match is refused at once, without a look
// at the late receipts.
bool absorb_retained_event(RetainedRuntime& retained, const protocol::NativeEvent& event) {
    if (std::holds_alternative<protocol::ContextEvent>(event) && retained.not_stopped) {
        retained.not_stopped = false;
        return true;
    }
    if (const auto* stack = std::get_if<protocol::StackEvent>(&event); stack && retained.stack_pending) {
        const auto& stop = retained.stop_position;
        const auto matching = stop ? std::count_if(stack->rows.begin(), stack->rows.end(), [&](const auto& row) {
            return row.view_name == stop->view_id && row.library == stop->library && row.program == stop->program &&
                   row.module == stop->module && row.program_kind == stop->program_kind &&
                   static_cast<std::int32_t>(row.line) == retained.stop_line;
        }) : 0;
        // Exactly one row has to be the stop position: none means another stack, two would be
        // ambiguous, and without a stop position the count is 0.
        if (matching != 1) return false;
        retained.stack_pending = false;
        return true;
    }
    if (const auto* threads = std::get_if<protocol::ThreadsEvent>(&event); threads && retained.threads_pending) {
        if (threads->rows.size() != 1 || !retained.stop_position) return false;
        const auto& row = threads->rows.front();
        // The identity is compared only when a thread was retained; the view and line checks apply
        // in either case.
        if (retained.thread && retained.thread->identity != row.identity) return false;
        if (row.view_name != retained.stop_position->view_id || static_cast<std::int32_t>(row.line) != retained.stop_line)
            return false;
        retained.threads_pending = false;
        return true;
    }
    if (const auto* page = std::get_if<protocol::SourceEvent>(&event); page && retained.sent_page) {
        const auto& sent = *retained.sent_page;
        if (page->view != sent.view.view_id || static_cast<std::int32_t>(page->range_start) != sent.first ||
            static_cast<std::int32_t>(page->range_end) != sent.last)
            return false;
        retained.sent_page.reset();
        return true;
    }
    if (std::holds_alternative<protocol::ProgramViewsEvent>(event) && retained.answer_owed_without_sources) {
        retained.answer_owed_without_sources = false;
        return true;
    }
    auto& late = retained.late_receipts;
    // The list may hold one kind several times and gives up one entry per event, so two owed
    // entries of a kind absorb two events and a third is refused.
    if (const auto owed = std::find(late.begin(), late.end(), protocol::kind_of(event)); owed != late.end()) {
        late.erase(owed);
        return true;
    }
    return false;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::cleanup
