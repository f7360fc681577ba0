/*
 * Builds a session's responses, numbers its outgoing messages and hands them to the transport. A
 * JSON object first goes through number_and_check, which turns it into a DapMessage; place_message
 * or one of the batch functions then either writes it through shared.direct_output or puts it on
 * state.output. Both ways share shared.unwritten, which is read and raised under output_lock so
 * that a direct write cannot overtake a queued message. Numbering comes before placing, and
 * state.terminated is set only once a `terminated` event has been placed.
 */
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/diagnostics.hpp"
#include "zoredidaruv/src/debugger/dap/session/sources.hpp"

#include "base/async/select.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <span>

namespace zoredidaruv::debugger::dap::session {

namespace json = boost::json;

namespace {

bool is_terminated_event(const json::object& message) {
    // A message that has written parts is judged by them alone; the member lookup below serves
    // plain JSON objects, where a missing or non-string `type` or `event` simply means no.
    if (const auto parts = message::written_parts(message))
        return parts->kind == message::MessageKind::Event && parts->name == "terminated";
    const auto* type = message.if_contains("type");
    const auto* event = message.if_contains("event");
    return type && type->is_string() && type->get_string() == "event" && event && event->is_string() &&
           event->get_string() == "terminated";
}

// Queues a permitted message, or reports why it was not queued.
enum class Placement { Queued, Dropped };

// Puts a message on the output queue, counted as not yet written.
void queue_message(DapSessionShared& shared, base::async::SendPermit<DapMessage> place, DapMessage message) {
    // The count goes up before the send and under the same lock, so a sender that tries a direct
    // write next finds unwritten above zero and queues behind this message.
    std::lock_guard lock(shared.output_lock);
    ++shared.unwritten;
    std::move(place).send(std::move(message));
}

// Without waiting: the message written by the session itself while the
// transport has none of its messages queued or in hand, else queued when
// there is a free place; the queue's refusal otherwise (the message then
// untouched).
std::expected<void, base::async::TrySendError> place_at_once(DapSessionState& state, DapMessage& message) {
    auto& shared = *state.shared;
    // Held from the test of unwritten to the write or the send: if it were released between them,
    // another sender could place a message in the gap and the order would no longer hold.
    std::lock_guard lock(shared.output_lock);
    if (shared.direct_output && shared.unwritten == 0 && shared.direct_output->try_write(std::span(&message, 1)))
        return {};
    auto place = state.output.try_reserve();
    if (!place) return std::unexpected(place.error());
    ++shared.unwritten;
    std::move(*place).send(std::move(message));
    return {};
}

// Dropped is an outcome, not an error: the session is closing and the message goes nowhere. Queued
// also covers a message that was written directly. Once the session is stopping, the closing
// signal is ignored and nothing waits, so the final messages either find room at once or fail with
// a conflict.
base::async::Awaitable<Result<Placement>> place_message(DapSessionState& state, DapMessage message) {
    auto& shared = *state.shared;
    if (state.stopping) {
        if (!place_at_once(state, message)) co_return std::unexpected(conflict_error(kFinalMessagesText));
        co_return Placement::Queued;
    }
    // What the wait below would find at once, without building it: the
    // close first, then a free place.
    if (shared.closing.borrow()) co_return Placement::Dropped;
    // Only a closed queue ends the call here. On any other refusal the message is still intact,
    // and the wait below can move it into the queue later.
    if (auto placed = place_at_once(state, message)) co_return Placement::Queued;
    else if (placed.error() == base::async::TrySendError::Closed) co_return std::unexpected(input_closed_error(shared));
    // When deadline_after yields no value, the coordination timeout sets no limit. The grace
    // deadline can only shorten the wait: at 10 s with a timeout of 5 s and a grace deadline of 12
    // s, waiting ends at 12 s, not 15 s.
    auto deadline =
        deadline_after(state.clock().now(), shared.limits.coordination_timeout).value_or(base::async::TimePoint::max());
    if (state.grace_deadline && *state.grace_deadline < deadline) deadline = *state.grace_deadline;

    base::async::WatchSource<bool> closing(shared.closing.subscribe(), [](bool set) { return set; });
    PlaceSource<DapMessage> place(state.output);
    DeadlineSource expiry(state.clock(), deadline);
    // The position in this array is the number the switch tests, so the two must change together.
    // The closing signal stands first to take precedence over a free place, as in the checks made
    // before the wait.
    std::array<base::async::SelectSource*, 3> sources{&closing, &place, &expiry};
    auto selecting = base::async::select_in_order(sources);
    const auto winner = co_await std::move(selecting);
    switch (winner) {
    case 0: co_return Placement::Dropped;
    case 1: {
        // The place source can also win without a permit; that is reported as the closed input,
        // the same error as for a closed queue above.
        auto permit = place.take();
        if (!permit) co_return std::unexpected(input_closed_error(shared));
        queue_message(shared, std::move(*permit), std::move(message));
        co_return Placement::Queued;
    }
    default: co_return std::unexpected(conflict_error("DAP output queue deadline exceeded"));
    }
}

// Numbers a message from the session's counter and checks it against the
// message rules and the session's byte limit.
Result<DapMessage> number_and_check(DapSessionState& state, json::object message) {
    // Tested before the increment, so the counter cannot pass kMaxSeq: at kMaxSeq - 1 a message
    // still gets kMaxSeq, and the next one is refused. A message that fails a later check has used
    // up its number, so numbers rise but may skip.
    if (state.outgoing_seq == message::kMaxSeq) return std::unexpected(protocol_error("DAP outgoing sequence exhausted"));
    // A message written where it was made gets its number written in.
    const bool written = message::written_parts(message).has_value();
    auto decoded = written ? message::number_written(std::move(message), ++state.outgoing_seq) : [&] {
        message["seq"] = ++state.outgoing_seq;
        return message::decode_message(json::value(std::move(message)));
    }();
    if (!decoded) return std::unexpected(std::move(decoded).error());
    // Measured on the numbered message, and a size equal to the limit still passes.
    if (decoded->size > state.shared->limits.max_message_bytes)
        return std::unexpected(protocol_error("outgoing DAP message exceeds session limit"));
    return decoded;
}

// A batch's messages in place for the few of a step (a response and an
// event, or a stop): no allocation for the lists themselves.
constexpr std::size_t kInlineBatch = 4;

// A batch numbered and checked in order, up to the first message that fails.
struct NumberedBatch {
    boost::container::small_vector<DapMessage, kInlineBatch> checked;
    // Which of them is a `terminated` event.
    boost::container::small_vector<bool, kInlineBatch> ends;
    std::optional<ZezuzError> failure;
};

// checked[i] and ends[i] describe the same message, so the two lists must grow together. With
// three messages of which the second fails, checked holds one, failure holds the second's error,
// and the third is neither numbered nor moved from.
NumberedBatch number_batch(DapSessionState& state, std::vector<json::object>& batch) {
    NumberedBatch out;
    out.checked.reserve(batch.size());
    out.ends.reserve(batch.size());
    for (auto& message : batch) {
        // Has to be asked before number_and_check, which takes the object's contents away.
        const bool terminated = is_terminated_event(message);
        auto numbered = number_and_check(state, std::move(message));
        if (!numbered) {
            out.failure = std::move(numbered).error();
            break;
        }
        out.checked.push_back(std::move(*numbered));
        out.ends.push_back(terminated);
    }
    return out;
}

}  // namespace

std::optional<Result<void>> send_messages_at_once(DapSessionState& state, std::vector<json::object>& batch) {
    auto& shared = *state.shared;
    // Every return of nullopt lies above number_batch, so the caller can pass the same batch to
    // send_messages with no number spent. Stopping, grace and closing sessions are left to that
    // path, which has the rules for them.
    if (state.stopping || state.grace_deadline || shared.closing.borrow()) return std::nullopt;
    // Ensures that the counter cannot run out in the middle of the batch: with two numbers left, a
    // batch of two goes on and a batch of three is turned away here.
    if (batch.size() > static_cast<std::size_t>(message::kMaxSeq - state.outgoing_seq)) return std::nullopt;
    // A place for each message first, so that none of them, once numbered,
    // has to wait.
    boost::container::small_vector<base::async::SendPermit<DapMessage>, kInlineBatch> places;
    places.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto place = state.output.try_reserve();
        if (!place) return std::nullopt;
        places.push_back(std::move(*place));
    }
    // After a failed check there are fewer messages than places; the surplus permits stay unused
    // and go when the function returns.
    auto [checked, ends, failure] = number_batch(state, batch);
    const bool terminated = std::find(ends.begin(), ends.end(), true) != ends.end();
    batch.clear();
    if (!checked.empty()) {
        // One lock spans the whole batch, so no other sender's message can come between its
        // members. The direct write is offered all messages in one call; if it is not taken, each
        // message goes through the permit reserved for its index.
        std::lock_guard lock(shared.output_lock);
        if (!shared.direct_output || shared.unwritten != 0 ||
            !shared.direct_output->try_write(std::span(checked.data(), checked.size()))) {
            for (std::size_t i = 0; i < checked.size(); ++i) {
                ++shared.unwritten;
                std::move(places[i]).send(std::move(checked[i]));
            }
        }
    }
    if (terminated) state.terminated = true;
    if (failure) return Result<void>(std::unexpected(std::move(*failure)));
    return Result<void>();
}

