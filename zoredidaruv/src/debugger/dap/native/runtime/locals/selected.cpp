/*
 * Takes `variables` requests for a stopped frame's Locals from admission to an answer or a native
 * read, and tracks which frame is selected. admit_locals_request serves a request at once when
 * nothing is queued or in the way; otherwise it queues it, and handle_locals_request drains the
 * queue from the front. Both select the frame with resolve_frame_source, then call inspect_locals,
 * which renders from the kept capture or starts a read. A started read returns no messages: the
 * receipt code in render.cpp answers it from the record in pending_inspection. The shared state is
 * state.locals_selection, which can change while a coroutine here is suspended.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/selected.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/bounded.hpp"
#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/cl.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/render.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/try.hpp"

#include "base/bytes.hpp"

namespace zoredidaruv::debugger::dap::native::runtime::locals::selected {

namespace json = boost::json;
using base::async::Awaitable;
using zezuz::ErrorCategory;
using Messages = std::vector<json::object>;

namespace {

constexpr std::uint32_t kLocalsRequest = 511;
constexpr std::uint32_t kWindowRequest = 516;

// A scope reference names its own frame, selected or not. A container reference carries no frame,
// so it counts for the selected one and has no owner while nothing is selected.
std::optional<std::int32_t> owner_frame(const LocalsSelection& selection, std::int32_t reference) {
    if (const auto found = selection.scope_references.find(reference); found != selection.scope_references.end())
        return found->second;
    if ((selection.locals_handles.contains(reference) || selection.awaiting_place.contains(reference)) &&
        selection.selection)
        return *selection.selection;
    return std::nullopt;
}

// Tested at admission, before the queue: a request that meets one of these is refused with a
// conflict, not queued.
bool receipts_pending(const NativeRuntimeState& state) {
    return state.pending_control || inspection_receipts_draining(state);
}

// Gives each queued request its one answer and empties the queue, so none of them can be served
// after the program moves on.
Messages control_pending_answers(NativeRuntimeState& state) {
    Messages messages;
    for (const auto& queued : state.locals_selection.locals_queue)
        messages.push_back(locals_unavailable_response(queued.request_seq, "variables",
                                                       LocalsUnavailableReason::ControlPending));
    state.locals_selection.locals_queue.clear();
    return messages;
}

// The answers a failed inspection of a queued request gets.
std::optional<json::object> inspection_failure_answer(NativeRuntimeState& state, std::int32_t request_seq,
                                                      std::int32_t reference, const ZezuzError& error) {
    // These four categories fail just the one request. Another category yields no answer, and
    // handle_locals_request then ends the drain and hands the error to its caller.
    const auto category = error.category();
    if (category != ErrorCategory::Conflict && category != ErrorCategory::InvalidInput &&
        category != ErrorCategory::Unsupported && category != ErrorCategory::Data)
        return std::nullopt;
    // Has to come before the general answer, which would report the same Unsupported category
    // without naming the missing CL metadata.
    if (category == ErrorCategory::Unsupported && cl::selected_frame_lacks_cl_metadata(state))
        return locals_unavailable_response(request_seq, "variables", LocalsUnavailableReason::CallerClMetadata);
    // native_failure_response works from a request object, but the queue keeps only the number and
    // the reference, so a minimal request is rebuilt from them.
    const json::object synthetic{{"seq", request_seq},
                                 {"type", "request"},
                                 {"command", "variables"},
                                 {"arguments", json::object{{"variablesReference", reference}}}};
    return native_failure_response(state, synthetic, category);
}

// View name, frame number, then a zero. admit_locals_receipt accepts a receipt only if it brings
// back the same three, with the frame number cast to unsigned in the same way, so a change here
// needs one there.
Result<base::SecureBuffer> locals_payload(const InspectionFrame& frame) {
    base::SecureBuffer payload;
    if (auto r = encode_request_string(payload, frame.view_identifier); !r) return std::unexpected(r.error());
    base::append_u32(payload, static_cast<std::uint32_t>(frame.frame_number));
    base::append_u32(payload, 0);
    return payload;
}

// A drained request keeps the deadline it was queued with, so time spent waiting is not given back
// to it: with a 10 second limit and 4 seconds in the queue, 6 remain for the read. A request
// served directly has no stored deadline and gets a new one.
TimePoint inspection_deadline(const NativeRuntimeState& state) {
    return state.locals_selection.locals_deadline.value_or(deadline_from_now(state));
}

// The one native Locals read (the frame's tree or an array page), answered by its receipt.
Awaitable<Result<Messages>> start_locals_read(NativeRuntimeState& state, std::int32_t request_seq,
                                              const VariablesArguments& window, const InspectionFrame& frame,
                                              std::optional<ArrayWindowRecord> record, std::uint32_t kind,
                                              base::SecureBuffer payload,
                                              std::optional<std::pair<std::int32_t, RootPath>> reread_container = {},
                                              std::optional<std::int32_t> placing_reference = {}) {
    // Recorded before the send, because a receipt that finds no pending inspection is rejected as
    // unsolicited. From here on locals_request_must_wait holds back other requests until the
    // record is taken.
    state.locals_selection.pending_inspection =
        PendingLocalsInspection{window,      frame.view_identifier, std::move(record), inspection_deadline(state),
                                request_seq, frame.frame_key,       frame.frame_number, false, false,
                                std::move(reread_container), placing_reference};
    auto sending = send_inspection(state, kind, std::move(payload));
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(sent.error());
    // Empty means sent, not answered: the response is built when the receipt arrives.
    co_return Messages{};
}

// `frame`: the selected frame, as the caller resolved it.
Awaitable<Result<Messages>> read_array_window(NativeRuntimeState& state, std::int32_t request_seq,
                                              std::int32_t reference, const VariablesArguments& window,
                                              const LocalsHandle& handle, LocalsNode node,
                                              std::pair<std::int32_t, std::int32_t> page,
                                              const InspectionFrame& frame) {
    auto& selection = state.locals_selection;
    // The conflict is raised before anything is recorded or sent, so the selection is left as it
    // was.
    if (state.pending_evaluation || state.evaluated_inspection.read || state.identifier_queue)
        co_return std::unexpected(conflict_error("native array inspection cannot overlap another value read"));
    // The array node is weighed together with the capture already held. Each sum may equal its
    // limit; one node or byte more is refused, with a normal error response rather than a failed
    // call.
    const auto measure = measure_tree(node);
    if (measure.text_bytes + selection.totals.text_bytes > kMaxWindowTextBytes ||
        measure.nodes + selection.totals.nodes > kMaxWindowNodes)
        co_return Messages{budgeted_variables_response(request_seq)};
    // The payload is encoded from the record's request, so that has to happen before the record is
    // moved into start_locals_read.
    ArrayWindowRecord record{{std::move(node), page.first, page.second, 1}, handle, reference};
    DEBUGGER_CO_TRY(payload, encode_window_request(record.request));
    auto reading = start_locals_read(state, request_seq, window, frame, std::move(record), kWindowRequest,
                                     std::move(*payload));
    co_return co_await std::move(reading);
}

// A reference of Locals captured before a change at this stop whose node
// lies under a page of an array, asked for over the Locals captured since:
// given its handle where that page is kept (nothing to answer yet, the
// request then served as any), or that page read first (the request served
// again on its receipt); refused when its variable is not there.
Awaitable<Result<std::optional<Messages>>> place_awaiting(NativeRuntimeState& state, std::int32_t request_seq,
                                                          std::int32_t reference, const VariablesArguments& window,
                                                          const InspectionFrame& frame) {
    auto& selection = state.locals_selection;
    // Three outcomes follow: a handle (return none, and the caller goes on), a page to read
    // (return that read's messages), or neither, which is a stale reference. The reference leaves
    // awaiting_place in the first and last, but stays there during a page read, so that the
    // repeated request comes back here and finds its handle.
    const auto aside = handle_set_aside(selection, reference);
    auto placement = aside ? place_in_capture(selection, *aside->first, aside->second) : Placement{};
    if (auto* handle = std::get_if<LocalsHandle>(&placement)) {
        selection.locals_handles.insert_or_assign(reference, std::move(*handle));
        selection.awaiting_place.erase(reference);
        co_return std::nullopt;
    }
    const auto* page = std::get_if<PageToRead>(&placement);
    if (!page) {
        selection.awaiting_place.erase(reference);
        co_return std::unexpected(invalid_input_error("stale Locals reference"));
    }
    DEBUGGER_CO_TRY(lazy, lazy_node_of(selection, page->array));
    if (!*lazy) {
        selection.awaiting_place.erase(reference);
        co_return std::unexpected(invalid_input_error("stale Locals reference"));
    }
    // Checked only now because a placement inside pages already kept needs no native read and
    // still works after such an expiry.
    if (state.dead_inspections & static_cast<std::uint8_t>(InspectionKind::Locals))
        co_return std::unexpected(conflict_error("native Locals inspection expired at this stop"));
    // read_array_window takes the handle by reference and may suspend, so it is given a local that
    // lives in this coroutine until the await is over.
    const auto array = page->array;
    const std::pair bounds{page->first, page->last};
    auto reading = read_array_window(state, request_seq, reference, window, array, std::move(**lazy), bounds, frame);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read).error());
    co_return std::move(*read);
}

}  // namespace

// Turns a frame key into what a read needs, and fails as invalid input if the frame is
// unavailable, is not among the current frames, or its view has no known source. The source is
// required because the compiler comes from it.
Result<InspectionFrame> resolve_inspection_frame(const NativeRuntimeState& state, std::int32_t frame_key) {
    if (frame_unavailable_reason(state, frame_key))
        return std::unexpected(invalid_input_error("stale, ambiguous or unsupported inspection frame"));
    const NativeFrame* frame = nullptr;
    for (const auto& candidate : state.frames)
        if (candidate.id == frame_key) frame = &candidate;
    if (!frame) return std::unexpected(invalid_input_error("stale, ambiguous or unsupported inspection frame"));
    const auto source = sources::find_view_by_name(state.sources, frame->view_name);
    if (!source) return std::unexpected(invalid_input_error("inspection frame source is unavailable"));
    // The values are positional, so their order has to follow the fields of InspectionFrame.
    return InspectionFrame{frame->view_name,    frame->library, frame->program, frame->program_kind,
                           source->second->compiler, frame->line, frame->id, frame->module};
}

// Resolves the selected key anew at each call instead of keeping the result, so a frame that has
// since become unavailable is refused.
Result<InspectionFrame> selected_inspection_frame(const NativeRuntimeState& state) {
    const auto& selection = state.locals_selection;
    if (!selection.selection) return std::unexpected(invalid_input_error("no Locals inspection frame is selected"));
    return resolve_inspection_frame(state, *selection.selection);
}

// Makes a frame the selected one. The frame is resolved before anything changes, so a refused key
// leaves the current selection and its tree in place. Choosing the selected frame again is a no-op
// that keeps the capture: with frame 5 selected, a request for 5 reuses the tree, while one for 7
// resets it.
Result<void> resolve_frame_source(NativeRuntimeState& state, std::int32_t frame_key, std::int32_t reference) {
    if (auto resolved = resolve_inspection_frame(state, frame_key); !resolved) return std::unexpected(resolved.error());
    auto& selection = state.locals_selection;
    if (selection.selection == frame_key) return {};
    // The reset precedes the new key because owner_frame credits container handles to whichever
    // frame is selected; handles left from the old frame would pass as the new one's. A request
    // that changes the frame carries a scope reference, since containers resolve only to the
    // selected frame, so `reference` can become the scope reference below.
    reset_locals_tree(selection);
    selection.selection = frame_key;
    selection.locals_scope_reference = reference;
    return {};
}

// A read or breakpoint write in flight holds back a request for whatever frame. After that the
// frame decides: the selected one, or the verified stop frame while none is selected, goes ahead
// even with identifier or source work outstanding. With frame 3 selected, a request for 3 passes,
// and one for 4 waits as long as either kind of work remains.
bool locals_request_must_wait(const NativeRuntimeState& state, std::int32_t frame_key) {
    const auto& selection = state.locals_selection;
    if (selection.pending_inspection || state.breakpoint_write || state.evaluated_inspection.read ||
        state.pending_evaluation)
        return true;
    if (selection.selection) {
        if (*selection.selection == frame_key) return false;
    } else if (auto stop = verified_stop_position(state); stop && (*stop)->id == frame_key) {
        return false;
    }
    if (!state.identifier_queue)
        return state.pending_source_request.has_value();
    return true;
}

Awaitable<Result<Messages>> admit_locals_request(NativeRuntimeState& state, std::int32_t request_seq,
                                                 std::int32_t reference, const VariablesArguments& window) {
    auto& selection = state.locals_selection;
    // A container reference of Locals captured before a change at this stop
    // stays valid: its place in the tree names it in the Locals read again.
    // One under a page of an array is placed once that page is read.
    if (!owner_frame(selection, reference) && selection.selection)
        if (auto aside = handle_set_aside(selection, reference)) {
            // A path from the root is usable as a handle at once. A path through an array page
            // depends on that page being read, so the reference is only noted here and
            // place_awaiting settles it later.
            if (auto* path = std::get_if<RootPath>(&aside->second))
                selection.locals_handles.insert_or_assign(reference, std::move(*path));
            else if (std::holds_alternative<WindowPath>(aside->second))
                selection.awaiting_place.insert(reference);
        }
    // Looked up after the block above, which may just have given the reference a handle or a
    // waiting place; either makes it belong to the selected frame.
    const auto frame_key = owner_frame(selection, reference);
    if (!frame_key) co_return std::unexpected(invalid_input_error("stale Locals reference"));
    if (receipts_pending(state))
        co_return std::unexpected(conflict_error("native inspection/control receipts are still pending"));
    // The queue is bounded: with kMaxQueuedRequests already waiting, the newcomer is answered at
    // once and those ahead of it are untouched.
    if (selection.locals_queue.size() >= kMaxQueuedRequests)
        co_return Messages{
            locals_unavailable_response(request_seq, "variables", LocalsUnavailableReason::QueueFull)};
    // Only an empty queue allows direct service, so a new request cannot overtake one that is
    // waiting. A second request for the frame now being read is refused as a conflict, while one
    // for another frame is queued behind that read.
    if (selection.locals_queue.empty()) {
        if (selection.pending_inspection && selection.selection && *selection.selection == *frame_key)
            co_return std::unexpected(conflict_error("native locals inspection is already pending"));
        if (!locals_request_must_wait(state, *frame_key)) {
            if (auto selected = resolve_frame_source(state, *frame_key, reference); !selected)
                co_return std::unexpected(selected.error());
            auto inspecting = inspect_locals(state, request_seq, reference, window);
            co_return co_await std::move(inspecting);
        }
    }
    // The deadline runs from admission. The drain that follows may serve the request in this same
    // call, or return no messages and leave it queued.
    selection.locals_queue.push_back({window, deadline_from_now(state), request_seq, reference, *frame_key});
    auto draining = handle_locals_request(state);
    co_return co_await std::move(draining);
}

// Serves waiting requests in order until one starts a native read or the next has to wait. With A
// and B queued, an A answered from the capture lets B follow in the same call; an A that sends a
// read leaves B for a later call.
Awaitable<Result<Messages>> handle_locals_request(NativeRuntimeState& state) {
    auto& selection = state.locals_selection;
    auto& queue = selection.locals_queue;
    Messages messages;
    if (queue.empty()) co_return messages;
    if (state.native.phase != RuntimePhase::Stopped || state.pending_control ||
        (state.shutdown && is_cancelled(*state.shutdown)))
        co_return control_pending_answers(state);
    const auto now = state.clock->now();
    // Expired requests at the front are answered before the wait test, so a long read in flight
    // does not delay their answer.
    while (!queue.empty() && queue.front().deadline <= now) {
        messages.push_back(
            locals_unavailable_response(queue.front().request_seq, "variables", LocalsUnavailableReason::QueueExpired));
        queue.pop_front();
    }
    if (!queue.empty() && locals_request_must_wait(state, queue.front().frame_key)) co_return messages;
    while (!queue.empty()) {
        // Taken off the queue before the awaits below, so no reference into the queue is held
        // while it can change.
        auto entry = std::move(queue.front());
        queue.pop_front();
        // The clock is read again because serving earlier entries may have used up this one's
        // time.
        if (state.clock->now() >= entry.deadline) {
            messages.push_back(
                locals_unavailable_response(entry.request_seq, "variables", LocalsUnavailableReason::QueueExpired));
            continue;
        }
        // The selection may have moved since this request was queued. A container queued under
        // frame 2 no longer resolves to 2 once frame 3 is selected, and is answered as stale
        // instead of being read in the wrong frame.
        const auto frame_key = owner_frame(selection, entry.variables_reference);
        if (!frame_key || *frame_key != entry.frame_key) {
            messages.push_back(
                locals_unavailable_response(entry.request_seq, "variables", LocalsUnavailableReason::StaleReference));
            continue;
        }
        if (const auto reason = frame_unavailable_reason(state, entry.frame_key)) {
            messages.push_back(locals_unavailable_response(entry.request_seq, "variables", *reason));
            continue;
        }
        if (auto selected = resolve_frame_source(state, entry.frame_key, entry.variables_reference); !selected)
            co_return std::unexpected(selected.error());
        // Read by inspection_deadline when a native read starts, and cleared after the await
        // whether it succeeded or not, so that a later direct request does not inherit it.
        selection.locals_deadline = entry.deadline;
        auto inspecting = inspect_locals(state, entry.request_seq, entry.variables_reference, entry.window);
        auto inspected = co_await until_deadline(*state.clock, entry.deadline, std::move(inspecting),
                                                 connection_error("original Locals write deadline expired"));
        selection.locals_deadline.reset();
        if (inspected) {
            for (auto& message : *inspected) messages.push_back(std::move(message));
        } else if (auto answer = inspection_failure_answer(state, entry.request_seq, entry.variables_reference,
                                                           inspected.error())) {
            messages.push_back(std::move(*answer));
        } else {
            co_return std::unexpected(std::move(inspected).error());
        }
        // pending_inspection is set if the entry just served sent a read, which makes this test
        // stop the drain.
        if (!queue.empty() && locals_request_must_wait(state, queue.front().frame_key)) co_return messages;
    }
    co_return messages;
}

// Needs the frame to be selected already. With a capture held, the request is rendered from it,
// after reading an array page if one is missing; without one, the frame's Locals are read first,
// by a CL batch or a native request.
Awaitable<Result<Messages>> inspect_locals(NativeRuntimeState& state, std::int32_t request_seq, std::int32_t reference,
                                           const VariablesArguments& window) {
    auto& selection = state.locals_selection;
    DEBUGGER_CO_TRY(frame, selected_inspection_frame(state));
    if (selection.pending_inspection || state.breakpoint_write)
        co_return std::unexpected(conflict_error("native locals inspection is already pending"));
    if (selection.roots || selection.indexed_table) {
        // The capture and its pages must come from one place, so a different view or frame number
        // refuses the request. When no identity was recorded, this test is skipped.
        if (selection.array_snapshot_stop &&
            *selection.array_snapshot_stop != SnapshotStop{frame->view_identifier, frame->frame_number})
            co_return std::unexpected(conflict_error("native array snapshot belongs to a different stop"));
        if (selection.awaiting_place.contains(reference)) {
            auto placing = place_awaiting(state, request_seq, reference, window, *frame);
            auto read = co_await std::move(placing);
            if (!read) co_return std::unexpected(std::move(read).error());
            // Messages, even an empty list, mean the request is dealt with or its page is on the
            // way. None means the handle is now stored, and the lookup below finds it.
            if (*read) co_return std::move(**read);
        }
        // A copy: the read below outlives changes to the selection's handles.
        std::optional<LocalsHandle> handle;
        if (const auto* found = handle_of_reference(selection, reference)) handle = *found;
        if (handle) {
            DEBUGGER_CO_TRY(missing, missing_array_page(selection, *handle, window));
            if (*missing) {
                // Blocks only new reads: pages the capture already holds are still rendered after
                // the inspection has expired.
                if (state.dead_inspections & static_cast<std::uint8_t>(InspectionKind::Locals))
                    co_return std::unexpected(conflict_error("native Locals inspection expired at this stop"));
                auto reading = read_array_window(state, request_seq, reference, window, *handle,
                                                 std::move((*missing)->array), (*missing)->page, *frame);
                co_return co_await std::move(reading);
            }
        }
        DEBUGGER_CO_TRY(response, render_variables_response(state, request_seq, reference, window));
        co_return one_message(std::move(*response));
    }
    if (inspection_receipts_draining(state))
        co_return std::unexpected(conflict_error("unverified native read receipts are still draining"));
    if (state.dead_inspections & static_cast<std::uint8_t>(InspectionKind::Locals))
        co_return std::unexpected(conflict_error("native Locals inspection expired at this stop"));
    if (frame->kind == cl::kIleClFrame || frame->kind == cl::kOpmClFrame)
        co_return cl::prepare_cl_frame(state, request_seq, window);
    // A receipt is matched by view and frame, not by request number, so a late one from an expired
    // read of this frame could be taken for the answer to a new read. CL frames have already left
    // by their own route above.
    if (expired_locals_receipt_outstanding(state))
        co_return std::unexpected(conflict_error("unverified native read receipts are still draining"));
    DEBUGGER_CO_TRY(payload, locals_payload(*frame));
    // A container of the Locals captured before a change at this stop is
    // answered from the new capture, at its place in the tree.
    std::optional<std::pair<std::int32_t, RootPath>> container;
    // A scope reference needs no place, as its answer is the whole scope. For a container, the
    // path travels with the read because begin_snapshot clears the handles; capture_locals then
    // stores this one again under the same reference and renders it.
    if (reference != selection.locals_scope_reference && !selection.scope_references.contains(reference))
        if (const auto* handle = handle_of_reference(selection, reference))
            if (const auto* path = std::get_if<RootPath>(handle)) container.emplace(reference, *path);
    // Tells capture_locals to put the request back at the front of the queue with its old
    // deadline; served again over the new capture, it reaches place_awaiting.
    std::optional<std::int32_t> placing;
    if (selection.awaiting_place.contains(reference)) placing = reference;
    auto reading = start_locals_read(state, request_seq, window, *frame, std::nullopt, kLocalsRequest,
                                     std::move(*payload), std::move(container), placing);
    co_return co_await std::move(reading);
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::locals::selected
