/*
 * Routes a client's request by its command to the code that answers it, and wraps the outcome in
 * one common shape. An absent value means that the command is not handled here, while a present
 * but empty list means that it was taken and will be answered later. Threads, stack and scopes are
 * answered directly from the state left by the last stop, whereas control, configuration,
 * breakpoint and value requests may suspend. The guard for breakpoint processing is separate: the
 * dispatch does not call it.
 */
#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/mounted.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/transaction.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/control.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/values.hpp"
#include "zoredidaruv/src/debugger/dap/native/startup_ready.hpp"
#include "zoredidaruv/src/debugger/dap/native/writes.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"

#include <boost/json/array.hpp>

namespace zoredidaruv::debugger::dap::native::runtime {

namespace json = boost::json;
using base::async::Awaitable;

namespace {

Result<std::uint64_t> stack_count(const json::object& arguments, std::string_view key, std::string_view refusal) {
    const auto* value = arguments.if_contains(key);
    // A missing count is 0, which the stack request reads as no offset or, for the levels, as no
    // limit. Fractions, other types and negative numbers are refused with the caller's text.
    if (!value) return 0;
    const auto number = arguments::integer_value(value);
    if (!number || *number < 0) return std::unexpected(invalid_input_error(refusal));
    return static_cast<std::uint64_t>(*number);
}

Result<json::object> stack_frame_object(const NativeRuntimeState& state, const NativeFrame& frame) {
    json::object object;
    object["id"] = frame.id;
    object["name"] = frame.library + "/" + frame.program + ":" + frame.procedure;
    const auto found = sources::find_reference_by_name(state.sources, frame.view_name);
    bool shown = false;
    if (found) {
        const auto& [reference, view] = *found;
        shown = view.library == frame.library && view.program == frame.program && view.module == frame.module &&
                view.program_kind == frame.program_kind && frame.line >= 1 && frame.line <= view.line_count &&
                !sources::final_line_unavailable(state.sources, reference, static_cast<std::uint32_t>(frame.line));
        if (shown) {
            auto source = sources::compiled_source_object(state.sources, reference);
            // A source that should be shown but cannot be built fails the whole stack request; it
            // does not fall back to a frame without source.
            if (!source) return std::unexpected(std::move(source).error());
            object["source"] = std::move(*source);
        }
    }
    // Without a source the position is 0 and 0, so the client gets no line number that it could
    // tie to a wrong text.
    object["line"] = shown ? frame.line : 0;
    object["column"] = shown ? 1 : 0;
    return object;
}

Awaitable<Result<std::optional<Messages>>> configuration_done(NativeRuntimeState& state, const json::object& request) {
    if (const auto* arguments = request.if_contains("arguments");
        arguments && !(arguments->is_object() && arguments->get_object().empty()))
        co_return std::unexpected(invalid_input_error("invalid configurationDone arguments"));
    // The release happens once. A deferred request still leaves the phase at configuring, so the
    // stored number is what turns a second configurationDone away.
    if (state.native.phase != RuntimePhase::Configuring || state.deferred_configuration_done ||
        !state.native.blocked_breakpoints.empty())
        co_return std::unexpected(conflict_error("native configuration is not ready for its single release"));
    if (auto ready = check_configuration_ready(state); !ready) co_return std::unexpected(ready.error());
    if (state.shutdown && is_cancelled(*state.shutdown)) co_return std::unexpected(cancellation_error());
    // Answered once the breakpoint work in flight has settled.
    if (state.breakpoint_write || breakpoints::mounted::replacement_open(state)) {
        // Only the number is kept, which is enough to address the later response. The empty list
        // returned here marks the request as taken.
        state.deferred_configuration_done = request_seq_of(request);
        co_return std::optional<Messages>(Messages{});
    }
    // The response is made before the queued requests are sent but handed out only after the send,
    // so a failed send reaches the client as an error and not as a success.
    auto response = release_configuration(state, request_seq_of(request));
    if (!response) co_return std::unexpected(std::move(response).error());
    auto flushing = send_outgoing_requests(state);
    if (auto flushed = co_await std::move(flushing); !flushed) co_return std::unexpected(flushed.error());
    Messages messages;
    messages.push_back(std::move(*response));
    co_return std::optional<Messages>(std::move(messages));
}

// Fits a single answer to the dispatch's result; the optional it returns always holds a value, so
// the command counts as handled.
Result<std::optional<Messages>> one_answer(Result<json::object> answer) {
    if (!answer) return std::unexpected(std::move(answer).error());
    Messages messages;
    messages.push_back(std::move(*answer));
    return std::optional<Messages>(std::move(messages));
}

}  // namespace

std::optional<Result<Messages>> guard_logpoint_processing(NativeRuntimeState& state, const json::object& request) {
    // No value means that the guard has no objection and the request may take its usual way.
    if (!state.retained_breakpoint_stop) return std::nullopt;
    if (command_text(request) != "pause")
        return Result<Messages>(std::unexpected(conflict_error("a logpoint or hit-count breakpoint is being processed")));
    if (auto thread = require_thread_argument(state, request); !thread)
        return Result<Messages>(std::unexpected(thread.error()));
    // The pause is only noted on the retained stop and acknowledged; this function sends no native
    // request for it.
    state.retained_breakpoint_stop->pause_requested = true;
    auto response = response_envelope(state, request, json::object());
    if (!response) return Result<Messages>(std::unexpected(std::move(response).error()));
    Messages messages;
    messages.push_back(std::move(*response));
    return Result<Messages>(std::move(messages));
}

Result<json::object> answer_threads(NativeRuntimeState& state, const json::object& request) {
    const auto phase = state.native.phase;
    json::array threads;
    const auto status = server::channel::read_channel_status(*state.channel_state);
    const bool before_first_stop = !state.stopped_thread;
    // During start-up no thread is known yet. The client gets an empty list, not an error, because
    // it may ask for threads before the first stop.
    if (before_first_stop && (phase == RuntimePhase::Configuring || phase == RuntimePhase::AwaitEntry ||
                              phase == RuntimePhase::AwaitStack || phase == RuntimePhase::AwaitThreads))
        return response_envelope(state, request, json::object{{"threads", std::move(threads)}});
    // An external target can run for long before its first stop, so it too gets an empty list. A
    // launched target in these phases falls through to the stop check below.
    if (status.external_target && before_first_stop &&
        (phase == RuntimePhase::AwaitContext || phase == RuntimePhase::Running))
        return response_envelope(state, request, json::object{{"threads", std::move(threads)}});
    // The job's one thread keeps its id for the whole session: while the
    // program runs (or a new stop is being verified) the client is given the
    // thread of the last verified stop.
    if (phase != RuntimePhase::Stopped && phase != RuntimePhase::Completed && state.stopped_thread) {
        threads.push_back(json::object{{"id", state.stopped_thread->id}, {"name", state.thread_name}});
        return response_envelope(state, request, json::object{{"threads", std::move(threads)}});
    }
    // Reached when stopped or completed, or when no thread was recorded and neither of the early
    // cases applied.
    if (auto stop = stop_is_verified(state); !stop) return std::unexpected(stop.error());
    if (!state.stopped_thread) return std::unexpected(protocol_error("native thread identity is missing"));
    threads.push_back(json::object{{"id", state.stopped_thread->id}, {"name", state.thread_name}});
    return response_envelope(state, request, json::object{{"threads", std::move(threads)}});
}

Result<json::object> answer_stack_trace(NativeRuntimeState& state, const json::object& request) {
    if (auto thread = require_stack_thread(state, request); !thread) return std::unexpected(thread.error());
    auto arguments = require_arguments(request);
    if (!arguments) return std::unexpected(arguments.error());
    auto start = stack_count(**arguments, "startFrame", "invalid stack offset");
    if (!start) return std::unexpected(start.error());
    auto levels = stack_count(**arguments, "levels", "invalid stack count");
    if (!levels) return std::unexpected(levels.error());
    json::array frames;
    const auto total = state.frames.size();
    // An offset at or past the end gives an empty list, not an error. The test also keeps the
    // subtraction below from wrapping around.
    if (*start < total) {
        const auto available = total - *start;
        // With 10 frames, an offset of 4 leaves 6: levels 0 or 20 return all 6, and levels 2
        // returns frames 4 and 5.
        const auto count = *levels == 0 ? available : std::min<std::uint64_t>(available, *levels);
        for (std::uint64_t i = 0; i < count; ++i) {
            auto object = stack_frame_object(state, state.frames[*start + i]);
            if (!object) return std::unexpected(object.error());
            frames.emplace_back(std::move(*object));
        }
    }
    json::object body;
    body["stackFrames"] = std::move(frames);
    // The size of the whole stack and not of the part returned, so the client can tell whether to
    // ask for more.
    body["totalFrames"] = total;
    return response_envelope(state, request, std::move(body));
}

Result<json::object> answer_scopes(NativeRuntimeState& state, const json::object& request) {
    if (auto stop = stop_is_verified(state); !stop) return std::unexpected(stop.error());
    auto arguments = require_arguments(request);
    if (!arguments) return std::unexpected(arguments.error());
    auto frame_id = parse_dap_reference((*arguments)->if_contains("frameId"));
    if (!frame_id) return std::unexpected(frame_id.error());
    // The id must belong to a frame of the present stack, so one that the client kept from an
    // earlier stack is refused unless it is still listed.
    if (std::none_of(state.frames.begin(), state.frames.end(), [&](const NativeFrame& f) { return f.id == *frame_id; }))
        return std::unexpected(invalid_input_error("stale or foreign native frameId"));
    // A frame known to have no locals gets a response that carries the reason, before any
    // reference is made for it.
    if (const auto reason = frame_unavailable_reason(state, *frame_id))
        return locals_unavailable_response(request_seq_of(request), "scopes", *reason);
    auto locals = frame_scope_reference(state, *frame_id);
    if (!locals) return std::unexpected(locals.error());
    json::array scopes;
    scopes.push_back(json::object{{"name", "Locals"},
                                  {"presentationHint", "locals"},
                                  {"variablesReference", *locals},
                                  {"expensive", false}});
    auto current = verified_stop_position(state);
    if (!current) return std::unexpected(current.error());
    // Only the frame at the stop position offers the evaluated expressions; its callers show
    // locals alone.
    if ((*current)->id == *frame_id) {
        // The reference is allocated on first use and kept in the state, so repeated scopes
        // requests return the same number while it stands.
        if (!state.evaluated_scope_reference) {
            auto reference = allocate_reference();
            if (!reference) return std::unexpected(reference.error());
            state.evaluated_scope_reference = *reference;
        }
        scopes.push_back(json::object{{"name", "Evaluated expressions"},
                                      {"variablesReference", *state.evaluated_scope_reference},
                                      {"expensive", false}});
    }
    return response_envelope(state, request, json::object{{"scopes", std::move(scopes)}});
}

Awaitable<Result<std::optional<Messages>>> dispatch_request(NativeRuntimeState& state, const json::object& request) {
    const auto command = command_text(request);
    if (command == "threads") co_return one_answer(answer_threads(state, request));
    if (command == "stackTrace") co_return one_answer(answer_stack_trace(state, request));
    if (command == "scopes") co_return one_answer(answer_scopes(state, request));
    if (control::is_control_command(command)) {
        auto controlling = control::answer_control(state, request);
        auto answered = co_await std::move(controlling);
        if (!answered) co_return std::unexpected(std::move(answered).error());
        // A parked control request arrives as an empty list and is still wrapped as handled.
        co_return std::optional<Messages>(std::move(*answered));
    }
    if (command == "configurationDone") {
        auto releasing = configuration_done(state, request);
        co_return co_await std::move(releasing);
    }
    if (command == "setBreakpoints") {
        auto placing = breakpoints::mounted::set_breakpoints_request(state, request);
        auto placed = co_await std::move(placing);
        if (!placed) co_return std::unexpected(std::move(placed).error());
        co_return std::optional<Messages>(std::move(*placed));
    }
    if (command == "variables" || command == "evaluate" || command == "setVariable") {
        auto answering = dispatch_value_request(state, request);
        co_return co_await std::move(answering);
    }
    if (command == "zezuz/readValue") {
        Messages messages;
        // The answer is a plain message and not a result, so this branch has no error to pass on.
        messages.push_back(full_value::answer_full_value_request(state, request));
        co_return std::optional<Messages>(std::move(messages));
    }
    // Tells the caller that the command is not known here, as distinct from the empty list of a
    // request whose answer is still to come.
    co_return std::optional<Messages>();
}

}  // namespace zoredidaruv::debugger::dap::native::runtime
