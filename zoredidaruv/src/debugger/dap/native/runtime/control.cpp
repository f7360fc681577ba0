/*
 * Turns a client's execution request into one native command and the messages that answer it. The
 * preparation checks the request, then either parks it in the state behind open work or forgets
 * the stop, moves the phase on and hands back the command. The coroutine sends that command and
 * only afterwards builds the answer. What depends on the stop, such as the view name and the
 * caller of a step, has to be read before the stop is cleared. Answers exist in two forms, a JSON
 * value and prewritten text, which have to stay equal in content.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/control.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/native/startup.hpp"

#include "base/bytes.hpp"

#include <array>

namespace zoredidaruv::debugger::dap::native::runtime::control {

namespace json = boost::json;
using base::async::Awaitable;

namespace {

constexpr std::array<std::string_view, 5> kControlCommands = {"continue", "next", "stepIn", "stepOut", "pause"};

// Absent members pass, and so do the values that ask for nothing special: singleThread false and
// granularity "statement". The value singleThread 0 is refused because it is not a boolean, and
// targetId is refused by its mere presence, whatever its value.
Result<void> check_control_modes(const json::object& arguments) {
    const auto refuse = [] { return std::unexpected(unsupported_error("native control mode is unsupported")); };
    if (const auto* single = arguments.if_contains("singleThread"); single && !(single->is_bool() && !single->get_bool()))
        return refuse();
    if (arguments.contains("targetId")) return refuse();
    if (const auto* granularity = arguments.if_contains("granularity");
        granularity && !(granularity->is_string() && granularity->get_string() == "statement"))
        return refuse();
    return {};
}

// The nearest caller frame of another program, whose views a step that
// returns into it may bring.
std::optional<CallerTarget> caller_target_of(const NativeRuntimeState& state) {
    auto current = verified_stop_position(state);
    if (!current) return std::nullopt;
    const auto* stopped = *current;
    bool after = false;
    for (const auto& frame : state.frames) {
        // The stopped frame is recognised by address, so verified_stop_position has to return a
        // pointer into state.frames and not to a copy. Frames before it are passed over.
        if (&frame == stopped) {
            after = true;
            continue;
        }
        if (!after) continue;
        // Frames of the stopped program itself are skipped. With the stop in A and the frames A,
        // A, B, C the result is B.
        if (frame.library == stopped->library && frame.program == stopped->program &&
            frame.program_kind == stopped->program_kind)
            continue;
        // The first frame of another program decides: if its kind or name is unusable there is no
        // target, and frames further out are not tried. Kinds above 1 are turned away before the
        // cast to 8 bits could cut them down to a valid one.
        if (frame.program_kind > 1) return std::nullopt;
        auto target = startup::normalized_target(frame.library, frame.program, static_cast<std::uint8_t>(frame.program_kind));
        if (!target) return std::nullopt;
        return CallerTarget{target->library, target->program, target->kind};
    }
    return std::nullopt;
}

}  // namespace

bool is_control_command(std::string_view command) {
    return std::find(kControlCommands.begin(), kControlCommands.end(), command) != kControlCommands.end();
}

namespace {

// The step payload in the buffer the host request carries (no copy on the
// way).
Result<base::SecureBuffer> step_payload_buffer(std::uint32_t step_kind, std::string_view view_name) {
    base::SecureBuffer payload;
    // The step kind comes first as a 32-bit number and the encoded view name follows. If the name
    // cannot be encoded, the partly filled buffer is dropped with the error.
    base::append_u32(payload, step_kind);
    if (auto encoded = encode_request_string(payload, view_name); !encoded) return std::unexpected(encoded.error());
    return payload;
}

}  // namespace

// Copies the bytes out into an ordinary vector; the request path takes the buffer form above
// instead.
Result<std::vector<std::uint8_t>> step_payload(std::uint32_t step_kind, std::string_view view_name) {
    auto payload = step_payload_buffer(step_kind, view_name);
    if (!payload) return std::unexpected(std::move(payload).error());
    return std::vector<std::uint8_t>(payload->data(), payload->data() + payload->size());
}

Result<void> handle_control_request(NativeRuntimeState& state, const json::object& request) {
    // There is a single slot, and a second request must not replace the one waiting in it.
    if (state.pending_control) return std::unexpected(conflict_error("native control is already pending"));
    auto stop = verified_stop_position(state);
    if (!stop) return std::unexpected(std::move(stop).error());
    auto deadline = earliest_open_deadline(state);
    // The earlier of the two deadlines wins, and either may be absent: with 10 s for open work and
    // 7 s for a source page the request keeps 7 s. With neither there is nothing to bound the
    // wait, so parking is refused.
    if (state.source_page_receipt_deadline && (!deadline || *state.source_page_receipt_deadline < *deadline))
        deadline = state.source_page_receipt_deadline;
    if (!deadline) return std::unexpected(protocol_error("pending inspection lacks its original deadline"));
    // Only the sequence number, the command and the thread survive parking. The client's other
    // arguments are left out, which loses nothing for requests from prepare_control, as it has
    // already checked the control modes. The rebuilt message is decoded like one from the client
    // before it is kept.
    json::object rebuilt;
    rebuilt["seq"] = request_seq_of(request);
    rebuilt["type"] = "request";
    rebuilt["command"] = command_text(request);
    rebuilt["arguments"] = json::object{{"threadId", state.stopped_thread ? state.stopped_thread->id : 0}};
    auto validated = message::decode_client_message(json::value(std::move(rebuilt)));
    if (!validated) return std::unexpected(std::move(validated).error());
    // The id of the stopped frame is kept along with the request, which records the stop it was
    // made against.
    state.pending_control = DeferredControl{*deadline, std::move(validated->object()), (*stop)->id};
    return {};
}

namespace {

// A control request ready to go: its native request and, for a step, the
// caller it may return into.
struct ControlToSend {
    server::channel::NativeCommand native_request;
    std::optional<CallerTarget> caller;
};

// The checks of a control request and, unless it is held back behind open
// work (nothing to send), the runtime readied for it and its native
// request. Apart from answer_control, as is the answer below, so that
// their values are no part of the coroutine's frame, which then stays
// within what the thread's cache of coroutine frames keeps.
Result<std::optional<ControlToSend>> prepare_control(NativeRuntimeState& state, const json::object& request) {
    const auto command = command_text(request);
    const bool pause = command == "pause";
    if (auto thread = require_thread_argument(state, request); !thread) return std::unexpected(thread.error());
    // Pause needs a program that is under way, the other commands a verified stop, so the two
    // conditions exclude each other's phases.
    if (pause) {
        const auto phase = state.native.phase;
        if (phase != RuntimePhase::AwaitContext && phase != RuntimePhase::Running)
            return std::unexpected(conflict_error("native target is not running"));
    } else if (auto stop = stop_is_verified(state); !stop) {
        return std::unexpected(stop.error());
    }
    // This holds for pause as well, unlike the check for open work further down.
    if (!state.native.blocked_breakpoints.empty())
        return std::unexpected(conflict_error("native inspection/configuration is not settled"));
    auto arguments = require_arguments(request);
    if (!arguments) return std::unexpected(arguments.error());
    if (auto modes = check_control_modes(**arguments); !modes) return std::unexpected(modes.error());

    // Pause is never parked. For the rest this comes after the argument checks, so an unsupported
    // mode is refused at once and not on replay, and before the stop is cleared, so a parked
    // request leaves the stop in place for the open work.
    if (!pause && has_open_work(state)) {
        if (auto parked = handle_control_request(state, request); !parked) return std::unexpected(parked.error());
        return std::nullopt;
    }

    // The starting values, 509 with an empty payload, are those of continue; pause changes only
    // the number, and a step changes both.
    std::uint32_t kind = 509;
    base::SecureBuffer payload;
    if (command == "pause") {
        kind = 518;
    } else if (command != "continue") {
        kind = 507;
        // Only next names a view. A stepIn, for example, becomes 507 with step kind 3 and an empty
        // name, and stepOut the same with kind 4.
        const std::uint32_t step = command == "next" ? 1 : command == "stepIn" ? 3 : 4;
        auto built = step_payload_buffer(step, command == "next" ? std::string_view(state.stop_position->view_id) : "");
        if (!built) return std::unexpected(built.error());
        payload = std::move(*built);
    }
    std::optional<CallerTarget> caller;
    // Has to run while the stop is still verified, as it looks for the caller from the stopped
    // frame outwards. Other commands, and launched targets, carry no caller.
    if (kind == 507 && server::channel::read_channel_status(*state.channel_state).external_target)
        caller = caller_target_of(state);

    // The checks that can refuse the request stand before this point, so a refusal does not cost
    // the client its stop.
    clear_stop_state(state);
    // A pause expects a new context just as a step does, so only continue enters the running
    // phase.
    state.native.phase = command == "continue" ? RuntimePhase::Running : RuntimePhase::AwaitContext;
    state.stop_deadline.reset();

    return ControlToSend{
        server::channel::NativeCommand{server::channel::CommandKind::ExecutionControl, kind, std::move(payload)},
        std::move(caller)};
}

// A step's answer written where it is made, or none (the general path
// then makes it, with its checks and errors).
std::optional<Messages> written_step_answer(const NativeRuntimeState& state, const json::object& request,
                                            std::string_view command, const json::storage_ptr& storage) {
    auto response = written_step_response(request_seq_of(request), command, storage);
    if (!response) return std::nullopt;
    // The response's bound as the general path checks it: numbered with the
    // largest `seq`, within the configured message limit.
    const auto parts = message::written_parts(*response);
    if (!parts || parts->size_with(message::kMaxSeq) > state.message_limit) return std::nullopt;
    auto continued = written_continued(state.stopped_thread->id, storage);
    // Both messages are written or neither is: if the event fails, the finished response is
    // dropped too, and the general path makes the pair anew without a duplicate.
    if (!continued) return std::nullopt;
    Messages messages;
    messages.reserve(2);
    messages.push_back(std::move(*response));
    messages.push_back(std::move(*continued));
    return messages;
}

// The answer of a control request its host has taken.
Result<Messages> control_answer(const NativeRuntimeState& state, const json::object& request) {
    const auto command = command_text(request);
    const bool pause = command == "pause";
    // The response and its event in one message storage: they go out and
    // are dropped together.
    const auto storage = message::message_storage();
    // Only the three steps try the written form; continue has a body member of its own, and pause
    // has no event.
    if (!pause && command != "continue")
        if (auto written = written_step_answer(state, request, command, storage)) return std::move(*written);
    json::object body(storage);
    if (command == "continue") body["allThreadsContinued"] = true;
    auto response = response_envelope(state, request, std::move(body));
    if (!response) return std::unexpected(std::move(response).error());
    Messages messages;
    messages.reserve(pause ? 1 : 2);
    messages.push_back(std::move(*response));
    // The thread is read after clear_stop_state has run, so that function must leave
    // stopped_thread in place. Pause sends its response alone, because the program was not stopped
    // and so does not continue.
    if (!pause) messages.push_back(continued_value(state.stopped_thread->id, storage));
    return messages;
}

}  // namespace

std::optional<json::object> written_step_response(std::int32_t request_seq, std::string_view command,
                                                  json::storage_ptr storage) {
    if (request_seq < 1) return std::nullopt;
    message::WrittenMessageWriter out(message::MessageKind::Response, command, true, std::move(storage));
    // The fixed text has its keys in alphabetical order, and the sequence number is left as a
    // marked place. A member added to the general success response has to be added here as well,
    // or the two forms drift apart. For next with request_seq 7 the text begins
    // {"body":{},"command":"next","request_seq":7.
    out.raw(R"({"body":{},"command":)").string(command).raw(R"(,"request_seq":)").integer(request_seq);
    out.raw(R"(,"seq":)").seq_here().raw(R"(,"success":true,"type":"response"})");
    return std::move(out).finish();
}

json::object continued_value(std::int32_t thread_id, json::storage_ptr storage) {
    // The body uses the same storage as the envelope, so it can be moved in without copying its
    // elements.
    json::object body({{"threadId", thread_id}, {"allThreadsContinued", true}}, storage);
    // Room for the `seq` the session numbers it with (no growth then).
    return json::object({{"type", "event"}, {"event", "continued"}, {"body", std::move(body)}}, 4, storage);
}

std::optional<json::object> written_continued(std::int32_t thread_id, json::storage_ptr storage) {
    message::WrittenMessageWriter out(message::MessageKind::Event, "continued", false, std::move(storage));
    out.raw(R"({"body":{"allThreadsContinued":true,"threadId":)").integer(thread_id);
    out.raw(R"(},"event":"continued","seq":)").seq_here().raw(R"(,"type":"event"})");
    return std::move(out).finish();
}

json::object stopped_value(std::string_view reason, std::int32_t thread_id, json::storage_ptr storage) {
    json::object body({{"reason", reason}, {"threadId", thread_id}, {"allThreadsStopped", true}}, storage);
    // Room for the `seq` the session numbers it with (no growth then).
    return json::object({{"type", "event"}, {"event", "stopped"}, {"body", std::move(body)}}, 4, storage);
}

// The reason goes through the writer's string step because it is the caller's text; the raw parts
// are fixed JSON. They must match the members of stopped_value.
std::optional<json::object> written_stopped(std::string_view reason, std::int32_t thread_id,
                                            json::storage_ptr storage) {
    message::WrittenMessageWriter out(message::MessageKind::Event, "stopped", false, std::move(storage));
    out.raw(R"({"body":{"allThreadsStopped":true,"reason":)").string(reason).raw(R"(,"threadId":)").integer(thread_id);
    out.raw(R"(},"event":"stopped","seq":)").seq_here().raw(R"(,"type":"event"})");
    return std::move(out).finish();
}

Awaitable<Result<Messages>> answer_control(NativeRuntimeState& state, const json::object& request) {
    auto prepared = prepare_control(state, request);
    if (!prepared) co_return std::unexpected(std::move(prepared).error());
    // Parked: the empty list tells the caller that the request was taken and has no answer yet.
    if (!*prepared) co_return Messages{};
    auto sending = server::channel::round_trip(*state.channel, std::move((*prepared)->native_request), *state.shutdown);
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent).error());
    // Stored only once the request was written, so a failed send leaves the earlier target. For
    // continue and pause this stores none, which clears the target of a previous step.
    state.step_caller_target = std::move((*prepared)->caller);
    co_return control_answer(state, request);
}

json::object console_state_flags(const NativeRuntimeState& state) {
    json::object flags;
    flags["consoleLocalsPending"] = state.locals_selection.pending_inspection.has_value();
    flags["consoleEvaluationPending"] = state.pending_evaluation.has_value();
    flags["consoleControlDeferred"] = state.pending_control.has_value();
    flags["consoleBreakpointsPending"] = state.breakpoint_write.has_value();
    // The other flags only tell whether a slot is filled; this one runs the stop check afresh on
    // each call.
    flags["consoleFrameVerified"] = verified_stop_position(state).has_value();
    return flags;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::control
