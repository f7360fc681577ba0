/*
 * Obtains a CALL's parameter values by asking the editor and waiting for its answer. The outer
 * coroutine fixes one deadline and asks again while answers arrive but cannot be read or bound; a
 * failure of the wait itself ends the entry at once. The inner coroutine places the sending half
 * of a oneshot in the execution slot, sends the event, then sleeps on the slot's waiter and polls
 * the receiving half. A stop is tested before the deadline, and the deadline before the answer, so
 * an answer that comes too late is not taken.
 */
#include "DEVORO/editor/src/editor/parameters/entry.hpp"

#include "DEVORO/editor/src/editor/execution/parameters_json.hpp"
#include "DEVORO/editor/src/editor/session/run/call/inputs.hpp"
#include "DEVORO/editor/src/editor/session/run/outcome.hpp"
#include "DEVORO/editor/src/editor/controller/state.hpp"

#include "base/async/deadline.hpp"
#include "base/async/oneshot.hpp"
#include "base/bytes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace devoro::editor::execution {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

}  // namespace

std::string new_challenge_id() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may deliver fewer bytes than asked, so each call fills only the rest, starting
        // behind what is there.
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            // An interrupted call wrote nothing and is simply repeated. Errors must leave here,
            // before n is cast to an unsigned size.
            if (errno == EINTR) continue;
            throw std::runtime_error("the system's random source failed");
        }
        filled += static_cast<std::size_t>(n);
    }
    return base::to_hex(bytes, base::HexCase::Upper);
}

asio::awaitable<std::expected<std::vector<Input>, ParameterEntryFailure>> await_parameters(
    std::shared_ptr<ExecutionSlot> slot, const std::vector<sql::query::call::SqlCallParameter>& markers,
    base::async::TimePoint deadline, std::uint32_t attempt) {
    using Failure = ParameterEntryFailure;
    base::async::Clock& clock = slot->clock();
    const auto now = clock.now();
    const auto remaining = deadline > now ? deadline - now : base::async::Duration::zero();
    const auto remaining_ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    // The cast to milliseconds truncates, so 0.9 ms left counts as timed out and the event never
    // announces a remainingMs of 0.
    if (remaining_ms <= 0) co_return std::unexpected(Failure::TimedOut);
    // The bounds agree with kEntryTime and kEntryAttempts; raising either constant alone would
    // make attempts end as Unavailable.
    if (remaining_ms > 120'000 || attempt < 1 || attempt > 3) co_return std::unexpected(Failure::Unavailable);

    json::array parameters = describe_parameters(markers);
    const bool any_array = std::ranges::any_of(markers, [](const auto& marker) { return marker.shape.array; });
    if (parameters.empty() || parameters.size() > 128) co_return std::unexpected(Failure::Unavailable);

    const std::string challenge_id = new_challenge_id();
    auto [responder, reply] = base::async::oneshot<std::vector<Input>>();
    if (stop_requested(*slot)) co_return std::unexpected(Failure::Stopped);
    auto installed = install_challenge(*slot, challenge_id, deadline, std::move(responder));
    // A stop can be what kept the challenge out, so the slot is asked again to pick the reason.
    if (!installed) co_return std::unexpected(stop_requested(*slot) ? Failure::Stopped : Failure::Unavailable);
    // From here the challenge leaves the slot however this attempt ends.
    ParameterWaitGuard guard(slot, challenge_id);
    auto route = event_base(*slot);
    if (!route) co_return std::unexpected(Failure::Unavailable);

    // The template is moved out of the route; from here on only its sender is used.
    json::object event = std::move(route->event_template);
    event["event"] = "parametersRequired";
    if (any_array) event["parameterVersion"] = 2;
    event["executionVersion"] = installed->version;
    event["runId"] = installed->runId;
    event["runSeq"] = installed->runSeq;
    event["stamp"] = installed->stamp;
    event["index"] = installed->index;
    event["challengeId"] = challenge_id;
    event["remainingMs"] = remaining_ms;
    event["attempt"] = attempt;
    // A later attempt happens only because the previous answer was refused, so attempts 2 and 3
    // carry the error and the first carries null.
    event["validationError"] = attempt == 1 ? json::value(nullptr) : json::value("invalidParameters");
    event["parameters"] = std::move(parameters);
    // Measured on the finished event, since the parameter descriptions add to the template's size.
    if (session::run::compact_json_size(event) > kMaxEventBytes) co_return std::unexpected(Failure::Unavailable);
    if (!route->sender.try_send(json::value(std::move(event)))) {
        request_stop(*slot);
        co_return std::unexpected(Failure::Unavailable);
    }

    for (;;) {
        // Registered before the state is examined, so that a change arriving between the checks
        // and the wait still finds a waiter. The result of the timed wait is ignored: each round
        // judges the state afresh.
        auto waiter = slot->register_waiter();
        if (stop_requested(*slot)) co_return std::unexpected(Failure::Stopped);
        if (clock.now() >= deadline) co_return std::unexpected(Failure::TimedOut);
        if (auto ready = reply.try_recv()) co_return std::move(*ready);
        else if (ready.error() == base::async::OneshotReceiver<std::vector<Input>>::TryRecvError::Closed) {
            // The sender is gone without an answer. Stop and deadline are tested once more, as
            // either may have come since the checks above and is the more exact reason.
            if (stop_requested(*slot)) co_return std::unexpected(Failure::Stopped);
            if (clock.now() >= deadline) co_return std::unexpected(Failure::TimedOut);
            co_return std::unexpected(Failure::Unavailable);
        }
        // A wake-up (cancel, close, or the answer's hand-over) or the deadline.
        co_await base::async::timeout(clock, deadline - clock.now(), waiter.wait());
    }
}

}  // namespace devoro::editor::execution

