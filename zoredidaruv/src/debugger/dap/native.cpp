/*
 * Decides which part of the debugger answers a client's request once the program has started. A
 * request passes a chain of refusals, then the runtime's own handler, and only what that handler
 * leaves open reaches the fallbacks at the end. Those build their replies through one envelope
 * helper. Reading a source whose text is not held yet sends a page request instead and leaves its
 * marks in the session state. When that send fails, it sets the flag that makes the first refusal
 * turn down later requests.
 */
#include "zoredidaruv/src/debugger/dap/native.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints.hpp"
#include "zoredidaruv/src/debugger/dap/native/sources.hpp"
#include "zoredidaruv/src/debugger/server/channel/channel.hpp"

#include <array>

#include <algorithm>

namespace zoredidaruv::debugger::dap::native {

namespace json = boost::json;

bool all_lines_valid(const json::array& breakpoints) {
    return std::all_of(breakpoints.begin(), breakpoints.end(), [](const json::value& breakpoint) {
        const auto* object = breakpoint.if_object();
        return object && is_line_value(object->if_contains("line"));
    });
}

// A null response, a missing member and a member of another type all count as failure, so
// `"success": 1` gives false. The type has to be tested first because get_bool does not check it.
bool response_succeeded(const json::object* response) {
    if (!response) return false;
    const auto* success = response->if_contains("success");
    return success && success->is_bool() && success->get_bool();
}

}  // namespace zoredidaruv::debugger::dap::native