std::int64_t error_id(zezuz::ErrorCategory category) {
    switch (category) {
    case zezuz::ErrorCategory::InvalidInput: return 1001;
    case zezuz::ErrorCategory::Conflict: return 1002;
    default: return 1003;
    }
}

json::object error_response(std::int32_t request_seq, std::string_view command, std::string_view text,
                            zezuz::ErrorCategory category, const ErrorDetails& details) {
    // Later writes win: the diagnostics' texts come first, then details.variables, then the
    // category. A `category` entry given in details is therefore always replaced by the real one.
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

// A null body is still written, as a `body` member holding null.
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
    auto checked = number_and_check(state, std::move(message));
    if (!checked) co_return std::unexpected(std::move(checked).error());
    auto placing = place_message(state, std::move(*checked));
    auto placed = co_await std::move(placing);
    if (!placed) co_return std::unexpected(std::move(placed).error());
    // A message dropped because the session is closing also returns success, so success does not
    // prove that the client gets it. Such a drop must not mark the session as terminated.
    if (*placed == Placement::Queued && terminated) state.terminated = true;
    co_return Result<void>();
}

base::async::Awaitable<Result<void>> send_messages(DapSessionState& state, std::vector<json::object> batch) {
    auto& shared = *state.shared;
    // Numbered and checked first; those before a failure still go, as they
    // would one by one.
    auto [checked, ends, failure] = number_batch(state, batch);
    bool written = false;
    // The same closing rule as in place_message: a closing session writes nothing more unless it
    // is already stopping. The lock ends with this block, because place_message takes it itself
    // and may suspend.
    if (!checked.empty() && (state.stopping || !shared.closing.borrow())) {
        std::lock_guard lock(shared.output_lock);
        written = shared.direct_output && shared.unwritten == 0 &&
                  shared.direct_output->try_write(std::span(checked.data(), checked.size()));
    }
    if (written) {
        if (std::find(ends.begin(), ends.end(), true) != ends.end()) state.terminated = true;
    } else {
        // Reached when the batch could not go in one piece; each message is then placed by itself
        // and may wait with its own deadline. A placing error ends the loop, leaves the rest
        // unsent and is returned instead of a check failure found earlier.
        for (std::size_t i = 0; i < checked.size(); ++i) {
            auto placing = place_message(state, std::move(checked[i]));
            auto placed = co_await std::move(placing);
            if (!placed) co_return std::unexpected(std::move(placed).error());
            if (*placed == Placement::Queued && ends[i]) state.terminated = true;
        }
    }
    if (failure) co_return std::unexpected(std::move(*failure));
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
    // Set explicitly because error_id would choose differently: InvalidInput gets 1003 here, not
    // 1001, while the `category` variable still names the real category.
    details.id = category == zezuz::ErrorCategory::Conflict ? 1002 : 1003;
    auto sending = send_message(state, error_response(request.seq, message::validated_command(request),
                                                      kAdmissionFailureText, category, details));
    co_return co_await std::move(sending);
}

}  // namespace zoredidaruv::debugger::dap::session