namespace devoro::editor::parameters {
namespace asio = boost::asio;

// The coroutine keeps references and a view across its waits, so the caller must keep the markers,
// the state and the identity's text alive until it ends.
asio::awaitable<ParameterEntry> enter_call_parameters(const std::vector<sql::query::call::SqlCallParameter>& markers,
                                                      SqlEditorState& state, std::string_view identity) {
    base::async::Clock& clock = state.slot->clock();
    // Shared by all attempts: a wrong answer after 50 seconds leaves 70 for the others together.
    const auto deadline = clock.now() + kEntryTime;
    ParameterEntry entry{std::unexpected(execution::ParameterEntryFailure::Invalid), {}};
    for (std::uint32_t attempt = 1; attempt <= kEntryAttempts; ++attempt) {
        const auto started = clock.now();
        auto inputs = co_await execution::await_parameters(state.slot, markers, deadline, attempt);
        // Adds up only the waiting; reading and binding the values are not counted.
        entry.time += clock.now() - started;
        if (!inputs) {
            entry.values = std::unexpected(inputs.error());
            co_return entry;
        }
        // The answer was accepted inside the wait, but a stop or the deadline may have come since,
        // and both outrank it.
        if (execution::stop_requested(*state.slot)) {
            entry.values = std::unexpected(execution::ParameterEntryFailure::Stopped);
            co_return entry;
        }
        if (clock.now() >= deadline) {
            entry.values = std::unexpected(execution::ParameterEntryFailure::TimedOut);
            co_return entry;
        }
        auto values = session::run::call::read_call_inputs(*inputs);
        // A failed conversion, an absent database and a refused binding all use up the attempt and
        // lead to the next challenge.
        if (values && state.database && session::run::call::bind_run_call(*state.database, identity, *values)) {
            entry.values = std::move(*values);
            co_return entry;
        }
    }
    entry.values = std::unexpected(execution::ParameterEntryFailure::Invalid);
    co_return entry;
}

}  // namespace devoro::editor::parameters
