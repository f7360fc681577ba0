#include "zoredidaruv/src/debugger/dap/native/owner.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/launch_startup.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/custody.hpp"

#include "base/async/deadline.hpp"
#include "base/async/oneshot.hpp"

#include "base/async/task.hpp"

#include <cstdlib>
#include <mutex>

namespace zoredidaruv::debugger::dap::native::owner {

using base::async::TimePoint;

// ---- limits and capacity ----------------------------------------------------------------

Result<void> check_session_limits(const DapSessionLimits& limits) {
    constexpr std::uint64_t kMinMessage = 1024;
    constexpr std::uint64_t kMaxMessage = 16 * 1024 * 1024;
    constexpr std::uint64_t kMaxQueue = 256;
    constexpr std::uint64_t kMaxBuffered = 64 * 1024 * 1024;
    const auto& timeout = limits.coordination_timeout;
    const bool timeout_valid = (timeout.seconds > 0 || timeout.nanoseconds > 0) && timeout.nanoseconds < 1'000'000'000 &&
                               (timeout.seconds < 120 || (timeout.seconds == 120 && timeout.nanoseconds == 0));
    const bool valid = limits.max_message_bytes >= kMinMessage && limits.max_message_bytes <= kMaxMessage &&
                       limits.input_queue_capacity >= 1 && limits.input_queue_capacity <= kMaxQueue &&
                       limits.output_queue_capacity >= 1 && limits.output_queue_capacity <= kMaxQueue &&
                       timeout_valid &&
                       limits.max_message_bytes * (limits.input_queue_capacity + limits.output_queue_capacity) <=
                           kMaxBuffered;
    if (!valid) return std::unexpected(invalid_input_error("invalid DAP queue, size or coordination limits"));
    return {};
}

std::optional<base::async::SemaphorePermit> take_capacity_unit() {
    // Created once, never resized; a unit held by parked resources stays taken.
    static base::async::Semaphore capacity(kNativeCapacity);
    return capacity.try_acquire();
}

// ---- termination -------------------------------------------------------------------------

struct TerminationAccess {
    static std::mutex& lock(NativeTermination& t) { return t.lock_; }
    static std::optional<TerminationEntry>& entry(NativeTermination& t) { return t.entry_; }
};

std::optional<TerminationEntry> NativeTermination::entry() const {
    std::lock_guard guard(lock_);
    return entry_;
}

void record_termination(const NativeTerminator& terminator, std::string_view reason, TimePoint deadline) {
    auto& termination = *terminator.termination;
    std::lock_guard guard(TerminationAccess::lock(termination));
    if (terminator.channel_state) server::channel::set_channel_flag(*terminator.channel_state);
    auto& entry = TerminationAccess::entry(termination);
    if (!entry) entry = TerminationEntry{deadline, reason, std::nullopt};
    terminator.shutdown->send(true);
}

TimePoint begin_termination(const NativeTerminator& terminator, std::string_view reason) {
    const auto now = terminator.clock->now();
    const auto deadline = deadline_after(now, seconds(30)).value_or(TimePoint::max());
    record_termination(terminator, reason, deadline);
    auto& termination = *terminator.termination;
    std::lock_guard guard(TerminationAccess::lock(termination));
    return TerminationAccess::entry(termination)->deadline;
}

void record_native_failure(const NativeTerminator& terminator, zezuz::ErrorCategory category) {
    begin_termination(terminator, kNativeFailure);
    auto& termination = *terminator.termination;
    std::lock_guard guard(TerminationAccess::lock(termination));
    auto& entry = TerminationAccess::entry(termination);
    if (!entry->failure_category) entry->failure_category = category;
}

bool native_failure_from_error(const NativeTerminator& terminator, const ZezuzError& error) {
    const auto* io = base::find_io_error(error);
    const bool cancellation = io && io->kind() == base::IoErrorKind::Interrupted;
    if (cancellation && terminator.shutdown->subscribe().borrow()) return false;
    record_native_failure(terminator, error.category());
    return true;
}

Result<void> controller_unfinished_error(const ControllerOutcome& outcome) {
    switch (outcome.state) {
    case ControllerOutcome::State::NotFinished:
        return std::unexpected(protocol_error("DAP controller has not finished"));
    case ControllerOutcome::State::Finished: return {};
    case ControllerOutcome::State::Failed: return std::unexpected(category_error(outcome.category, outcome.message));
    }
    return {};
}

// ---- admission -----------------------------------------------------------------------------

std::expected<void, base::async::TrySendError> send_output(NativeSessionTask& task, OwnerOutput batch) {
    bool wake = false;
    if (task.session && task.session->try_relay(batch, wake)) {
        if (!wake) return {};
        batch.clear();
    }
    return task.output.try_send(std::move(batch));
}

Result<NativeOwnerHandle> start_native_owner(base::async::Executor executor, base::async::Clock& clock,
                                             DebuggerConnectionSettings settings,
                                             std::optional<arguments::LaunchArguments> launch,
                                             std::optional<arguments::AttachArguments> plan,
                                             NativeSessionContext context) {
    if (auto limits = check_session_limits(context.limits); !limits) return std::unexpected(limits.error());
    auto unit = take_capacity_unit();
    if (!unit) return std::unexpected(conflict_error(kCapacityOccupied));

    std::optional<StartupState> startup;
    if (launch) {
        auto prepared = startup::prepare_launch_state(settings, std::move(*launch), context.channel_state,
                                                      context.cleanup_report, context.limits.max_message_bytes);
        if (!prepared) return std::unexpected(std::move(prepared).error());
        startup.emplace(std::in_place_index<0>, std::move(*prepared));
    } else if (plan) {
        auto prepared = attach::new_attach_context(settings, std::move(*plan), context.channel_state,
                                                   context.cleanup_report, context.limits.max_message_bytes);
        if (!prepared) return std::unexpected(std::move(prepared).error());
        startup.emplace(std::in_place_index<1>, std::move(*prepared));
    } else {
        return std::unexpected(invalid_input_error("startup plan missing"));
    }
    if (!context.services.run_native_session) std::abort();

    auto [request_sender, request_receiver] = base::async::channel<boost::json::object>(kRequestQueue);
    auto [output_sender, output_receiver] =
        base::async::channel<OwnerOutput>(static_cast<std::size_t>(context.limits.output_queue_capacity));
    auto [shutdown_sender, unused_receiver] = base::async::watch(false);
    auto [status_sender, status_receiver] = base::async::watch(std::optional<OwnerStatus>());

    NativeTerminator terminator{std::make_shared<NativeTermination>(),
                                std::make_shared<CancellationSender>(std::move(shutdown_sender)),
                                context.channel_state, &clock};

    NativeSessionTask task{
        .executor = executor,
        .clock = &clock,
        .runtime = nullptr,
        .startup = std::move(*startup),
        .capacity = std::move(*unit),
        .session = std::move(context.session),
        .channel_state = context.channel_state,
        .cleanup_report = std::move(context.cleanup_report),
        .session_messages = std::move(context.session_messages),
        .terminator = terminator,
        .status = std::move(status_sender),
        .output = std::move(output_sender),
        .requests = std::move(request_receiver),
        .client_flags = context.client_flags,
        .limits = context.limits,
        .runtime_services = std::move(context.services.runtime),
    };
    // Detached: the DAP session reaches the task only through the handle.
    (void)base::async::spawn(executor, context.services.run_native_session(std::move(task)));

    return NativeOwnerHandle{std::move(request_sender), std::move(output_receiver), terminator,
                             std::move(status_receiver), terminator};
}

}  // namespace zoredidaruv::debugger::dap::native::owner

