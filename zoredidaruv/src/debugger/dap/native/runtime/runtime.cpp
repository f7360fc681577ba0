/*
 * Checks whether the program is at a stop that can be inspected, decides which stack frames may
 * have their Locals read, and releases the configured target once. The checks build on each other:
 * the phase and stop position come first, then the frame at that position, then the thread or
 * frame id a request names. All of them read the one NativeRuntimeState, and pointers they return
 * lead into it, so they must not be kept past clear_stop_state. Refusals travel as error values,
 * which answer_configuration_done turns into a failed response.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/startup_ready.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"

#include "base/bytes.hpp"

#include <algorithm>

namespace zoredidaruv::debugger::dap::native::runtime {

namespace json = boost::json;
using zezuz::ErrorCategory;

namespace {

// The program identity is compared along with the view and line, so a frame of another module that
// happens to stand on the same line number is not taken for the stop.
bool frame_at_stop(const NativeFrame& frame, const ProgramViewRow& view, std::int32_t line) {
    return frame.view_name == view.view_id && frame.library == view.library && frame.program == view.program &&
           frame.module == view.module && frame.program_kind == view.program_kind && frame.line == line;
}

// The pointer leads into state.frames and dangles once that vector is cleared or refilled. Null
// means no frame of the present stack has the id.
const NativeFrame* frame_with_id(const NativeRuntimeState& state, std::int32_t id) {
    for (const auto& frame : state.frames)
        if (frame.id == id) return &frame;
    return nullptr;
}

// Compiler codes whose views frame_unavailable_reason accepts for a caller's Locals. A view with
// any other code makes the caller frame UnavailableSource.
constexpr std::uint32_t kIleC = 0x50000;
constexpr std::uint32_t kIleCl = 0x60000;
constexpr std::uint32_t kOpmCl = 0x60001;
constexpr std::uint32_t kIleRpg = 0x170002;

}  // namespace

// ---- the verified stop ------------------------------------------------------------------

Result<const ProgramViewRow*> stop_is_verified(const NativeRuntimeState& state) {
    // The phase is tested before the position, so a position still stored while the phase is
    // something else is never handed out.
    if (state.native.phase != RuntimePhase::Stopped)
        return std::unexpected(conflict_error("native target is not at a verified stop"));
    if (!state.stop_position) return std::unexpected(protocol_error("native stopped position is missing"));
    return &*state.stop_position;
}

Result<const NativeFrame*> verified_stop_position(const NativeRuntimeState& state) {
    auto position = stop_is_verified(state);
    if (!position) return std::unexpected(std::move(position).error());
    // The first matching frame wins. A stack without a match is an error even though the position
    // itself is known.
    for (const auto& frame : state.frames)
        if (frame_at_stop(frame, **position, state.stop_line)) return &frame;
    return std::unexpected(invalid_input_error("current verified native frame is unavailable"));
}

Result<std::int32_t> parse_dap_reference(const json::value* value) {
    const auto number = arguments::integer_value(value);
    // The range is tested on the wider number before the cast: 2147483647 passes, while 2147483648
    // is refused instead of being narrowed to a different id. Zero and negative numbers are
    // refused too.
    if (!number || *number < 1 || *number > 2147483647)
        return std::unexpected(invalid_input_error("invalid native DAP reference"));
    return static_cast<std::int32_t>(*number);
}

Result<const json::object*> require_arguments(const json::object& request) {
    const auto* arguments = request.if_contains("arguments");
    if (!arguments || !arguments->is_object())
        return std::unexpected(invalid_input_error("native debugger request arguments are required"));
    return &arguments->get_object();
}

Result<void> require_thread_argument(const NativeRuntimeState& state, const json::object& request) {
    // The missing thread is reported before the arguments are read, so a request with bad
    // arguments still gets the conflict while no thread is known. This check does not look at the
    // phase; require_stack_thread adds that.
    if (!state.stopped_thread) return std::unexpected(conflict_error("native thread identity is unavailable"));
    auto arguments = require_arguments(request);
    if (!arguments) return std::unexpected(std::move(arguments).error());
    auto thread = parse_dap_reference((*arguments)->if_contains("threadId"));
    if (!thread) return std::unexpected(std::move(thread).error());
    if (*thread != state.stopped_thread->id) return std::unexpected(invalid_input_error("unknown native threadId"));
    return {};
}

Result<void> require_stack_thread(const NativeRuntimeState& state, const json::object& request) {
    if (state.native.phase != RuntimePhase::Stopped)
        return std::unexpected(conflict_error("native target is not at a verified stop"));
    return require_thread_argument(state, request);
}

// Frames and position go together, since verified_stop_position matches one against the other.
// Pointers obtained from the stop checks are invalid afterwards. stop_line is not reset in this
// body; verified_stop_position reads it only after finding a position present.
void clear_stop_state(NativeRuntimeState& state) {
    state.plain_breakpoint_stop = false;
    state.retained_breakpoint_stop.reset();
    state.step_caller_target.reset();
    state.early_threads.reset();
    state.frames.clear();
    state.stop_position.reset();
    state.evaluated_scope_reference.reset();
    clear_inspection_state(state);
}

// Only a Locals inspection already in flight counts here; entries still waiting in locals_queue do
// not.
bool has_open_stop_reads(const NativeRuntimeState& state) {
    return state.retained_breakpoint_stop || state.pending_evaluation || state.identifier_queue ||
           state.locals_selection.pending_inspection || state.evaluated_inspection.read;
}

// Wider than has_open_stop_reads: breakpoint writes, an open breakpoint replacement and a pending
// source request count as well, although they do not read the values of the stop.
bool has_open_work(const NativeRuntimeState& state) {
    return state.breakpoint_write || has_open_stop_reads(state) || breakpoints::mounted::replacement_open(state) ||
           state.pending_source_request.has_value();
}

std::optional<TimePoint> earliest_open_deadline(const NativeRuntimeState& state) {
    auto earliest = earliest_pending_deadline(state);
    // The stop deadline joins the pending ones. With pending work due at 20 s and the stop due at
    // 15 s the result is 15 s; with no pending work the stop deadline is taken as it is.
    if (state.stop_deadline && (!earliest || *state.stop_deadline < *earliest)) earliest = state.stop_deadline;
    return earliest;
}

// ---- stack frames and Locals availability ---------------------------------------------

std::string_view reason_code(LocalsUnavailableReason reason) {
    switch (reason) {
    case LocalsUnavailableReason::QueueFull: return "queueFull";
    case LocalsUnavailableReason::QueueExpired: return "queueExpired";
    case LocalsUnavailableReason::ControlPending: return "controlPending";
    case LocalsUnavailableReason::StaleReference: return "staleReference";
    case LocalsUnavailableReason::CallerClMetadata: return "callerClMetadata";
    case LocalsUnavailableReason::SelectorCollision: return "selectorCollision";
    case LocalsUnavailableReason::UnavailableSource: return "unavailableSource";
    case LocalsUnavailableReason::RecursiveActivation: return "recursiveActivation";
    case LocalsUnavailableReason::UnavailableFrame: return "unavailableFrame";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new reason lacks its code.
    return "unavailableFrame";
}

json::object locals_unavailable_response(std::int32_t request_seq, std::string_view command,
                                         LocalsUnavailableReason reason) {
    std::string_view message;
    // Unsupported stands unless a case replaces it. Queue and control reasons become Conflict and
    // a stale reference InvalidInput, while the reasons that lie in the frame or its source keep
    // it.
    ErrorCategory category = ErrorCategory::Unsupported;
    switch (reason) {
    case LocalsUnavailableReason::QueueFull:
        message = "The bounded Locals request queue is full.";
        category = ErrorCategory::Conflict;
        break;
    case LocalsUnavailableReason::QueueExpired:
        message = "This Locals request expired before native inspection could start.";
        category = ErrorCategory::Conflict;
        break;
    case LocalsUnavailableReason::ControlPending:
        message = "Locals inspection was superseded by execution control.";
        category = ErrorCategory::Conflict;
        break;
    case LocalsUnavailableReason::StaleReference:
        message = "This Locals reference belongs to an earlier frame selection or stop.";
        category = ErrorCategory::InvalidInput;
        break;
    case LocalsUnavailableReason::CallerClMetadata:
        message = "CL variable names are not bound to this caller program.";
        break;
    case LocalsUnavailableReason::SelectorCollision:
        message = "Locals cannot distinguish stack frames with the same native view and line.";
        break;
    case LocalsUnavailableReason::UnavailableSource: message = "Locals requires this frame's registered compiled source."; break;
    case LocalsUnavailableReason::RecursiveActivation:
        message = "Locals cannot distinguish recursive activations of this procedure.";
        break;
    case LocalsUnavailableReason::UnavailableFrame:
        // The only message that depends on the command: a watch is told about the stopped frame,
        // other commands about the stack frame they asked for.
        message = command == "evaluate" ? "Watch evaluation is currently available only for the actual stopped frame."
                                        : "Locals is unavailable for this stale or unsupported stack frame.";
        break;
    }
    session::ErrorDetails details;
    // The code travels beside the message, so a client can tell the reasons apart without
    // comparing message texts.
    details.variables["inspectionUnavailableReason"] = std::string(reason_code(reason));
    details.id = 1003;
    details.show_user = false;
    return session::error_response(request_seq, command, message, category, details);
}

// The checks run from the general to the specific and the first failure decides the reason, so
// their order is part of the answer: a recursive procedure whose source is also missing reports
// RecursiveActivation.
std::optional<LocalsUnavailableReason> frame_unavailable_reason(const NativeRuntimeState& state,
                                                                std::int32_t frame_id) {
    using R = LocalsUnavailableReason;
    if (state.native.phase != RuntimePhase::Stopped || !state.stop_position || !state.stopped_thread)
        return R::UnavailableFrame;
    const auto* frame = frame_with_id(state, frame_id);
    if (!frame) return R::UnavailableFrame;
    // The frame at the stop is accepted here, before the tests below. Recursion, a shared view and
    // line, or an unregistered source therefore only refuse caller frames.
    if (auto current = verified_stop_position(state); current && (*current)->id == frame_id) return std::nullopt;
    if (frame->procedure.empty() || frame->program_kind > 1) return R::UnavailableFrame;
    // The count includes the frame itself, so 1 means unique. If a procedure calls itself once,
    // both of its frames match, the count is 2 and the caller's Locals are refused.
    const auto activations = std::count_if(state.frames.begin(), state.frames.end(), [&](const NativeFrame& f) {
        return f.library == frame->library && f.program == frame->program && f.module == frame->module &&
               f.program_kind == frame->program_kind && f.procedure == frame->procedure;
    });
    if (activations != 1) return R::RecursiveActivation;
    // Two frames can differ in procedure and still share view and line, which the count above does
    // not catch. Here too the frame counts itself, so anything but 1 is a collision.
    const auto selectors = std::count_if(state.frames.begin(), state.frames.end(), [&](const NativeFrame& f) {
        return f.view_name == frame->view_name && f.line == frame->line;
    });
    if (selectors != 1) return R::SelectorCollision;
    const auto found = sources::find_view_by_name(state.sources, frame->view_name);
    if (!found) return R::UnavailableSource;
    const auto reference = found->first;
    const auto& view = *found->second;
    const bool language = view.compiler == kIleC || view.compiler == kIleCl || view.compiler == kOpmCl ||
                          view.compiler == kIleRpg;
    const bool available = view.library == frame->library && view.program == frame->program &&
                           view.module == frame->module && view.program_kind == frame->program_kind &&
                           view.view_kind == sources::kSourceView && language && frame->line >= 1 &&
                           frame->line <= view.line_count &&
                           !sources::final_line_unavailable(state.sources, reference,
                                                            static_cast<std::uint32_t>(frame->line));
    if (!available) return R::UnavailableSource;
    return std::nullopt;
}

Result<std::int32_t> frame_scope_reference(NativeRuntimeState& state, std::int32_t frame_id) {
    if (frame_unavailable_reason(state, frame_id))
        return std::unexpected(invalid_input_error("stale, ambiguous or unsupported inspection frame"));
    // Not null: frame_unavailable_reason has just returned none, which it does only after finding
    // this id in the same frames.
    const auto* frame = frame_with_id(state, frame_id);
    // Still needed after the check above, because the frame at the stop is accepted there without
    // its source being looked up.
    if (!sources::find_view_by_name(state.sources, frame->view_name))
        return std::unexpected(invalid_input_error("inspection frame source is unavailable"));
    auto& scope_references = state.locals_selection.scope_references;
    // The map runs from reference to frame, so the search goes by value. Asking twice for one
    // frame returns the same reference and allocates nothing new.
    for (const auto& [reference, frame_of] : scope_references)
        if (frame_of == frame_id) return reference;
    // A failed allocation returns before the map is touched, so no entry without a valid reference
    // is left behind.
    auto reference = allocate_reference();
    if (!reference) return std::unexpected(std::move(reference).error());
    scope_references.emplace(*reference, frame_id);
    return *reference;
}

Result<const NativeFrame*> frame_by_id(const NativeRuntimeState& state, std::int32_t frame_id) {
    auto current = verified_stop_position(state);
    if (!current) return std::unexpected(std::move(current).error());
    // Stricter than a lookup by id: a caller frame that is present in the stack is refused as
    // well, since only the frame at the stop qualifies.
    if ((*current)->id != frame_id)
        return std::unexpected(invalid_input_error("stale, foreign or unsupported native frameId"));
    return *current;
}

// ---- configuration -----------------------------------------------------------------------

json::object startup_state_diagnostics(const NativeRuntimeState& state, ErrorCategory category) {
    json::object diagnostics;
    diagnostics["category"] = zezuz::error::to_string(category);
    diagnostics["origin"] = "engine";
    diagnostics["phase"] = phase_name(state.native.phase);
    // Flags are written as texts, not JSON booleans, because answer_configuration_done copies only
    // string values into the error's variables.
    diagnostics["pendingBreakpoints"] = state.breakpoint_write ? "true" : "false";
    diagnostics["blockedBreakpoints"] = state.native.blocked_breakpoints.empty() ? "false" : "true";
    diagnostics["tainted"] = state.tainted ? "true" : "false";
    // Added last, so a detail with the same key as one of the entries above replaces it.
    if (state.diagnostic_details)
        for (const auto& [key, value] : *state.diagnostic_details) diagnostics[key] = value;
    return diagnostics;
}

Result<json::object> release_configuration(NativeRuntimeState& state, std::int32_t request_seq) {
    // Success moves the phase out of Configuring, so a second call ends here and the target is not
    // released twice.
    if (state.native.phase != RuntimePhase::Configuring || !state.native.blocked_breakpoints.empty())
        return std::unexpected(conflict_error("native configuration is not ready for its single release"));
    if (auto ready = check_configuration_ready(state); !ready) return std::unexpected(ready.error());
    const auto status = server::channel::read_channel_status(*state.channel_state);
    // Only an existing job needs its halt verified before the release; a launch skips this test.
    if (status.external_target && !state.native.halt_verified)
        return std::unexpected(conflict_error("existing-job startup halt has not been verified"));
    json::object response;
    response["type"] = "response";
    response["request_seq"] = request_seq;
    response["command"] = "configurationDone";
    response["success"] = true;
    response["body"] = json::object();
    // The response is built and bounded before the phase, the deadline or the outbox change. If
    // bounding fails, no release has been queued and the phase has not advanced.
    auto bounded = bounded_response(state, std::move(response));
    if (!bounded) return std::unexpected(std::move(bounded).error());

    OutgoingRequest release;
    release.command_kind = server::channel::CommandKind::ConfigurationRelease;
    // An existing job goes straight to Running with no stop deadline. A launched program must
    // still report its entry stop, so it waits in AwaitEntry for up to 15 s: released at 100 s,
    // the stop is due at 115 s.
    if (status.external_target) {
        state.native.phase = RuntimePhase::Running;
        state.stop_deadline.reset();
        release.kind = 509;
    } else {
        state.native.phase = RuntimePhase::AwaitEntry;
        state.stop_deadline = deadline_after(state.clock->now(), seconds(15));
        release.kind = 507;
        base::SecureBuffer payload;
        base::append_u32(payload, 3);
        base::append_u32(payload, 0);
        release.payload.assign(payload.data(), payload.data() + payload.size());
    }
    // The release is only queued here; the caller receives the response and the native request
    // waits in the outbox.
    state.outbox.push_back(std::move(release));
    return bounded;
}

Result<void> answer_configuration_done(NativeRuntimeState& state, Messages& messages) {
    if (!state.deferred_configuration_done) return {};
    const auto seq = *state.deferred_configuration_done;
    // Cleared before the release is tried, so a refusal also uses up the deferred request and a
    // later call does not answer the same sequence number again.
    state.deferred_configuration_done.reset();
    auto released = release_configuration(state, seq);
    if (released) {
        messages.push_back(std::move(*released));
        return {};
    }
    session::ErrorDetails details;
    // The category comes from the refusal itself, while the other entries show the state after the
    // attempt. Values that are not strings are skipped.
    for (const auto& [key, value] : startup_state_diagnostics(state, released.error().category()))
        if (value.is_string()) details.variables[std::string(key)] = std::string(value.get_string());
    details.id = 1003;
    auto refusal = session::error_response(seq, "configurationDone", "Native configuration is not ready for its single release",
                                           released.error().category(), details);
    // A refused release still counts as success for the caller, because the client gets its failed
    // response. An error is returned only when that response cannot be bounded.
    auto bounded = bounded_response(state, std::move(refusal));
    if (!bounded) return std::unexpected(std::move(bounded).error());
    messages.push_back(std::move(*bounded));
    return {};
}

}  // namespace zoredidaruv::debugger::dap::native::runtime
