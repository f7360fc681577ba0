/*
 * Runs one DAP session as a single coroutine task: the start wires up queues, signals and the
 * shared record, then the spawned task handles one event per turn until it has an outcome. Each
 * turn rebuilds its wait sources from the state, opens the relay to other tasks while it waits,
 * shuts it again and only then acts on the winning branch. Sources that take something shut the
 * relay themselves, under its lock, at the moment of taking. After the loop, a native owner is
 * told to terminate and awaited before the guard publishes the result.
 */
#include "zoredidaruv/src/debugger/dap/session/task.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"
#include "zoredidaruv/src/debugger/dap/session/requests.hpp"
#include "zoredidaruv/src/debugger/dap/session/sources.hpp"

#include "base/async/select.hpp"
#include "base/async/task.hpp"

#include <boost/asio/bind_executor.hpp>

#include <array>
#include <span>
#include <variant>

namespace zoredidaruv::debugger::dap::session {

namespace json = boost::json;
namespace owner = native::owner;
using base::async::Awaitable;
using zezuz::ErrorCategory;

namespace {

constexpr std::string_view kNativeEventFailed = "native DAP event failed; retained owner will clean up";
constexpr std::string_view kNoTerminatedEvent = "native owner ended without a terminated event";
constexpr std::string_view kCleanupNotVerified = "native cleanup is not verified; inspect retained report";
constexpr std::string_view kNativeSessionFailed = "native DAP session failed; inspect retained cleanup report";

// The category has no meaning for a clean end; Unknown only fills the field, and the state is what
// tells the two kinds of end apart.
SessionTermination ended() { return SessionTermination{TerminationState::Finished, ErrorCategory::Unknown, {}}; }
SessionTermination failed(ErrorCategory category, std::string_view text) {
    return SessionTermination{TerminationState::Failed, category, std::string(text)};
}

// The owner's end as its completion signal tells it: nothing while it runs;
// the category of a failure (Unknown when the signal's producer went away
// without a completion); no category for a clean end.
struct OwnerEnd {
    std::optional<ErrorCategory> failure;
};

// The stored status is looked at before closure, so a producer that publishes Ended and then goes
// away still counts as a clean end. Only a closed signal without a final status becomes a failure.
// A Failed status without a category turns into Unknown, so that failure is set for every end that
// is not clean.
std::optional<OwnerEnd> owner_end(const base::async::WatchReceiver<std::optional<owner::OwnerStatus>>& status) {
    const auto current = status.borrow();
    if (current && current->state == owner::OwnerStatus::State::Ended) return OwnerEnd{};
    if (current && current->state == owner::OwnerStatus::State::Failed)
        return OwnerEnd{current->category.value_or(ErrorCategory::Unknown)};
    if (status.is_closed()) return OwnerEnd{ErrorCategory::Unknown};
    return std::nullopt;
}

// Takes the receiver by value, so the coroutine owns what it watches while suspended. The status
// is tested before each wait, so an end published earlier returns at once. A false result from
// changed means no further status will come, which owner_end counts as an end too.
Awaitable<void> until_owner_end(base::async::WatchReceiver<std::optional<owner::OwnerStatus>> status) {
    for (;;) {
        if (owner_end(status)) co_return;
        auto changing = status.changed();
        const bool more = co_await std::move(changing);
        if (!more) co_return;
    }
}

// The owner's next batch, or its end once every batch it queued before its
// end was taken.
class NativeOutputSource final : public base::async::SelectSource {
public:
    using Item = std::variant<owner::OwnerOutput, OwnerEnd>;

    // Keeps references to the handle and the relay, so both must outlive the source; the session
    // loop builds a new one each turn from its state.
    NativeOutputSource(owner::NativeOwnerHandle& handle, SessionRelay& relay)
        : handle_(handle), relay_(relay), batches_(handle.output), end_(handle.status) {}
    // Not copyable because parts_ points at this object's own batches_ and end_; a copy's pointers
    // would still lead into the original.
    NativeOutputSource(const NativeOutputSource&) = delete;
    NativeOutputSource& operator=(const NativeOutputSource&) = delete;