// ---- the wait step ------------------------------------------------------------------------

namespace zoredidaruv::debugger::dap::native::owner {

namespace {

using base::async::Awaitable;
using base::async::Duration;
namespace symbols = metadata::debugger_symbols;

constexpr std::uint32_t kStepBudget = 128;

// The native controller, with the receipt deadline when the runtime waits
// for an answer: ready when an item or the end is there, or the deadline
// has come.
class ControllerWait final : public base::async::SelectSource {
public:
    ControllerWait(server::channel::ControllerSource& controller, std::optional<TimePoint> deadline,
                   base::async::Clock& clock)
        : controller_(controller), deadline_(deadline), clock_(clock), receipt_deadline_(clock, deadline) {}

    bool take_ready() override {
        if (controller_.take_ready()) {
            expired_ = false;
            return true;
        }
        if (deadline_ && clock_.now() >= *deadline_) {
            expired_ = true;
            return true;
        }
        return false;
    }
    Awaitable<void> until_ready() override {
        if (!deadline_) co_return co_await controller_.until_ready();
        const auto now = clock_.now();
        const Duration budget = *deadline_ > now ? *deadline_ - now : Duration::zero();
        auto waiting = base::async::timeout(clock_, budget, controller_.until_ready());
        (void)co_await std::move(waiting);
    }
    // The same wait without a coroutine: the owner's select cancels it
    // whenever a request or another source wins.
    void async_until_ready(base::async::Executor ex, base::async::ReadyHandler handler) override {
        if (!deadline_) return controller_.async_until_ready(std::move(ex), std::move(handler));
        base::async::async_until_any_ready(parts_, std::move(ex), std::move(handler));
    }
    bool expired() const { return expired_; }
    // The sources this wait is made of, added to `leaves` from `count` on:
    // the new count.
    template <std::size_t N>
    std::size_t add_parts(std::array<base::async::SelectSource*, N>& leaves, std::size_t count) {
        for (auto* part : controller_.parts()) leaves[count++] = part;
        if (deadline_) leaves[count++] = &receipt_deadline_;
        return count;
    }

private:
    server::channel::ControllerSource& controller_;
    std::optional<TimePoint> deadline_;
    base::async::Clock& clock_;
    base::async::DeadlineSource receipt_deadline_;
    std::array<base::async::SelectSource*, 2> parts_{&controller_, &receipt_deadline_};
    bool expired_ = false;
};

// The CL-symbols task a start-up lent its session to; never ready without one.
class MetadataWait final : public base::async::SelectSource {
public:
    explicit MetadataWait(OwnerWaitState& state) : state_(state) {}

