#include "base/async/select.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace base::async {

// Defined here, so that the sources' virtual table is emitted once.
SelectSource::~SelectSource() = default;

void SelectSource::async_until_ready(Executor ex, ReadyHandler handler) {
    detail::wait_outlives_cancellation() = true;
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::co_spawn(ex, until_ready(),
                   asio::bind_cancellation_slot(slot, [handler = std::move(handler)](std::exception_ptr e) mutable {
                       std::move(handler)(e ? boost::system::error_code(asio::error::operation_aborted)
                                            : boost::system::error_code());
                   }));
}

namespace detail {
namespace {

// The waits that only a cancellation ends: a signal nothing ever notifies,
// one for the whole process (made once, never destroyed, so that no wait
// outlives it).
const std::shared_ptr<NotifyState>& never_state() {
    static const auto* state = new std::shared_ptr<NotifyState>(std::make_shared<NotifyState>());
    return *state;
}

void wait_never(Executor ex, ReadyHandler handler) {
    const auto& state = never_state();
    Waiter<boost::system::error_code> waiter(std::move(handler), std::move(ex));
    std::lock_guard lock(state->mutex);
    state->waiters.add(std::move(waiter), state);
}

// One wait on several sources: the state its waits share. The first wait to
// complete decides (ready, or aborted when it ended with an error), the
// others are cancelled at once, and the caller is resumed inline in that
// completion, on the caller's executor, unless a wait that outlives its
// cancellation is still running (then the last of those resumes it). The
// caller's own cancellation cancels every wait and completes the caller
// with operation_aborted a turn later. The waits' handlers keep this state
// alive, not the caller, so a wait that completes after the caller has gone
// on (or is gone) finds only this.
class AnyReady final {
public:
    AnyReady(std::size_t count, Executor ex, ReadyHandler handler)
        : ex_(std::move(ex)), handler_(std::in_place, std::move(handler)), waits_(count), count_(count) {}

    static void start(std::span<SelectSource* const> sources, Executor ex, ReadyHandler handler) {
        if (sources.empty()) {
            wait_never(std::move(ex), std::move(handler));
            return;
        }
        auto state = std::make_shared<AnyReady>(sources.size(), ex, std::move(handler));
        bool outlives = false;
        {
            // Held while the waits start, so that a completion on another
            // thread of the executor waits until every wait is known.
            std::lock_guard lock(state->mutex_);
            auto slot = asio::get_associated_cancellation_slot(*state->handler_);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<AnyReady>(state)](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    if (auto s = weak.lock()) s->cancel();
                });
            }
            for (std::size_t i = 0; i < sources.size(); ++i) {
                Wait& wait = state->waits_[i];
                bool& late = wait_outlives_cancellation();
                late = false;
                sources[i]->async_until_ready(ex, ReadyHandler(asio::bind_cancellation_slot(
                                                      wait.signal.slot(), asio::bind_executor(ex, Done{state, i}))));
                wait.outlives_cancellation = late;
                if (late) ++state->outliving_;
                outlives = outlives || late;
            }
        }
        // A wait made of others outlives its cancellation when one of them does.
        wait_outlives_cancellation() = outlives;
    }