    bool take_ready() override {
        // The end is read before the queue: a batch queued before the end is
        // then always found.
        const auto end = owner_end(handle_.status);
        {
            // Taken under the relay's lock: the owner's task relays nothing
            // more once the session holds one of its batches.
            std::lock_guard lock(relay_.lock);
            if (auto batch = handle_.output.try_recv()) {
                // Cleared in the same locked section that removes the batch. If it were cleared
                // later, the owner's task could relay a newer batch ahead of the one just taken.
                relay_.waiting = false;
                taken_.emplace(std::move(*batch));
                return true;
            }
        }
        // Reached only when the queue gave nothing. If the status already says Ended while two
        // batches are queued, three calls yield the first batch, the second batch and then the
        // end.
        if (end) {
            taken_.emplace(*end);
            return true;
        }
        return false;
    }
    Awaitable<void> until_ready() override {
        // A finished queue stays ready with nothing left to give. Waiting on both parts would then
        // wake at once, find no item and spin until the status changes, so only the end is waited
        // for.
        if (handle_.output.is_finished()) {
            auto ending = until_owner_end(handle_.status);
            co_await std::move(ending);
            co_return;
        }
        auto waiting = base::async::select_in_order(parts_);
        (void)co_await std::move(waiting);
    }
    // The same wait without a coroutine: the session's select cancels it
    // whenever something else wins.
    void async_until_ready(base::async::Executor ex, base::async::ReadyHandler handler) override {
        if (handle_.output.is_finished()) end_.async_until_ready(std::move(ex), std::move(handler));
        else base::async::async_until_any_ready(parts_, std::move(ex), std::move(handler));
    }
    // Call only after take_ready has returned true, since an empty taken_ is dereferenced without
    // a check. The exchange empties the slot, so an item is handed over once.
    Item take() { return std::move(*std::exchange(taken_, std::nullopt)); }

private:
    // Ready when a batch is there or the queue has ended; takes nothing.
    class ReadySource final : public base::async::SelectSource {
    public:
        explicit ReadySource(base::async::Receiver<owner::OwnerOutput>& queue) : queue_(queue) {}
        bool take_ready() override { return queue_.is_ready(); }
        Awaitable<void> until_ready() override { return queue_.wait_ready(); }
        void async_until_ready(base::async::Executor ex, base::async::ReadyHandler handler) override {
            queue_.async_wait_ready(boost::asio::bind_executor(ex, std::move(handler)));
        }

    private:
        base::async::Receiver<owner::OwnerOutput>& queue_;
    };
    class EndSource final : public base::async::SelectSource {
    public:
        explicit EndSource(base::async::WatchReceiver<std::optional<owner::OwnerStatus>> status) : status_(status) {}
        bool take_ready() override { return owner_end(status_).has_value(); }
        Awaitable<void> until_ready() override { return until_owner_end(status_); }
        // Ready once the status says the owner ended, or its sender is gone.
        void async_until_ready(base::async::Executor ex, base::async::ReadyHandler handler) override {
            status_.async_wait_until(
                [](const std::optional<owner::OwnerStatus>& status) {
                    // Must name the same final states as owner_end. A state known only there would
                    // leave this wait asleep although the owner has ended.
                    return status && (status->state == owner::OwnerStatus::State::Ended ||
                                      status->state == owner::OwnerStatus::State::Failed);
                },
                boost::asio::bind_executor(ex, std::move(handler)));
        }

    private:
        base::async::WatchReceiver<std::optional<owner::OwnerStatus>> status_;
    };

    owner::NativeOwnerHandle& handle_;
    SessionRelay& relay_;
    ReadySource batches_;
    EndSource end_;
    std::array<base::async::SelectSource*, 2> parts_{&batches_, &end_};
    std::optional<Item> taken_;
};

// The next client request, taken under the relay's lock: the pipe's task
// passes nothing more on to the owner once the session holds a request.
class InputSource final : public base::async::SelectSource {
public:
    InputSource(base::async::Receiver<DapMessage>& input, SessionRelay& relay) : input_(input), relay_(relay) {}