    bool take_ready() override {
        if (!state_.descriptor || !state_.descriptor->owner_task) return false;
        return state_.metadata_outcome.has_value() || state_.descriptor->owner_task->is_finished();
    }
    Awaitable<void> until_ready() override {
        if (!state_.descriptor || !state_.descriptor->owner_task) co_return co_await never();
        if (state_.metadata_outcome) co_return;
        // The outcome is kept in the wait state: a step that ends another
        // way leaves it for the next.
        auto joining = state_.descriptor->owner_task->join();
        auto joined = co_await std::move(joining);
        state_.metadata_outcome.emplace(std::move(joined));
    }

    // Without a lent task (every step once the start-up is over) the wait
    // needs no coroutine.
    void async_until_ready(base::async::Executor ex, base::async::ReadyHandler handler) override {
        if (!live()) return base::async::async_wait_never(std::move(ex), std::move(handler));
        SelectSource::async_until_ready(std::move(ex), std::move(handler));
    }
    // Whether it can become ready at all (a task is lent).
    bool live() const { return state_.descriptor && state_.descriptor->owner_task; }

private:
    static Awaitable<void> never() {
        base::async::NeverSource source;
        co_await source.until_ready();
    }
    OwnerWaitState& state_;
};

// Waits until any of `leaves` may be ready, taking nothing; throws
// operation_aborted when the caller is cancelled first.
auto until_any_ready(std::span<base::async::SelectSource* const> leaves, base::async::Executor ex) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [leaves](auto handler, base::async::Executor ex) {
            base::async::async_until_any_ready(leaves, std::move(ex), base::async::ReadyHandler(std::move(handler)));
        },
        boost::asio::use_awaitable, std::move(ex));
}

}  // namespace

// Waits of the owner's sources that stay registered from one wait step to
// the next: a wake-up re-registers only the wait that fired (and a deadline
// that moved) instead of registering every source's wait and cancelling all
// but one each time. A wait that fires completes the waiting step inline,
// in its own completion, as a select does; one that fires while no step
// waits only marks itself spent (the step asks its sources before it waits
// anyway). Kept alive by the waits registered, not by the owner, so that
// waits dropped with their execution context take the waiting step with
// them.
class StandingWaits final : public std::enable_shared_from_this<StandingWaits> {
public:
    static constexpr std::size_t kLeaves = 6;

    // A leaf and the source whose wait it registers.
    struct Arming {
        std::size_t index;
        base::async::SelectSource* source;
    };