private:
    struct Wait {
        asio::cancellation_signal signal;
        bool settled = false;
        bool outlives_cancellation = false;
    };
    struct Done {
        std::shared_ptr<AnyReady> state;
        std::size_t index;
        void operator()(boost::system::error_code ec) { state->settle(index, ec); }
    };

    // Under the lock: the outcome is known; every other wait is cancelled.
    // A wait that outlives its cancellation completes as usual (it is
    // waited for); the others' completions are not wanted and are dropped
    // where they are made instead of costing the executor a turn each.
    void decide_locked(std::size_t winner, boost::system::error_code ec) {
        decided_ = true;
        if (ec) result_ = asio::error::operation_aborted;
        for (std::size_t i = 0; i < count_; ++i) {
            Wait& wait = waits_[i];
            if (i == winner || wait.settled) continue;
            UnwantedCompletions unwanted(!wait.outlives_cancellation);
            wait.signal.emit(asio::cancellation_type::all);
        }
    }

    void settle(std::size_t index, boost::system::error_code ec) {
        std::unique_lock lock(mutex_);
        Wait& wait = waits_[index];
        wait.settled = true;
        if (wait.outlives_cancellation) --outliving_;
        if (!decided_) decide_locked(index, ec);
        if (outliving_ != 0 || !handler_) return;
        ReadyHandler handler(std::move(*handler_));
        handler_.reset();
        const auto result = result_;
        lock.unlock();
        // Resumed here, on its executor: this completion runs there.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::move(handler)(result);
    }

    // The caller's own cancellation (from inside its slot's handler, so the
    // caller completes a turn later, once that handler has returned).
    void cancel() {
        std::unique_lock lock(mutex_);
        if (decided_) return;
        decide_locked(count_, asio::error::operation_aborted);
        if (outliving_ != 0 || !handler_) return;
        Waiter<boost::system::error_code> waiter(std::move(*handler_), ex_);
        handler_.reset();
        lock.unlock();
        complete_later(std::move(waiter), boost::system::error_code(asio::error::operation_aborted));
    }

    std::mutex mutex_;
    Executor ex_;
    std::optional<ReadyHandler> handler_;  // the caller's, until it is resumed
    // One per source, made once (a Wait does not move). A vector, not
    // `new Wait[count]`: g++ 12 optimising across sources followed the array
    // size check's overflow path and warned of an allocation of SIZE_MAX.
    std::vector<Wait> waits_;
    std::size_t count_;
    std::size_t outliving_ = 0;  // waits that outlive their cancellation, still running
    bool decided_ = false;
    boost::system::error_code result_;
};

// Waits until any source may be ready (taking nothing) and throws
// operation_aborted when the caller is cancelled first.
auto until_any_ready(std::span<SelectSource* const> sources, Executor ex) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [sources](auto handler, Executor ex) {
            AnyReady::start(sources, std::move(ex), ReadyHandler(std::move(handler)));
        },
        asio::use_awaitable, std::move(ex));
}

}  // namespace
}  // namespace detail

void async_wait_never(Executor ex, ReadyHandler handler) { detail::wait_never(std::move(ex), std::move(handler)); }

void async_until_any_ready(std::span<SelectSource* const> sources, Executor ex, ReadyHandler handler) {
    detail::AnyReady::start(sources, std::move(ex), std::move(handler));
}

Awaitable<std::size_t> select_in_order(std::span<SelectSource* const> sources) {
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i]->take_ready()) co_return i;
    Executor ex = co_await asio::this_coro::executor;
    for (;;) {
        // Built apart from the co_await (GCC 12 mishandles temporaries there).
        auto waiting = detail::until_any_ready(sources, ex);
        co_await std::move(waiting);
        for (std::size_t i = 0; i < sources.size(); ++i)
            if (sources[i]->take_ready()) co_return i;
    }
}

StartPicker random_start_picker() {
    auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
    return [engine](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(*engine); };
}

Awaitable<std::size_t> select_random_start(std::span<SelectSource* const> sources, std::size_t fixed,
                                           const StartPicker& pick) {
    if (fixed > sources.size()) fixed = sources.size();
    const std::size_t rotating = sources.size() - fixed;
    std::optional<Executor> ex;
    for (;;) {
        for (std::size_t i = 0; i < fixed; ++i)
            if (sources[i]->take_ready()) co_return i;
        const std::size_t start = rotating > 1 ? pick(rotating) % rotating : 0;
        for (std::size_t k = 0; k < rotating; ++k) {
            const std::size_t i = fixed + (start + k) % rotating;
            if (sources[i]->take_ready()) co_return i;
        }
        if (!ex) ex.emplace(co_await asio::this_coro::executor);
        auto waiting = detail::until_any_ready(sources, *ex);
        co_await std::move(waiting);
    }
}

}  // namespace base::async

namespace base::async::detail {

Awaitable<FirstOfTwo> race_two(Awaitable<void> a, Awaitable<void> b) {
    auto ex = co_await asio::this_coro::executor;
    // Built apart from the co_await (GCC 12 mishandles some temporaries there).
    auto race = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                        asio::co_spawn(ex, std::move(b), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, a_error, b_error] = co_await std::move(race);
    co_return FirstOfTwo{order[0], a_error, b_error};
}

}  // namespace base::async::detail