    bool take_ready() override {
        std::lock_guard lock(relay_.lock);
        // Tested before try_recv so that an empty result below can only mean the end of the queue,
        // not a queue that is merely idle.
        if (!input_.is_ready()) return false;
        taken_ = input_.try_recv();  // nothing: the queue has ended
        relay_.waiting = false;
        return true;
    }
    Awaitable<void> until_ready() override { return input_.wait_ready(); }
    void async_until_ready(base::async::Executor ex, base::async::ReadyHandler handler) override {
        input_.async_wait_ready(boost::asio::bind_executor(ex, std::move(handler)));
    }
    std::optional<DapMessage> take() { return std::exchange(taken_, std::nullopt); }

private:
    base::async::Receiver<DapMessage>& input_;
    SessionRelay& relay_;
    std::optional<DapMessage> taken_;
};

// A handler error as the loop's outcome: the category decides the text.
SessionTermination handler_failure(const ZezuzError& error) {
    // The error's own message is dropped; the outcome keeps its category and a fixed text. Any
    // category not named here, Connection for one, reads as a closed transport.
    switch (error.category()) {
    case ErrorCategory::Conflict:
        return failed(error.category(), "DAP output queue deadline exceeded; session stopped without replay");
    case ErrorCategory::Protocol: return failed(error.category(), "DAP output envelope or sequence limit failed");
    default: return failed(error.category(), "DAP output transport closed");
    }
}

// The closing signal: answer what the input still holds and the close's own
// message (a disconnect), or nothing when the close carried none.
Awaitable<SessionTermination> drain_after_close(DapSessionState& state) {
    state.stopping = true;
    // A parked request gets no answer on this path, and its deadline no longer matters because the
    // loop is not entered again.
    state.parked.reset();
    // Stops new requests from being queued; those already there are still taken by try_recv below.
    state.input.close();
    std::optional<DapMessage> final_message;
    {
        auto& shared = *state.shared;
        std::lock_guard close(shared.close_lock);
        if (shared.close_record && shared.close_record->message) {
            final_message = std::move(shared.close_record->message);
            // Moving out of an optional leaves it engaged with a moved-from value. The reset is
            // what keeps the closing message from being found and answered a second time.
            shared.close_record->message.reset();
        }
    }
    if (!final_message) co_return ended();
    // Queued requests go before the closing message to keep arrival order: with two of them
    // waiting, a disconnect is answered third. The handlers' outcome values are ignored, so a Stop
    // does not cut the draining short; only an error does.
    while (auto queued = state.input.try_recv()) {
        auto handling = handle_client_request(state, std::move(*queued));
        auto handled = co_await std::move(handling);
        if (!handled) co_return final_messages_failure(handled.error());
    }
    auto handling = handle_client_request(state, std::move(*final_message));
    auto handled = co_await std::move(handling);
    if (!handled) co_return final_messages_failure(handled.error());
    co_return ended();
}

// One batch of the owner, or its end. Nothing when the loop goes on.
Awaitable<std::optional<SessionTermination>> relay_native(DapSessionState& state, NativeOutputSource::Item item) {
    if (auto* batch = std::get_if<owner::OwnerOutput>(&item)) {
        auto sending = send_messages(state, std::move(*batch));
        auto sent = co_await std::move(sending);
        if (!sent) co_return final_messages_failure(sent.error());
        co_return std::nullopt;
    }
    const auto& end = std::get<OwnerEnd>(item);
    if (end.failure) co_return failed(*end.failure, kNativeEventFailed);
    // An end without a failure category is not enough by itself: the terminated flag must be set
    // and the retained report must be Complete before the session enters its grace period.
    if (!state.terminated) co_return failed(ErrorCategory::Protocol, kNoTerminatedEvent);
    const auto report = retained_report_snapshot(*state.shared);
    if (!report || report->state != cleanup::native::ReportState::Complete)
        co_return failed(ErrorCategory::Unknown, kCleanupNotVerified);
    // Setting this also switches the owner's source off in later turns; otherwise the ended owner
    // would win again and again. An owner that ends at second 12 gives a deadline at second 17.
    // The saturating addition keeps a clock value near its maximum from overflowing.
    state.grace_deadline = base::async::saturating_add(state.clock().now(), kGracePeriod);
    co_return std::nullopt;
}

// Requires a parked request. The slot is emptied before the send, so the next turn takes client
// requests again. The loop passes Conflict when the request's deadline has run out and Connection
// when the owner's queue has closed.
Awaitable<std::optional<SessionTermination>> answer_parked(DapSessionState& state, ErrorCategory category) {
    auto parked = std::move(*state.parked);
    state.parked.reset();
    auto sending = send_admission_failure(state, parked.request, category);
    auto sent = co_await std::move(sending);
    if (!sent) co_return final_messages_failure(sent.error());
    co_return std::nullopt;
}

// The finish: the owner told to terminate and waited for.
Awaitable<SessionTermination> finish_with_owner(DapSessionState& state, SessionTermination outcome) {
    if (!state.native_owner) co_return outcome;
    auto& shared = *state.shared;
    // Must come before the deadline is read: the close record is dereferenced below without a
    // check, so this call has to leave one in place.
    close_input(shared, kNativeFailure, std::nullopt);
    base::async::TimePoint deadline;
    {
        // The deadline is copied out in its own scope, so the lock is not held while this task is
        // suspended below.
        std::lock_guard close(shared.close_lock);
        deadline = shared.close_record->deadline;
    }
    owner::record_termination(state.native_owner->terminator, kHostShutdown, deadline);
    // The deadline goes to the owner only. This wait has no timeout of its own and lasts until the
    // owner's status shows an end or its sender is gone.
    auto waiting = until_owner_end(state.native_owner->status);
    co_await std::move(waiting);
    const auto end = owner_end(state.native_owner->status);
    if (end && !end->failure) co_return outcome;
    // The owner's failure replaces even a clean outcome: a loop that Finished with an owner that
    // Failed as Protocol gives a Failed session with category Protocol.
    co_return failed(end && end->failure ? *end->failure : ErrorCategory::Unknown, kNativeSessionFailed);
}

}  // namespace

// The session loop's state is open to the owner's relay while the loop
// runs, and only while it waits.
class RelayTurns {
public:
    // Publishes the state but leaves waiting unset, so nothing is relayed before the first call to
    // wait.
    explicit RelayTurns(DapSessionState& state) : relay_(*state.relay) {
        std::lock_guard lock(relay_.lock);
        relay_.state = &state;
    }
    RelayTurns(const RelayTurns&) = delete;
    RelayTurns& operator=(const RelayTurns&) = delete;
    // Runs on every way out of the loop. The relay record is shared and can outlive the state, so
    // the pointer must be cleared before the state is destroyed.
    ~RelayTurns() {
        std::lock_guard lock(relay_.lock);
        relay_.state = nullptr;
        relay_.waiting = false;
    }
    void wait() {
        std::lock_guard lock(relay_.lock);
        relay_.waiting = true;
    }
    // The session task's turn again: what a relay failed on, if anything.
    std::optional<ZezuzError> resume() {
        // Taking the lock waits out a relay in progress. Once waiting is false, the session task
        // has the output state to itself until its next wait.
        std::lock_guard lock(relay_.lock);
        relay_.waiting = false;
        return relay_.failure;
    }

private:
    SessionRelay& relay_;
};

Awaitable<SessionTermination> run_session_loop(DapSessionState& state) {
    auto& shared = *state.shared;
    RelayTurns relay(state);
    for (;;) {
        // Copied once per turn, so the deadline a source is built with and the later test whether
        // to wait on it cannot disagree.
        const auto grace = state.grace_deadline;
        const auto parked_deadline = state.parked ? std::optional(state.parked->deadline) : std::nullopt;

        base::async::WatchSource<bool> closing(shared.closing.subscribe(), [](bool set) { return set; });
        DeadlineSource grace_source(state.clock(), grace);
        DeadlineSource parked_source(state.clock(), parked_deadline);
        std::optional<NativeOutputSource> native;
        std::optional<PlaceSource<json::object>> place;
        std::optional<InputSource> input;
        if (state.native_owner && !grace) native.emplace(*state.native_owner, *state.relay);
        if (state.native_owner && state.parked) place.emplace(state.native_owner->requests);
        // Input is off while a request is parked, so a later request cannot overtake it: with A
        // parked, B stays in the queue until A is passed on or refused.
        if (!state.parked) input.emplace(state.input, *state.relay);
        // Only the branches that can become ready this turn are waited on
        // (a deadline that is not set never is), in their fixed order.
        std::array<base::async::SelectSource*, 6> sources{};
        // Maps a position in the packed list back to a fixed branch number. With a grace deadline
        // and nothing parked, the list holds closing, grace and input, so branch starts 0, 1, 5
        // and a winner at position 2 means event 5.
        std::array<int, 6> branch{};
        std::size_t count = 0;
        const auto wait_on = [&](base::async::SelectSource* source, int which) {
            sources[count] = source;
            branch[count++] = which;
        };
        wait_on(&closing, 0);
        if (grace) wait_on(&grace_source, 1);
        if (parked_deadline) wait_on(&parked_source, 2);
        if (native) wait_on(&*native, 3);
        if (place) wait_on(&*place, 4);
        if (input) wait_on(&*input, 5);
        auto selecting = base::async::select_in_order(std::span(sources.data(), count));
        // The last step before suspending. From here on another task may use the state, so nothing
        // may touch it until resume.
        relay.wait();
        const auto event = branch[co_await std::move(selecting)];
        // Looked at before the event: a failed relay ends the loop even if the winning source
        // already holds an item, which is then dropped with the source.
        if (auto failure = relay.resume()) co_return final_messages_failure(*failure);

        switch (event) {
        case 0: {
            auto draining = drain_after_close(state);
            co_return co_await std::move(draining);
        }
        // Running out of grace without a disconnect from the client is a normal end, not a
        // failure.
        case 1: co_return ended();
        case 2: {
            auto answering = answer_parked(state, ErrorCategory::Conflict);
            auto end = co_await std::move(answering);
            if (end) co_return std::move(*end);
            break;
        }
        case 3: {
            auto relaying = relay_native(state, native->take());
            auto end = co_await std::move(relaying);
            if (end) co_return std::move(*end);
            break;
        }
        case 4: {
            auto permit = place->take();
            // The place source is also ready when the owner's queue has closed; no permit then
            // means the request can never be delivered.
            if (!permit) {
                auto answering = answer_parked(state, ErrorCategory::Connection);
                auto end = co_await std::move(answering);
            if (end) co_return std::move(*end);
                break;
            }
            // The place is already held, so this does not wait for room. Clearing parked
            // afterwards turns client input on again in the next turn.
            std::move(*permit).send(std::move(state.parked->request.object()));
            state.parked.reset();
            break;
        }
        default: {
            auto next = input->take();
            // An input queue that has ended counts as a clean end, just like a handler that asks
            // to stop.
            if (!next) co_return ended();
            auto handling = handle_client_request(state, std::move(*next));
            auto handled = co_await std::move(handling);
            if (!handled) co_return handler_failure(handled.error());
            if (*handled == RequestOutcome::Stop) co_return ended();
            break;
        }
        }
    }
}

// The coroutine frame owns both the state and the guard, as the task runs detached. The loop and
// the finish borrow the state, so it can be released only after both were awaited.
Awaitable<void> run_session_task(std::unique_ptr<DapSessionState> state, CompletionGuard guard) {
    auto looping = run_session_loop(*state);
    auto outcome = co_await std::move(looping);
    auto finishing = finish_with_owner(*state, std::move(outcome));
    auto finished = co_await std::move(finishing);
    // The state goes first: a parked request is dropped unanswered, and the
    // queues' ends and the owner handle are let go.
    state.reset();
    guard.finish_session(std::move(finished));
}

// The error returns all come before the spawn, so a failed start leaves no session task behind.
Result<DapSessionHandle> start_session(DebuggerConnectionSettings settings, DapSessionLimits limits,
                                       SessionServices services) {
    if (auto checked = check_limits(limits); !checked) return std::unexpected(checked.error());
    if (!services.executor || !services.clock)
        return std::unexpected(invalid_input_error("a DAP session requires a running asynchronous runtime"));
    auto [input_sender, input_receiver] =
        base::async::channel<DapMessage>(static_cast<std::size_t>(limits.input_queue_capacity));
    auto [output_sender, output_receiver] =
        base::async::channel<DapMessage>(static_cast<std::size_t>(limits.output_queue_capacity));
    auto token = new_session_token();
    if (!token) return std::unexpected(std::move(token).error());

    // The receiving ends of both signals go into the shared record, and the sending ends go to the
    // task's side. The report is empty until one is written.
    auto [report_sender, report_receiver] = base::async::watch(std::optional<RetainedReport>());
    auto [termination_sender, termination_receiver] = base::async::watch(SessionTermination{});
    auto shared = std::make_shared<DapSessionShared>(std::move(*token), limits, *services.clock);
    shared->retained_report = std::move(report_receiver);
    shared->termination = std::move(termination_receiver);
    auto report_writer = std::make_shared<RetainedReportSignal>(std::move(report_sender));

    auto state = std::make_unique<DapSessionState>();
    state->shared = shared;
    state->input = std::move(input_receiver);
    state->output = std::move(output_sender);
    // Read before the next line moves the settings away.
    state->native_execution = settings.native_execution;
    state->settings = std::move(settings);
    state->services = services;
    state->report_writer = report_writer;
    // The guard holds its own share of the report writer, so it still has one after the task has
    // reset the state.
    CompletionGuard guard(shared, std::move(termination_sender), std::move(report_writer));
    // Fetched before the state moves into the task; the input half needs this same relay to pass
    // requests on to the owner.
    auto relay = state->relay;
    // Detached: the session is reached only through its halves and record.
    (void)base::async::spawn(services.executor, run_session_task(std::move(state), std::move(guard)));

    return DapSessionHandle{std::make_shared<DapSessionInput>(std::move(input_sender), shared, std::move(relay)),
                            std::make_unique<DapSessionOutput>(std::move(output_receiver), shared)};
}

}  // namespace zoredidaruv::debugger::dap::session