    // Registers the wait of each leaf given that has none, deciding which
    // under one lock.
    void arm(std::span<const Arming> wanted, const base::async::Executor& ex) {
        struct Registration {
            Arming leaf;
            std::uint64_t generation;
            std::shared_ptr<boost::asio::cancellation_signal> signal;
        };
        std::array<Registration, kLeaves> registering;
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex_);
            for (const auto& wanted_leaf : wanted) {
                auto& leaf = leaves_[wanted_leaf.index];
                if (leaf.armed) continue;
                leaf.armed = true;
                // A signal of its own for each wait: a cancelled wait's late
                // completion still clears the slot it was given. The signal
                // of a wait that fired is taken again once that wait has
                // cleared its slot (the waits of the async primitives do so
                // before they complete; nothing cancels a fired wait).
                if (!leaf.signal || leaf.signal->slot().has_handler())
                    leaf.signal = std::make_shared<boost::asio::cancellation_signal>();
                registering[count++] = Registration{wanted_leaf, ++leaf.generation, leaf.signal};
            }
        }
        for (std::size_t k = 0; k < count; ++k) {
            auto& [leaf, generation, signal] = registering[k];
            auto& slot_signal = *signal;
            leaf.source->async_until_ready(
                ex, base::async::ReadyHandler(boost::asio::bind_cancellation_slot(
                        slot_signal.slot(), boost::asio::bind_executor(ex, Fired{shared_from_this(), leaf.index,
                                                                                 generation, std::move(signal)}))));
        }
    }

    // Cancels leaf `i`'s wait, if one is registered.
    void disarm(std::size_t i) {
        std::shared_ptr<boost::asio::cancellation_signal> signal;
        {
            std::lock_guard lock(mutex_);
            auto& leaf = leaves_[i];
            if (!leaf.armed) return;
            leaf.armed = false;
            ++leaf.generation;
            signal = std::move(leaf.signal);
        }
        signal->emit(boost::asio::cancellation_type::all);
    }

    void disarm_all() {
        for (std::size_t i = 0; i < kLeaves; ++i) disarm(i);
    }

    // Completes `handler` (on `ex`) once a registered wait fires; with
    // operation_aborted when the caller is cancelled first.
    void wait(base::async::ReadyHandler handler, base::async::Executor ex) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        {
            std::lock_guard lock(mutex_);
            waiting_.emplace(std::move(handler));
            waiting_ex_.emplace(std::move(ex));
        }
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this()](boost::asio::cancellation_type type) {
                if (type == boost::asio::cancellation_type::none) return;
                if (auto self = weak.lock()) self->cancel_wait();
            });
        }
    }

private:
    struct Leaf {
        bool armed = false;
        std::uint64_t generation = 0;
        std::shared_ptr<boost::asio::cancellation_signal> signal;
    };
    struct Fired {
        std::shared_ptr<StandingWaits> self;
        std::size_t index;
        std::uint64_t generation;
        // Keeps the wait's signal while its completion may still use it.
        std::shared_ptr<boost::asio::cancellation_signal> signal;
        void operator()(boost::system::error_code ec) { self->fired(index, generation, ec); }
    };

    void fired(std::size_t i, std::uint64_t generation, boost::system::error_code ec) {
        std::optional<base::async::ReadyHandler> handler;
        {
            std::lock_guard lock(mutex_);
            auto& leaf = leaves_[i];
            // A cancelled wait's completion, or one of a wait since replaced.
            if (!leaf.armed || leaf.generation != generation) return;
            leaf.armed = false;
            if (!waiting_) return;
            handler = std::move(waiting_);
            waiting_.reset();
            waiting_ex_.reset();
        }
        // Resumed here, on its executor: this completion runs there.
        auto slot = boost::asio::get_associated_cancellation_slot(*handler);
        if (slot.is_connected()) slot.clear();
        std::move(*handler)(ec ? boost::system::error_code(boost::asio::error::operation_aborted) : ec);
    }

    // The waiting step's own cancellation (from inside its slot's handler,
    // so it completes a turn later, once that handler has returned).
    void cancel_wait() {
        std::optional<base::async::ReadyHandler> handler;
        std::optional<base::async::Executor> ex;
        {
            std::lock_guard lock(mutex_);
            if (!waiting_) return;
            handler = std::move(waiting_);
            waiting_.reset();
            ex = std::move(waiting_ex_);
            waiting_ex_.reset();
        }
        boost::asio::post(*ex, [handler = std::move(*handler)]() mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(boost::asio::error::operation_aborted);
        });
    }

    std::mutex mutex_;
    std::array<Leaf, kLeaves> leaves_;
    std::optional<base::async::ReadyHandler> waiting_;
    std::optional<base::async::Executor> waiting_ex_;
};