namespace zoredidaruv::debugger::dap::native::owner {

namespace {

namespace json = boost::json;
using base::async::Awaitable;
using runtime::Messages;

// Commands refused while `pending_control` is set, compared byte for byte. Keep the array size
// equal to the list: a larger one would add empty entries, and those equal the empty name
// command_of gives for a request without a command.
constexpr std::array<std::string_view, 12> kWaitingControlRefuses = {
    "next",     "pause",       "source",          "stepIn",          "stepOut",          "evaluate",
    "continue", "variables",   "setVariable",     "setBreakpoints",  "zezuz/readValue", "configurationDone"};

// The view points into the request's own string, so it is valid only as long as the request is. A
// missing or non-string command gives an empty view, which matches none of the names routed below.
std::string_view command_of(const json::object& request) {
    const auto* command = request.if_contains("command");
    return command && command->is_string() ? std::string_view(command->get_string()) : std::string_view();
}

// Null stands for both absent arguments and arguments that are not an object; callers answer the
// two alike.
const json::object* arguments_of(const json::object& request) {
    const auto* arguments = request.if_contains("arguments");
    return arguments ? arguments->if_object() : nullptr;
}

Result<Messages> one_response(runtime::NativeRuntimeState& state, const json::object& request, json::object body) {
    auto response = state.behaviour->response_envelope(state, request, std::move(body));
    if (!response) return std::unexpected(std::move(response).error());
    Messages messages;
    messages.push_back(std::move(*response));
    return messages;
}

// `state` and `request` are references used across the awaits, so both must outlive this
// coroutine.
Awaitable<Result<Messages>> compiled_source(runtime::NativeRuntimeState& state, const json::object& request,
                                            CancellationReceiver cancel, base::async::Clock& clock) {
    const auto* arguments = arguments_of(request);
    const auto* value = arguments ? arguments->if_contains("sourceReference") : nullptr;
    if (!is_line_value(value))
        co_return std::unexpected(invalid_input_error("source requires a positive compiled sourceReference"));
    // The cast loses nothing: is_line_value has already held the number to 1 to 2,147,483,647, the
    // top of int32.
    const auto reference = static_cast<std::int32_t>(*arguments::integer_value(value));
    auto content = sources::source_content_body(state.sources, reference);
    if (!content) co_return std::unexpected(std::move(content).error());
    // Two layers are told apart here: the Result carries a failed lookup, the optional inside it
    // says whether the text is already held. Only a missing text goes on to ask the engine.
    if (*content) {
        auto warning = sources::held_source_warning(state.sources, reference);
        if (!warning) co_return std::unexpected(std::move(warning).error());
        auto answer = one_response(state, request, std::move(**content));
        if (!answer) co_return std::unexpected(std::move(answer).error());
        // The warning goes in front, so the client gets it before the response it belongs to.
        if (*warning) answer->insert(answer->begin(), std::move(**warning));
        co_return std::move(*answer);
    }

    // Held text was answered above even while receipts drain, since it needs nothing from the
    // engine. Only a new read is refused.
    if (runtime::inspection_receipts_draining(state))
        co_return std::unexpected(conflict_error("unverified native read receipts are still draining"));
    if (auto begun = sources::begin_source_read(state.sources, reference); !begun)
        co_return std::unexpected(std::move(begun).error());
    // The request's number and the deadline are stored before the send is awaited, so they are in
    // place when the page arrives. The 15 seconds therefore also cover building and sending the
    // request.
    state.pending_source_request = arguments::integer_value(request.if_contains("seq")).value_or(0);
    state.source_page_receipt_deadline = deadline_after(clock.now(), seconds(15));
    auto page = state.behaviour->build_page_request(state);
    if (!page) co_return std::unexpected(std::move(page).error());

    server::channel::NativeCommand command{server::channel::CommandKind::Inspection, kSourcePageRequest,
                                           base::SecureBuffer(std::span<const std::uint8_t>(*page))};
    auto sending = server::channel::round_trip(*state.channel, std::move(command), std::move(cancel));
    if (auto sent = co_await std::move(sending); !sent) {
        // The request may be partly written: the engine takes no more.
        state.native.engine_failed = true;
        // `engine_failed` stops later requests in route_native_request; this flag carries the
        // failure to whoever shares the channel state.
        if (state.channel_state) server::channel::set_channel_flag(*state.channel_state);
        co_return std::unexpected(std::move(sent).error());
    }
    // The pending read is looked up only after the await, because the state can change while the
    // coroutine is suspended. `page_sent` is set once the write has succeeded, and finding it
    // already set is a protocol error.
    auto& pending = state.sources.pending_read;
    if (!pending) co_return std::unexpected(protocol_error("native source page write has no pending read"));
    if (pending->page_sent) co_return std::unexpected(protocol_error("native source page was already sent"));
    pending->page_sent = true;
    co_return Messages{};
}

// The answers are made from the request alone, without a word to the engine. The size check lets
// 4096 breakpoints through and refuses 4097.
Result<Messages> unverified_breakpoints(runtime::NativeRuntimeState& state, const json::object& request) {
    const auto* arguments = arguments_of(request);
    if (!arguments) return std::unexpected(invalid_input_error("invalid setBreakpoints arguments"));
    const auto* requested = arguments->if_contains("breakpoints");
    if (!requested || !requested->is_array() || requested->get_array().size() > kMaxBreakpointsPerSet)
        return std::unexpected(invalid_input_error("invalid breakpoint set"));
    auto answers = breakpoint_from_request(requested->get_array());
    if (!answers) return std::unexpected(std::move(answers).error());
    json::array list;
    for (auto& answer : *answers) list.emplace_back(std::move(answer));
    json::object body;
    body["breakpoints"] = std::move(list);
    return one_response(state, request, std::move(body));
}

}  // namespace

Awaitable<Result<Messages>> route_native_request(runtime::NativeRuntimeState& state, const json::object& request,
                                                 CancellationReceiver cancel, base::async::Clock& clock) {
    if (state.native.stopping || state.native.engine_failed)
        co_return std::unexpected(invalid_input_error("native engine is stopping"));
    // A value from the guard is the whole answer, success or error, and ends the routing before
    // the checks on pending work.
    if (auto guarded = state.behaviour->guard_logpoint_processing(state, request)) co_return std::move(*guarded);
    const auto command = command_of(request);
    // Only a pending assignment blocks `source` here; a pending evaluation of another kind lets it
    // pass.
    if (command == "source" && state.pending_evaluation &&
        std::holds_alternative<runtime::assignment::PendingAssignment>(*state.pending_evaluation))
        co_return std::unexpected(invalid_input_error("variable change inspection is already pending"));
    if (state.pending_control &&
        std::find(kWaitingControlRefuses.begin(), kWaitingControlRefuses.end(), command) !=
            kWaitingControlRefuses.end())
        co_return std::unexpected(conflict_error("native control is already waiting for current inspection"));

    // An empty optional from the handler means that the runtime left the request open, and only
    // then do the fallbacks below run. Anything it did answer goes through answer_set_breakpoints,
    // whatever the command was.
    auto handling = state.behaviour->handle_request(state, request);
    auto handled = co_await std::move(handling);
    if (!handled) co_return std::unexpected(std::move(handled).error());
    if (*handled) co_return state.behaviour->answer_set_breakpoints(state, std::move(**handled));

    if (command == "source") {
        auto reading = compiled_source(state, request, std::move(cancel), clock);
        co_return co_await std::move(reading);
    }
    if (command == "setBreakpoints") co_return unverified_breakpoints(state, request);
    if (command == "loadedSources") {
        auto body = sources::loaded_sources_body(state.sources);
        if (!body) co_return std::unexpected(std::move(body).error());
        co_return one_response(state, request, std::move(*body));
    }
    co_return std::unexpected(unsupported_error("native engine operation is not wired yet"));
}

}  // namespace zoredidaruv::debugger::dap::native::owner
