/*
 * Applies one decoded native event to the runtime state and returns the client messages it causes,
 * which may be none. The entry point at the end dispatches on the event's type: source
 * inventories, source pages and completions are handled here, and the rest goes to the stop-event
 * handler. A source read is a loop through the outbox: each page either queues the request for the
 * next one or completes the read that was pending. An error is returned to the caller, and on
 * several paths the channel is flagged first.
 */
#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/native/sources/caller.hpp"
#include "zoredidaruv/src/debugger/dap/native/sources/pages.hpp"
#include "zoredidaruv/src/debugger/dap/native/startup_ready.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"

namespace zoredidaruv::debugger::dap::native::runtime {

namespace json = boost::json;

namespace {

// Does nothing without a channel state, unlike external_target, which dereferences it and so needs
// it set.
void flag_channel(NativeRuntimeState& state) {
    if (state.channel_state) server::channel::set_channel_flag(*state.channel_state);
}

bool external_target(const NativeRuntimeState& state) {
    return server::channel::read_channel_status(*state.channel_state).external_target;
}

// Tries three uses of the inventory in order: announcing the caller's sources while a step waits
// for its context, accepting a consistent repeat within the deadline, and otherwise registering
// the rows.
Result<Messages> apply_inventory(NativeRuntimeState& state, const protocol::ProgramViewsEvent& event) {
    if (external_target(state) && state.native.phase == RuntimePhase::AwaitContext && state.step_caller_target) {
        const auto& target = *state.step_caller_target;
        auto announced = sources::caller::announce_caller_sources(
            state.sources, event.rows, {target.library, target.program, target.kind});
        if (!announced) return std::unexpected(std::move(announced).error());
        return std::move(*announced);
    }
    // An inventory that arrives exactly at the deadline still counts. One that is later or
    // inconsistent is not dropped but registered below.
    if (state.inventory_deadline && state.clock->now() <= *state.inventory_deadline &&
        sources::inventory_consistent(state.sources, event.rows)) {
        state.inventory_deadline.reset();
        return Messages{};
    }
    if (auto registered = sources::register_source_inventory(state.sources, event.rows); !registered)
        return std::unexpected(registered.error());
    // The start-up answer can be owed until sources are registered, so this comes after the
    // registration.
    if (state.owed_startup_answer) return answer_startup_ready(state);
    return Messages{};
}

// The next page of the read goes to the write queue.
Result<Messages> request_next_page(NativeRuntimeState& state) {
    auto page = sources::pages::build_page_request(state.sources);
    if (!page) return std::unexpected(std::move(page).error());
    state.outbox.push_back({505, server::channel::CommandKind::Inspection, std::move(*page)});
    return Messages{};
}

// Offers the page to its possible readers in a fixed order: mounted breakpoints, then the OPM
// preview, then the client's source request. The first that has a claim on it ends the search, so
// a pending source request gets no page while a preview is pending.
Result<Messages> apply_source_page(NativeRuntimeState& state, const protocol::SourceEvent& event) {
    auto mounted = breakpoints::mounted::apply_mounted_source_page(state, event);
    if (!mounted) {
        flag_channel(state);
        return std::unexpected(std::move(mounted).error());
    }
    // True means the breakpoint work consumed the page; false leaves it to the readers below.
    if (*mounted) return Messages{};
    if (state.opm_preview_pending) {
        auto applied = sources::pages::apply_source_receipt(state.sources, event, state.message_limit);
        if (!applied) {
            flag_channel(state);
            return std::unexpected(std::move(applied).error());
        }
        // The preview stays pending across pages, so the next receipt comes back to this branch.
        if (std::holds_alternative<sources::pages::ContinueRead>(*applied)) return request_next_page(state);
        const auto& complete = std::get<sources::pages::CompleteRead>(*applied);
        if (complete.reference != *state.opm_preview_pending)
            return std::unexpected(protocol_error("OPM preview received foreign source binding"));
        state.opm_preview_pending.reset();
        state.source_page_receipt_deadline.reset();
        return answer_startup_ready(state);
    }
    if (state.pending_source_request) {
        // Copied out because the pending request is reset before its response is built.
        const auto seq = static_cast<std::int32_t>(*state.pending_source_request);
        auto applied = sources::pages::apply_source_receipt(state.sources, event, state.message_limit);
        if (!applied) {
            // A Data error fails just this request: the client gets an error response and the
            // runtime goes on. Any other category flags the channel and is returned as an error.
            if (applied.error().category() != zezuz::ErrorCategory::Data) {
                flag_channel(state);
                return std::unexpected(std::move(applied).error());
            }
            state.pending_source_request.reset();
            state.source_page_receipt_deadline.reset();
            session::ErrorDetails details;
            details.id = 1003;
            details.diagnostics = sources::pages::source_read_diagnostics(applied.error());
            Messages messages;
            messages.push_back(session::error_response(seq, "source", "Native compiled source read failed",
                                                       zezuz::ErrorCategory::Data, details));
            return messages;
        }
        if (std::holds_alternative<sources::pages::ContinueRead>(*applied)) return request_next_page(state);
        auto& complete = std::get<sources::pages::CompleteRead>(*applied);
        state.pending_source_request.reset();
        state.source_page_receipt_deadline.reset();
        // Two layers: the outer result may be an error, the inner value is empty when there is no
        // warning to send. A warning goes out ahead of the response.
        auto notice = sources::held_source_warning(state.sources, complete.reference);
        if (!notice) return std::unexpected(std::move(notice).error());
        auto response = source_response(state, seq, std::move(complete.body));
        if (!response) return std::unexpected(std::move(response).error());
        Messages messages;
        if (*notice) messages.push_back(std::move(**notice));
        messages.push_back(std::move(*response));
        return messages;
    }
    return std::unexpected(protocol_error("native source reply has no pending DAP request"));
}

// An external target that completes without the flag goes back to Running; every other completion
// ends the session with the exited and terminated events.
Result<Messages> apply_completion(NativeRuntimeState& state, const protocol::CompletedEvent& event) {
    if (external_target(state) && !event.flag) {
        // A program of an existing job returned; the job runs on. A value
        // read of its stop cannot be answered any more; breakpoint work
        // and source reads are the program's, not the stop's, and go on.
        state.cleanup_report->record_invocation_end(false);
        // Checked before the stop state is cleared, so an unresolved read is reported as an error
        // and not silently dropped.
        if (has_open_stop_reads(state))
            return std::unexpected(protocol_error("external program returned during an unresolved native inspection"));
        clear_stop_state(state);
        state.native.phase = RuntimePhase::Running;
        state.stopped_thread.reset();
        return Messages{};
    }
    // Or-ing keeps a bit set earlier even when this event's flag is false.
    state.failure_flags |= event.flag ? 1 : 0;
    state.target_ended |= event.flag ? 1 : 0;
    state.program_completed = true;
    state.cleanup_report->record_invocation_end(event.flag);
    clear_stop_state(state);
    state.native.phase = RuntimePhase::Completed;
    Messages messages;
    messages.push_back(json::object{{"type", "event"}, {"event", "exited"}, {"body", json::object{{"exitCode", 0}}}});
    messages.push_back(json::object{{"type", "event"}, {"event", "terminated"}});
    return messages;
}

}  // namespace

// Takes the event by value: the three kinds handled here are read through pointers into it, and
// only then is it moved to the stop-event handler.
Result<Messages> apply_native_reply(NativeRuntimeState& state, protocol::NativeEvent event) {
    if (std::holds_alternative<protocol::EndedEvent>(event)) {
        // Authority is marked lost before the error is returned, so the channel state already
        // shows it when the caller sees the failure.
        server::channel::mark_authority_lost(*state.channel_state);
        return std::unexpected(protocol_error("native debug association ended; stale owned control is revoked"));
    }
    if (const auto* views = std::get_if<protocol::ProgramViewsEvent>(&event)) return apply_inventory(state, *views);
    if (const auto* page = std::get_if<protocol::SourceEvent>(&event)) return apply_source_page(state, *page);
    if (const auto* completed = std::get_if<protocol::CompletedEvent>(&event)) return apply_completion(state, *completed);
    auto applied = apply_stop_event(state, std::move(event));
    if (!applied) return std::unexpected(std::move(applied).error());
    // Success with an empty value means the stop handler did not recognise the event in the
    // current phase, which differs from an empty message list, a handled event with nothing to
    // send.
    if (!*applied) {
        flag_channel(state);
        return std::unexpected(protocol_error("unexpected native event in compiled-source engine phase"));
    }
    return std::move(**applied);
}

}  // namespace zoredidaruv::debugger::dap::native::runtime
