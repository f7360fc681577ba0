/*
 * Decides who answers one client request and, for those the session answers itself, builds and
 * sends the reply. handle_client_request first asks goes_to_owner: a request that passes is moved
 * into the native owner's queue, and the rest go down a fixed ladder of handlers and refusals.
 * launch and attach fill state.native_owner, to which later requests are then forwarded.
 * forward_at_once is a second way into the same queue and relies on the same goes_to_owner test,
 * so a change to the ladder has to be matched there.
 */
#include "zoredidaruv/src/debugger/dap/session/requests.hpp"

#include "base/log/log.hpp"

#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/native/encoding.hpp"
#include "zoredidaruv/src/debugger/dap/native/object_identity.hpp"
#include "zoredidaruv/src/debugger/dap/session/admission.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"
#include "zoredidaruv/src/debugger/dap/session/predicates.hpp"

#include <boost/json/array.hpp>

#include <algorithm>

namespace zoredidaruv::debugger::dap::session {

namespace json = boost::json;
using zezuz::ErrorCategory;
using base::async::Awaitable;

namespace {

json::array text_array(auto texts) {
    json::array array;
    for (std::string_view text : texts) array.emplace_back(text);
    return array;
}

json::object launch_modes(bool native) {
    json::object modes;
    modes["confirmedNone"] = native;
    modes["manual"] = native;
    modes["discovered"] = native;
    modes["discover"] = false;
    modes["stopOnEntry"] = native;
    return modes;
}

// Both profiles carry the same keys. Without the grant the lists are empty, the flags tied to it
// are false and fullValue is null, so a client need not test whether a key exists.
json::object extension_block(bool native) {
    json::object block;
    block["contractVersion"] = 1;
    block["nativeBuildAvailable"] = true;
    block["executionPolicy"] = native ? "retainedCleanupV1" : "transportOnly";
    block["executionBoundary"] = native ? "nativeStartOnLaunch" : "unavailable";
    block["nativeExecution"] = native;
    block["launch"] = launch_modes(native);
    block["attach"] = native;
    json::array kinds;
    if (native)
        for (auto kind : {native::NativeObjectKind::Program, native::NativeObjectKind::ServiceProgram})
            kinds.emplace_back(native::object_kind_text(kind));
    block["attachProgramKinds"] = std::move(kinds);
    block["attachViewKinds"] =
        native ? text_array(std::array<std::string_view, 3>{"source", "auto", "listing"}) : json::array();
    block["parameterTypes"] = native ? text_array(arguments::kParameterTypeNames) : json::array();
    json::array ccsids;
    if (native)
        for (auto ccsid : native::encoding::kSupportedCcsids) ccsids.emplace_back(ccsid);
    block["supportedCharacterCcsids"] = std::move(ccsids);
    block["preparation"] = false;
    block["editorSourceMapping"] = false;
    // Breakpoints on mounted source members are not offered yet.
    block["mountedSourceBreakpoints"] = false;
    // At these limits the largest value fills 8388608 / 65536 = 128 full chunks.
    if (native)
        block["fullValue"] = json::object{{"contractVersion", 1},
                                          {"maxChunkBytes", 65536},
                                          {"maxValueBytes", 8388608},
                                          {"representation", "nativeFormattedText"}};
    else
        block["fullValue"] = nullptr;
    block["programBinding"] = native ? "nativeSession" : "unavailable";
    block["retainedCleanup"] = true;
    return block;
}

bool is_future_command(std::string_view command) {
    return std::find(kFutureCommands.begin(), kFutureCommands.end(), command) != kFutureCommands.end();
}

bool is_answered_command(std::string_view command) {
    return std::find(kAnsweredCommands.begin(), kAnsweredCommands.end(), command) != kAnsweredCommands.end();
}

// What a client is told of a request this debugger does not answer at all.
std::string unsupported_text(std::string_view command) {
    if (command == "restart") return std::string(kRestartUnsupported);
    // The echoed name is capped: 64 bytes are shown whole, while a 70-byte name becomes its first
    // 64 bytes and an ellipsis.
    constexpr std::size_t kShown = 64;
    std::string shown(command.substr(0, kShown));
    if (command.size() > kShown) shown += "...";
    return "This debugger does not support the " + shown + " request";
}

// Absent arguments and an explicit null look alike to the caller. The reference may point into
// request, so it must not be used after request is moved or destroyed.
const json::value& arguments_or_null(const DapMessage& request) {
    static const json::value null;
    const auto* arguments = request.object().if_contains("arguments");
    return arguments ? *arguments : null;
}

// Turns the result of a send into a request outcome. A failed send becomes the handler's error; a
// reply that was sent, even a refusal, gives Continue.
Awaitable<Result<RequestOutcome>> sent(Awaitable<Result<void>> sending) {
    auto result = co_await std::move(sending);
    if (!result) co_return std::unexpected(std::move(result).error());
    co_return RequestOutcome::Continue;
}

Awaitable<Result<RequestOutcome>> refuse(DapSessionState& state, const DapMessage& request, std::string_view text,
                                         ErrorCategory category, ErrorDetails details = {}) {
    auto sending = send_error_response(state, request, text, category, std::move(details));
    co_return co_await sent(std::move(sending));
}

Awaitable<Result<RequestOutcome>> initialize(DapSessionState& state, const DapMessage& request) {
    if (state.initialized) co_return co_await refuse(state, request, "DAP session is already initialized", ErrorCategory::Conflict);
    auto client = read_variable_client_capabilities(arguments_or_null(request));
    if (!initialize_arguments_valid(request) || !client)
        co_return co_await refuse(state, request, "Invalid DAP initialize arguments", ErrorCategory::InvalidInput);
    // Stored before the reply, while initialized is set only once the send has succeeded. A
    // refused initialize changes neither, so the client may try again with corrected arguments.
    state.client = *client;
    auto sending = send_success_response(state, request, capabilities(state.native_execution));
    auto answered = co_await std::move(sending);
    if (!answered) co_return std::unexpected(std::move(answered).error());
    state.initialized = true;
    co_return RequestOutcome::Continue;
}

Awaitable<Result<RequestOutcome>> disconnect(DapSessionState& state, const DapMessage& request) {
    // The shape must be tested before the flags, because disconnect_flags_clear also passes for
    // arguments that are not an object and for a suspendDebuggee of the wrong type: the string
    // "yes" is not true and would count as clear.
    if (!disconnect_arguments_valid(request))
        co_return co_await refuse(state, request, "Invalid DAP disconnect arguments", ErrorCategory::InvalidInput);
    if (!disconnect_flags_clear(request))
        co_return co_await refuse(state, request, "Disconnect policy override is unsupported", ErrorCategory::Unsupported);
    for (std::string_view flag : {"terminateDebuggee", "restart"})
        if (asks_ignored_flag(request, flag))
            QV_INFO("zoredidaruv::dap",
                    "disconnect with " + std::string(flag) +
                        ": the flag is ignored (not offered); the session's disconnect policy applies");
    // The receipt says that cleanup was accepted, not that it is done. cleanupId is the session
    // token, which publish_session_report also hands to the final report, so the two can be
    // matched.
    json::object receipt;
    receipt["contractVersion"] = 1;
    receipt["cleanupId"] = state.shared->token;
    receipt["acceptance"] = "accepted";
    receipt["cleanupStatus"] = "pending";
    auto answering = send_success_response(state, request, json::object{{"zezuz", std::move(receipt)}});
    auto answered = co_await std::move(answering);
    if (!answered) co_return std::unexpected(std::move(answered).error());
    // The response goes out before the terminated event, and a session already marked terminated
    // sends no such event from here.
    if (state.terminated) co_return RequestOutcome::Stop;
    auto ending = send_message(state, json::object{{"type", "event"}, {"event", "terminated"}});
    auto ended = co_await std::move(ending);
    if (!ended) co_return std::unexpected(std::move(ended).error());
    co_return RequestOutcome::Stop;
}

// An admission refusal: its category only, and why when the session has no
// native part at all.
ErrorDetails admission_details(const ZezuzError& error) {
    // The cause is recognized by comparing the whole display text; for other errors the details
    // stay empty and carry none of that text.
    ErrorDetails details;
    if (error.display() == kDriverUnavailable) details.variables["reason"] = std::string(kDriverUnavailable);
    return details;
}

// Parses the options, has them admitted, then stores the owner. This function sends no reply on
// success: Continue then means that an owner is in place, not that the client was answered.
Awaitable<Result<RequestOutcome>> launch(DapSessionState& state, const DapMessage& request) {
    auto parsed = arguments::parse_launch_arguments(request.object());
    if (!parsed)
        co_return co_await refuse(state, request, "Unsupported or invalid native launch options", parsed.error().category());
    auto admitted = admit_native_launch(state, std::move(*parsed));
    if (!admitted)
        co_return co_await refuse(state, request, "Native debugger startup could not be admitted",
                                  admitted.error().category(), admission_details(admitted.error()));
    // Reached only after admission, so a refused launch leaves native_owner as it was.
    state.native_owner.reset();
    state.native_owner.emplace(std::move(*admitted));
    co_return RequestOutcome::Continue;
}

Awaitable<Result<RequestOutcome>> attach(DapSessionState& state, const DapMessage& request) {
    auto parsed = arguments::parse_attach_arguments(request.object());
    if (!parsed)
        co_return co_await refuse(state, request, "Unsupported or invalid existing-job attach options",
                                  parsed.error().category());
    auto admitted = admit_native_target(state, std::move(*parsed));
    if (!admitted)
        co_return co_await refuse(state, request, "Existing-job attach startup could not be admitted",
                                  admitted.error().category(), admission_details(admitted.error()));
    state.native_owner.reset();
    state.native_owner.emplace(std::move(*admitted));
    co_return RequestOutcome::Continue;
}

Awaitable<Result<RequestOutcome>> exception_breakpoints(DapSessionState& state, const DapMessage& request) {
    const auto* arguments = request.object().if_contains("arguments");
    // This test also protects the get_object call below, which needs arguments to be present and
    // to be an object.
    if (!exception_arguments_valid(arguments))
        co_return co_await refuse(state, request, "Invalid exception breakpoint arguments", ErrorCategory::InvalidInput);
    // A request that sets no filter is accepted: filters as [] gets an empty breakpoints list,
    // while filters as ["all"] is refused as Unsupported.
    if (any_nonempty_array_value(arguments->get_object()))
        co_return co_await refuse(state, request, "Exception breakpoints are unsupported", ErrorCategory::Unsupported);
    auto sending = send_success_response(state, request, json::object{{"breakpoints", json::array()}});
    co_return co_await sent(std::move(sending));
}

// Needs a native_owner to be present. The request is moved away at once, so after a refusal only
// the copy handed back in refused may be read.
Awaitable<Result<RequestOutcome>> forward(DapSessionState& state, DapMessage request) {
    auto refused = forward_to_native_owner(*state.native_owner, std::move(request));
    if (!refused) co_return RequestOutcome::Continue;
    // Conflict stands for a full queue, so the request is kept for later instead of refused.
    // parked holds one request; parking another would replace it.
    if (refused->category == ErrorCategory::Conflict) {
        const auto deadline = deadline_after(state.clock().now(), state.shared->limits.coordination_timeout)
                                  .value_or(base::async::TimePoint::max());
        state.parked.emplace(ParkedRequest{std::move(refused->request), deadline});
        co_return RequestOutcome::Continue;
    }
    auto sending = send_admission_failure(state, refused->request, refused->category);
    co_return co_await sent(std::move(sending));
}

}  // namespace

// These values must agree with the handlers: no exception filters are listed because
// exception_breakpoints refuses a non-empty list, and supportSuspendDebuggee is false because
// disconnect refuses that flag when true.
json::object capabilities(bool native) {
    json::object caps;
    caps["supportsConfigurationDoneRequest"] = native;
    caps["supportsLoadedSourcesRequest"] = native;
    caps["supportsConditionalBreakpoints"] = native;
    caps["supportsHitConditionalBreakpoints"] = native;
    caps["supportsLogPoints"] = native;
    caps["supportsCancelRequest"] = false;
    caps["supportsTerminateRequest"] = false;
    caps["supportTerminateDebuggee"] = false;
    caps["supportSuspendDebuggee"] = false;
    caps["supportsEvaluateForHovers"] = native;
    caps["supportsSetVariable"] = native;
    caps["exceptionBreakpointFilters"] = json::array();
    caps["zezuz"] = extension_block(native);
    return caps;
}

// A place is reserved before the object is moved out, so a failed try still has the whole request
// to give back.
std::optional<ForwardRefusal> forward_to_native_owner(native::owner::NativeOwnerHandle& owner, DapMessage request) {
    auto place = owner.requests.try_reserve();
    if (!place)
        return ForwardRefusal{std::move(request), place.error() == base::async::TrySendError::Full
                                                      ? ErrorCategory::Conflict
                                                      : ErrorCategory::Connection};
    std::move(*place).send(std::move(request.object()));
    return std::nullopt;
}

// Makes the ladder's choice without sending anything. With an owner running, threads gives true,
// while restart gives false because it is not among the answered commands.
bool goes_to_owner(const DapSessionState& state, const DapMessage& request) {
    const std::string_view command = message::validated_command(request);
    if (command == "initialize" || command == "disconnect") return false;
    if (!state.initialized || state.terminated || state.stopping || !state.native_owner) return false;
    // With the grant these two create the owner instead of being passed to it, so the handler must
    // see them.
    if ((command == "launch" || command == "attach") && state.native_execution) return false;
    return is_answered_command(command) && command != "setExceptionBreakpoints";
}

bool forward_at_once(SessionRelay& relay, DapMessage& request) {
    std::lock_guard lock(relay.lock);
    if (!relay.state || !relay.waiting || relay.failure) return false;
    auto& state = *relay.state;
    // A parked or queued request came earlier; sending this one now would let a threads request
    // overtake a stepIn that still waits.
    if (state.parked || state.input.size() != 0 || !goes_to_owner(state, request)) return false;
    // Reserves here because forward_to_native_owner takes the request by value. This way a full
    // queue leaves the caller's request untouched for the ordinary route.
    auto place = state.native_owner->requests.try_reserve();
    if (!place) return false;
    std::move(*place).send(std::move(request.object()));
    return true;
}

// The order of the tests decides which refusal a client sees. A threads request before initialize
// gets kNotInitialized; after initialize but without an owner it falls through to the owner check
// and gets kNotSupportedByProfile.
Awaitable<Result<RequestOutcome>> handle_client_request(DapSessionState& state, DapMessage request) {
    const std::string_view command = message::validated_command(request);
    if (goes_to_owner(state, request)) co_return co_await forward(state, std::move(request));
    // These two come before the state checks: initialize has to work while the session is
    // uninitialized, and disconnect is handled before initialize and after termination alike.
    if (command == "initialize") co_return co_await initialize(state, request);
    if (command == "disconnect") co_return co_await disconnect(state, request);
    if (!state.initialized) co_return co_await refuse(state, request, kNotInitialized, ErrorCategory::InvalidInput);
    if (state.terminated) co_return co_await refuse(state, request, kTerminatedOnlyDisconnect, ErrorCategory::Conflict);
    // While the session is stopping, launch and attach skip these branches and are refused at the
    // owner check, so no new owner is admitted.
    if (command == "launch" && state.native_execution && !state.stopping) co_return co_await launch(state, request);
    if (command == "attach" && state.native_execution && !state.stopping) co_return co_await attach(state, request);
    if (is_future_command(command)) co_return co_await refuse(state, request, kNotYetAvailable, ErrorCategory::Unsupported);
    if (!is_answered_command(command))
        co_return co_await refuse(state, request, unsupported_text(command), ErrorCategory::Unsupported);
    if (command == "setExceptionBreakpoints") co_return co_await exception_breakpoints(state, request);
    if (!state.native_owner || state.stopping)
        co_return co_await refuse(state, request, kNotSupportedByProfile, ErrorCategory::Unsupported);
    co_return co_await forward(state, std::move(request));
}

}  // namespace zoredidaruv::debugger::dap::session
