#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/diagnostics.hpp"
#include "zoredidaruv/src/debugger/dap/session/sources.hpp"

#include "base/async/select.hpp"

#include <array>

namespace zoredidaruv::debugger::dap::session {

namespace json = boost::json;

namespace {

bool is_terminated_event(const json::object& message) {
    const auto* type = message.if_contains("type");
    const auto* event = message.if_contains("event");
    return type && type->is_string() && type->get_string() == "event" && event && event->is_string() &&
           event->get_string() == "terminated";
}

// Queues a permitted message, or reports why it was not queued.
enum class Placement { Queued, Dropped };

base::async::Awaitable<Result<Placement>> place_message(DapSessionState& state, DapMessage message) {
    auto& shared = *state.shared;
    if (state.stopping) {
        auto place = state.output.try_reserve();
        if (!place) co_return std::unexpected(conflict_error(kFinalMessagesText));
        std::move(*place).send(std::move(message));
        co_return Placement::Queued;
    }
    auto deadline =
        deadline_after(state.clock().now(), shared.limits.coordination_timeout).value_or(base::async::TimePoint::max());
    if (state.grace_deadline && *state.grace_deadline < deadline) deadline = *state.grace_deadline;

    base::async::WatchSource<bool> closing(shared.closing.subscribe(), [](bool set) { return set; });
    PlaceSource<DapMessage> place(state.output);
    DeadlineSource expiry(state.clock(), deadline);
    std::array<base::async::SelectSource*, 3> sources{&closing, &place, &expiry};
    auto selecting = base::async::select_in_order(sources);
    const auto winner = co_await std::move(selecting);
    switch (winner) {
    case 0: co_return Placement::Dropped;
    case 1: {
        auto permit = place.take();
        if (!permit) co_return std::unexpected(input_closed_error(shared));
        std::move(*permit).send(std::move(message));
        co_return Placement::Queued;
    }
    default: co_return std::unexpected(conflict_error("DAP output queue deadline exceeded"));
    }
}

}  // namespace

std::int64_t error_id(zezuz::ErrorCategory category) {
    switch (category) {
    case zezuz::ErrorCategory::InvalidInput: return 1001;
    case zezuz::ErrorCategory::Conflict: return 1002;
    default: return 1003;
    }
}

json::object error_response(std::int32_t request_seq, std::string_view command, std::string_view text,
                            zezuz::ErrorCategory category, const ErrorDetails& details) {
    json::object variables;
    if (details.diagnostics)
        for (auto& [key, value] : native::diagnostics::flat_text(*details.diagnostics)) variables[key] = value;
    for (const auto& [key, value] : details.variables) variables[key] = value;
    variables["category"] = zezuz::error::to_string(category);

    json::object error;
    error["id"] = details.id.value_or(error_id(category));
    error["format"] = text;
    error["variables"] = std::move(variables);
    error["showUser"] = details.show_user;
    error["sendTelemetry"] = false;

    json::object body;
    body["error"] = std::move(error);
    if (details.diagnostics) body["zezuz"] = json::object{{"diagnostics", *details.diagnostics}};

    json::object response;
    response["type"] = "response";
    response["request_seq"] = request_seq;
    response["success"] = false;
    response["command"] = command;
    response["message"] = text;
    response["body"] = std::move(body);
    return response;
}

json::object success_response(std::int32_t request_seq, std::string_view command, json::value body) {
    // In the body's storage, so that the body is moved in, not copied.
    json::object response(body.storage());
    response["type"] = "response";
    response["request_seq"] = request_seq;
    response["success"] = true;
    response["command"] = command;
    response["body"] = std::move(body);
    return response;
}

base::async::Awaitable<Result<void>> send_message(DapSessionState& state, json::object message) {
    const bool terminated = is_terminated_event(message);
    if (state.outgoing_seq == message::kMaxSeq)
        co_return std::unexpected(protocol_error("DAP outgoing sequence exhausted"));
    message["seq"] = ++state.outgoing_seq;
    auto decoded = message::decode_message(json::value(std::move(message)));
    if (!decoded) co_return std::unexpected(std::move(decoded).error());
    if (decoded->size > state.shared->limits.max_message_bytes)
        co_return std::unexpected(protocol_error("outgoing DAP message exceeds session limit"));
    auto placing = place_message(state, std::move(*decoded));
    auto placed = co_await std::move(placing);
    if (!placed) co_return std::unexpected(std::move(placed).error());
    if (*placed == Placement::Queued && terminated) state.terminated = true;
    co_return Result<void>();
}

base::async::Awaitable<Result<void>> send_success_response(DapSessionState& state, const DapMessage& request,
                                                           json::value body) {
    auto sending = send_message(state, success_response(request.seq, message::validated_command(request), std::move(body)));
    co_return co_await std::move(sending);
}

base::async::Awaitable<Result<void>> send_error_response(DapSessionState& state, const DapMessage& request,
                                                         std::string_view text, zezuz::ErrorCategory category,
                                                         ErrorDetails details) {
    auto sending =
        send_message(state, error_response(request.seq, message::validated_command(request), text, category, details));
    co_return co_await std::move(sending);
}

base::async::Awaitable<Result<void>> send_admission_failure(DapSessionState& state, const DapMessage& request,
                                                            zezuz::ErrorCategory category) {
    ErrorDetails details;
    details.variables["origin"] = "admission";
    details.id = category == zezuz::ErrorCategory::Conflict ? 1002 : 1003;
    auto sending = send_message(state, error_response(request.seq, message::validated_command(request),
                                                      kAdmissionFailureText, category, details));
    co_return co_await std::move(sending);
}

}  // namespace zoredidaruv::debugger::dap::session