// Waits until a standing wait fires; throws operation_aborted when the
// caller is cancelled first.
auto until_fired(StandingWaits& waits, base::async::Executor ex) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [&waits](auto handler, base::async::Executor ex) {
            waits.wait(base::async::ReadyHandler(std::move(handler)), std::move(ex));
        },
        boost::asio::use_awaitable, std::move(ex));
}

// The sources of the owner's wait steps, kept from one step to the next with
// their standing waits (leaves: the shutdown, the requests, the
// controller's queue and end record, the receipt deadline, the queue
// deadline).
struct StandingOwnerWaits {
    explicit StandingOwnerWaits(OwnerWaitState& state)
        : cancelled(state.shutdown, [](bool set) { return set; }),
          requests(state.requests),
          controller(*state.runtime.channel) {}
    StandingOwnerWaits(const StandingOwnerWaits&) = delete;
    StandingOwnerWaits& operator=(const StandingOwnerWaits&) = delete;
    ~StandingOwnerWaits() {
        if (auto set = waits.lock()) set->disarm_all();
    }

    std::shared_ptr<StandingWaits> wait_set() {
        if (auto set = waits.lock()) return set;
        // None registered (the first step, or their context dropped them).
        auto set = std::make_shared<StandingWaits>();
        waits = set;
        return set;
    }

    // The deadline source of leaf `i` for `at`, the wait for another time
    // cancelled: null without a deadline.
    static base::async::SelectSource* deadline_for(StandingWaits& set, std::size_t i,
                                                   std::optional<base::async::DeadlineSource>& source,
                                                   std::optional<TimePoint>& armed_for, std::optional<TimePoint> at,
                                                   base::async::Clock& clock) {
        if (armed_for != at) {
            set.disarm(i);
            armed_for = at;
            source.reset();
            if (at) source.emplace(clock, at);
        }
        return source ? &*source : nullptr;
    }

    base::async::WatchSource<bool> cancelled;
    base::async::ReceiverSource<boost::json::object> requests;
    server::channel::ControllerSource controller;
    std::optional<base::async::DeadlineSource> receipt_deadline;
    std::optional<TimePoint> receipt_armed_for;
    std::optional<base::async::DeadlineSource> queue_deadline;
    std::optional<TimePoint> queue_armed_for;
    std::weak_ptr<StandingWaits> waits;
};

Awaitable<OwnerWinner> wait_for_winner(OwnerWaitState& state) {
    if (++state.budget >= kStepBudget) {
        state.budget = 0;
        co_await base::async::yield_now();
    }
    auto& runtime = state.runtime;
    if (!state.standing) state.standing = std::make_shared<StandingOwnerWaits>(state);
    auto& standing = *state.standing;
    auto& cancelled = standing.cancelled;
    auto& requests = standing.requests;
    const std::optional<TimePoint> receipt_deadline = runtime::earliest_receipt_deadline(runtime);
    ControllerWait controller(standing.controller, receipt_deadline, state.clock);
    MetadataWait metadata(state);
    // The deadline of the oldest queued identifier request; never ready without one.
    const std::optional<TimePoint> queue_deadline = runtime::earliest_queue_deadline(runtime);
    base::async::DeadlineSource deadline(state.clock, queue_deadline);

    // The shutdown first, then the other four from a random start, asked
    // anew at every wake-up (as select_random_start does). The wait between
    // is one wait on the parts of them that can become ready: the
    // controller's queue and end record (and its receipt deadline) directly,
    // not through a wait of the controller's own, and no wait at all for the
    // metadata task without a lent task or for a deadline that is not set.
    std::array<base::async::SelectSource*, 5> sources{&cancelled, &requests, &controller, &metadata, &deadline};
    std::array<base::async::SelectSource*, 8> leaves{};
    std::size_t count = 0;
    leaves[count++] = &cancelled;
    leaves[count++] = &requests;
    count = controller.add_parts(leaves, count);
    if (metadata.live()) leaves[count++] = &metadata;
    if (queue_deadline) leaves[count++] = &deadline;
    std::size_t winner = 0;
    std::optional<base::async::Executor> ex;
    for (;;) {
        if (cancelled.take_ready()) break;
        const std::size_t start = state.pick(4) % 4;
        for (std::size_t k = 0; k < 4 && winner == 0; ++k) {
            const std::size_t i = 1 + (start + k) % 4;
            if (sources[i]->take_ready()) winner = i;
        }
        if (winner != 0) break;
        if (!ex) ex.emplace(co_await boost::asio::this_coro::executor);
        if (metadata.live()) {
            // A lent CL-symbols task (rare): its wait is a coroutine, which
            // a standing wait would outlive; one wait on every part as
            // before, without the standing ones.
            if (auto set = standing.waits.lock()) set->disarm_all();
            standing.receipt_armed_for.reset();
            standing.receipt_deadline.reset();
            standing.queue_armed_for.reset();
            standing.queue_deadline.reset();
            auto waiting = until_any_ready(std::span(leaves.data(), count), *ex);
            co_await std::move(waiting);
            continue;
        }
        StandingWaits* set = nullptr;
        {
            auto held = standing.wait_set();
            const auto parts = standing.controller.parts();
            std::array<StandingWaits::Arming, StandingWaits::kLeaves> wanted{};
            std::size_t arming = 0;
            wanted[arming++] = {0, &cancelled};
            wanted[arming++] = {1, &requests};
            wanted[arming++] = {2, parts[0]};
            wanted[arming++] = {3, parts[1]};
            if (auto* receipt = StandingOwnerWaits::deadline_for(
                    *held, 4, standing.receipt_deadline, standing.receipt_armed_for, receipt_deadline, state.clock))
                wanted[arming++] = {4, receipt};
            if (auto* queue = StandingOwnerWaits::deadline_for(*held, 5, standing.queue_deadline,
                                                               standing.queue_armed_for, queue_deadline, state.clock))
                wanted[arming++] = {5, queue};
            held->arm(std::span<const StandingWaits::Arming>(wanted.data(), arming), *ex);
            set = held.get();
        }
        // Not held across the wait: the registered waits keep it (the
        // shutdown's at least), and they alone, so that a context that
        // drops them frees the waiting step too.
        auto waiting = until_fired(*set, *ex);
        co_await std::move(waiting);
    }
    co_return OwnerWinner{winner, winner == 2 && controller.expired()};
}

