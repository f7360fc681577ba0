/*
 * Lists the variables of a CL frame by reading them one at a time into a batch kept in the Locals
 * selection beside the pending request. prepare_cl_frame opens both, the names arrive through
 * apply_cl_metadata_receipt, and start_cl_locals sends one read per call. apply_cl_value_receipt
 * only stores the value, so start_cl_locals has to be called again, with pending_evaluation
 * emptied, for the next name. When no name is left the values go to capture_locals;
 * answer_cl_locals ends a failed inspection by dropping request and batch together.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/cl.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/interface/cl_header.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/render.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/selected.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/watch.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"
#include "zoredidaruv/src/debugger/try.hpp"

#include <set>

namespace zoredidaruv::debugger::dap::native::runtime::locals::cl {

namespace json = boost::json;
using zezuz::ErrorCategory;
using Messages = std::vector<json::object>;

namespace {

constexpr std::uint32_t kClMonitorRequest = 514;
constexpr std::string_view kClLocalsUnreadable = "CL variables could not be read at this stop.";

bool cl_frame_kind(std::uint32_t kind) { return kind == kIleClFrame || kind == kOpmClFrame; }

bool cl_name_character(char c, bool first) {
    const bool letter = c >= 'A' && c <= 'Z';
    const bool special = c == '#' || c == '$' || c == '@' || c == '_';
    return letter || special || (!first && c >= '0' && c <= '9');
}

// The names are CL variable names, at most 64 of them, none twice.
bool acceptable_cl_names(const std::vector<std::string>& names) {
    if (names.size() > kMaxMonitors) return false;
    std::set<std::string_view> seen;
    for (const auto& name : names)
        if (!is_cl_variable_name(name) || !seen.insert(name).second) return false;
    return true;
}

using MonitorKey = std::tuple<std::string, std::int32_t, std::string>;

// A monitor is told apart by view, frame number and name, so one name in two frames counts twice.
// apply_cl_value_receipt inserts the same fields in the same order.
MonitorKey monitor_key(const PendingLocalsInspection& read, std::string_view name) {
    return {read.view_identifier, read.frame_number, std::string(name)};
}

// The batch may go on only while its frame is still the selected one.
bool batch_frame_selected(const NativeRuntimeState& state, const PendingLocalsInspection& read) {
    const auto& selection = state.locals_selection;
    return selection.selection && *selection.selection == read.frame_key &&
           selected::resolve_inspection_frame(state, read.frame_key).has_value();
}

}  // namespace

bool is_cl_variable_name(std::string_view name) {
    // The length counts the ampersand: "&" alone fails and "&A" is the shortest name. The digit
    // rule looks at position 1, so "&A1" passes and "&1A" does not.
    if (name.size() < 2 || name.size() > 11 || name.front() != '&') return false;
    for (std::size_t i = 1; i < name.size(); ++i)
        if (!cl_name_character(name[i], i == 1)) return false;
    return true;
}

// False also covers no stop, no frame found and a frame that is not CL, so it does not prove that
// metadata is bound. prepare_cl_frame looks the frame up first for that reason.
bool selected_frame_lacks_cl_metadata(const NativeRuntimeState& state) {
    if (state.native.phase != RuntimePhase::Stopped) return false;
    const auto frame = selected::selected_inspection_frame(state);
    if (!frame || !cl_frame_kind(frame->kind)) return false;
    return frame->library != state.sources.library || frame->program != state.sources.program ||
           frame->program_kind != state.sources.program_kind;
}

Result<Messages> prepare_cl_frame(NativeRuntimeState& state, std::int32_t request_seq,
                                  const VariablesArguments& window) {
    // The frame lookup and the parsing of the source come before the selection is written, so
    // their errors leave an earlier inspection as it was.
    DEBUGGER_TRY(frame, selected::selected_inspection_frame(state));
    if (selected_frame_lacks_cl_metadata(state))
        return std::unexpected(unsupported_error("compiled CL metadata is not bound to this caller program"));
    const bool opm = frame->kind == kOpmClFrame;
    std::vector<std::string> declared;
    if (opm) {
        DEBUGGER_TRY(text, sources::resolve_opm_compiled_source(state.sources, frame->view_identifier));
        DEBUGGER_TRY(names, interface::cl_header::cl_declarations(*text));
        declared = std::move(*names);
    }
    auto& selection = state.locals_selection;
    // A Locals deadline already set is kept, so time spent before this point still counts; a new
    // one is taken only when there is none.
    selection.pending_inspection =
        PendingLocalsInspection{window,
                                frame->view_identifier,
                                std::nullopt,
                                selection.locals_deadline.value_or(deadline_from_now(state)),
                                request_seq,
                                frame->frame_key,
                                frame->frame_number,
                                false,
                                true};
    ClLocalsBatch batch;
    // Left empty for an OPM frame, since apply_cl_metadata_receipt refuses names while a module
    // request is still untaken.
    if (!opm) batch.metadata_request = frame->module;
    selection.cl_batch = std::move(batch);
    if (!opm) return Messages{};
    // Names found above pass the same checks as names read later. A non-empty result is the
    // failure answer and must be returned here: the batch is gone by then, and start_cl_locals
    // would give an empty list in its place.
    DEBUGGER_TRY(answered, apply_cl_metadata_receipt(state, std::move(declared)));
    if (!answered->empty()) return std::move(*answered);
    return start_cl_locals(state);
}

std::optional<std::string> take_metadata_request(NativeRuntimeState& state) {
    auto& batch = state.locals_selection.cl_batch;
    if (!batch || !batch->metadata_request || !state.locals_selection.pending_inspection) return std::nullopt;
    auto module = std::move(*batch->metadata_request);
    // A moved-from optional still holds a value, hence the reset. It also marks the request as
    // taken, which lets the names in and makes a second call return none.
    batch->metadata_request.reset();
    return module;
}

Result<Messages> apply_cl_metadata_receipt(NativeRuntimeState& state, Result<std::vector<std::string>> names) {
    auto& selection = state.locals_selection;
    // The request was answered already (its deadline passed): the names
    // come too late for it.
    if (!selection.pending_inspection || !selection.pending_inspection->cl) return Messages{};
    const auto& read = *selection.pending_inspection;
    if (!batch_frame_selected(state, read) || !selection.cl_batch) return answer_cl_locals(state, ErrorCategory::Conflict);
    auto& batch = *selection.cl_batch;
    // Names are accepted once, and only after the module request was taken. Unlike the answers
    // around it, this error leaves the request pending.
    if (batch.names_received || batch.metadata_request)
        return std::unexpected(protocol_error("unexpected or duplicate CL metadata receipt"));
    if (!names) return answer_cl_locals(state, names.error().category());
    DEBUGGER_TRY(stop, verified_stop_position(state));
    (void)stop;
    // Every monitor the batch leaves registered counts once against the stop's 64.
    auto monitors = state.registered_monitors;
    // Counted on a copy, so nothing is registered yet. With 60 monitors registered, ten names of
    // which six are known make 64 and pass; one more unknown name makes 65 and fails. The set
    // hides repeated names, so acceptable_cl_names looks for those.
    for (const auto& name : *names) monitors.insert(monitor_key(read, name));
    if (!acceptable_cl_names(*names) || monitors.size() > kMaxMonitors)
        return answer_cl_locals(state, ErrorCategory::Data);
    batch.names.assign(names->begin(), names->end());
    // Set for an empty list too, so that start_cl_locals can tell a program without variables from
    // one whose names have not come.
    batch.names_received = true;
    return Messages{};
}

Result<Messages> start_cl_locals(NativeRuntimeState& state) {
    auto& selection = state.locals_selection;
    if (!selection.cl_batch) return Messages{};
    if (!selection.pending_inspection) return std::unexpected(protocol_error("missing CL locals request"));
    auto& batch = *selection.cl_batch;
    if (state.pending_evaluation || !batch.names_received) return Messages{};
    const auto& read = *selection.pending_inspection;
    // A batch past its deadline is answered as a read that did not come in time.
    if (state.clock->now() >= read.deadline) return answer_cl_locals(state, ErrorCategory::Connection);
    if (!batch_frame_selected(state, read) || state.pending_control)
        return answer_cl_locals(state, ErrorCategory::Data);
    if (batch.names.empty()) {
        // batch and read refer into the optionals reset here, so the values and the request are
        // moved out first. Both slots are free when capture_locals runs.
        auto values = std::move(batch.values);
        selection.cl_batch.reset();
        auto taken = std::move(*selection.pending_inspection);
        selection.pending_inspection.reset();
        return capture_locals(state, std::move(taken), std::move(values));
    }
    DEBUGGER_TRY(stop, verified_stop_position(state));
    (void)stop;
    const auto name = batch.names.front();
    const bool known = state.registered_monitors.contains(monitor_key(read, name));
    // The limit is tested again, against the monitors registered by now. A known monitor takes no
    // new place, so it is still read at 64.
    if (!known && state.registered_monitors.size() >= kMaxMonitors) return answer_cl_locals(state, ErrorCategory::Data);
    const std::uint32_t mode = known ? 1 : 0;
    DEBUGGER_TRY(payload, monitor_request_payload(mode, name, read.view_identifier,
                                                  static_cast<std::uint32_t>(read.frame_number)));
    // Taken off only once the payload is made. pending_evaluation then holds start_cl_locals back
    // until this read is over.
    batch.names.pop_front();
    state.pending_evaluation =
        ClValueRead{read.deadline, read.request_seq, name, read.view_identifier, read.frame_number, mode, false};
    state.outbox.push_back({kClMonitorRequest, server::channel::CommandKind::Inspection, std::move(*payload)});
    return Messages{};
}

bool receipt_matches_cl_read(const ClValueRead& read, std::uint32_t mode, std::uint32_t second,
                             const std::vector<protocol::VariableNode>& nodes, bool failure) {
    if (mode != read.mode || second != 0) return false;
    // Without a node there is no name to compare, so the numbers alone decide;
    // apply_cl_value_receipt then handles the failure or the missing descriptor.
    if (failure || nodes.empty()) return true;
    return names_equal(NameForm::ClVariable, nodes.back().name, read.name);
}

Result<Messages> apply_cl_value_receipt(NativeRuntimeState& state, ClValueRead read,
                                        const std::vector<protocol::VariableNode>& nodes, bool failure) {
    auto& selection = state.locals_selection;
    // The batch ended already (its request was answered): nothing waits for the value.
    if (!selection.cl_batch || !selection.pending_inspection) return Messages{};
    if (failure) return answer_cl_locals(state, ErrorCategory::Data);
    // Registered before the draining test: the read succeeded, so the monitor counts against the
    // limit and its next read uses mode 1, even when the value is discarded below.
    state.registered_monitors.insert({read.view_identifier, read.frame_number, read.name});
    if (read.draining) return answer_cl_locals(state, ErrorCategory::Data);
    if (nodes.empty()) return std::unexpected(protocol_error("CL value receipt omitted descriptor"));
    auto& batch = *selection.cl_batch;
    // The budget covers the new tree and those kept so far together. Going over it fails the whole
    // inspection instead of cutting the list short.
    TreeMeasure total = measure_tree(nodes.back());
    for (const auto& value : batch.values) {
        const auto measure = measure_tree(value);
        total.nodes += measure.nodes;
        total.text_bytes += measure.text_bytes;
    }
    if (!within_retained_budget(total)) return answer_cl_locals(state, ErrorCategory::Data);
    batch.values.push_back(nodes.back());
    return Messages{};
}

Result<Messages> queue_identifier_evaluation(NativeRuntimeState& state, const json::object& request,
                                             std::string_view name) {
    if (state.identifier_queue || inspection_receipts_draining(state))
        return std::unexpected(conflict_error("native identifier queue is busy or full"));
    DEBUGGER_TRY(stop, verified_stop_position(state));
    const MonitorKey key{(*stop)->view_name, (*stop)->line, normalize_variable_name(NameForm::ClVariable, name)};
    // At 64 monitors only a key already registered may wait, as it adds no monitor.
    if (state.registered_monitors.size() >= kMaxMonitors && !state.registered_monitors.contains(key))
        return std::unexpected(conflict_error("native identifier queue is busy or full"));
    // Only the expression and a string context are carried over. The frame is that of the current
    // stop, whatever the request named.
    json::object arguments{{"frameId", (*stop)->id}, {"expression", name}, {"context", nullptr}};
    if (const auto* given = request.if_contains("arguments"); given && given->is_object())
        if (const auto* context = given->as_object().if_contains("context"); context && context->is_string())
            arguments["context"] = *context;
    json::object deferred{{"seq", request.contains("seq") ? request.at("seq") : json::value(0)},
                          {"type", "request"},
                          {"command", "evaluate"},
                          {"arguments", std::move(arguments)}};
    state.identifier_queue = IdentifierRequest{deadline_from_now(state), std::move(deferred), (*stop)->id};
    return Messages{};
}

Result<Messages> answer_cl_locals(NativeRuntimeState& state, ErrorCategory category) {
    auto& selection = state.locals_selection;
    if (!selection.pending_inspection) return std::unexpected(protocol_error("missing CL locals request"));
    // Copied before the reset destroys it. A value read in flight stays in pending_evaluation; its
    // receipt then finds no batch and yields no message.
    const auto request_seq = selection.pending_inspection->request_seq;
    selection.pending_inspection.reset();
    selection.cl_batch.reset();
    session::ErrorDetails details;
    details.id = 1003;
    // A missed deadline, answered as Connection, is shown to the user; a changed frame (Conflict)
    // or an exceeded limit (Data) is not.
    details.show_user = category != ErrorCategory::Conflict && category != ErrorCategory::Data;
    return Messages{session::error_response(request_seq, "variables", kClLocalsUnreadable, category, details)};
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::locals::cl