namespace {

MetadataWakeup settled_metadata(OwnerWaitState& state) {
    auto outcome = std::move(*state.metadata_outcome);
    state.metadata_outcome.reset();
    return MetadataWakeup{preparation::settle_owner_result(*state.descriptor, std::move(outcome))};
}

}  // namespace

std::optional<OwnerWakeup> wakeup_at_once(OwnerWaitState& state, OwnerWinner winner) {
    switch (winner.index) {
        case 0:
            return CancelledWakeup{};
        case 1:
            return RequestWakeup{state.standing->requests.take()};
        case 2:
            if (winner.expired)
                return ControllerWakeup{std::unexpected(
                    connection_error("native inspection receipt deadline exceeded; request will not be replayed"))};
            if (auto ready = server::channel::take_controller_item(*state.runtime.channel))
                return ControllerWakeup{std::move(*ready)};
            return std::nullopt;
        case 3:
            if (!state.metadata_outcome) return std::nullopt;
            return settled_metadata(state);
        default:
            return DeadlineWakeup{};
    }
}

Awaitable<OwnerWakeup> waited_wakeup(OwnerWaitState& state, OwnerWinner winner) {
    if (auto woken = wakeup_at_once(state, winner)) co_return std::move(*woken);
    if (winner.index == 2) {
        auto watching = server::channel::watch_controller(*state.runtime.channel);
        // Awaited apart from the result's construction (GCC 12 destroys such
        // temporaries twice).
        auto item = co_await std::move(watching);
        co_return ControllerWakeup{std::move(item)};
    }
    auto joining = state.descriptor->owner_task->join();
    auto joined = co_await std::move(joining);
    state.metadata_outcome.emplace(std::move(joined));
    co_return settled_metadata(state);
}

Awaitable<OwnerWakeup> run_owner(OwnerWaitState& state) {
    auto waiting = wait_for_winner(state);
    const auto winner = co_await std::move(waiting);
    auto taking = waited_wakeup(state, winner);
    co_return co_await std::move(taking);
}

Awaitable<Result<protocol::NativeEvent>> await_controller_end(runtime::NativeRuntimeState& state) {
    if (!state.channel) co_return std::unexpected(protocol_error("native controller ended"));
    auto watching = server::channel::watch_controller(*state.channel);
    co_return co_await std::move(watching);
}

}  // namespace zoredidaruv::debugger::dap::native::owner
