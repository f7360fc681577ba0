#pragma once
// Waiting on several sources at once and taking from exactly one: the first
// source found ready wins, the others stay untouched (nothing is taken from
// them, nothing is lost) until the next call.
//
// A source says whether it has something now, taking it into itself when it
// has (take_ready), and can wait until it may have without taking anything
// (until_ready). Adapters for queue receivers, watched values, a periodic
// tick, a deadline and a source that is never ready are below; anything else
// implements SelectSource. A source made of others waits on them with
// async_until_any_ready.
//
//   base::async::ReceiverSource<Request> requests(request_rx);
//   base::async::WatchSource<bool> stop(stop_rx, [](bool s) { return s; });
//   base::async::IntervalSource tick(clock, 1s);
//   std::array<base::async::SelectSource*, 3> sources{&stop, &requests, &tick};
//   switch (co_await base::async::select_in_order(sources)) {   // stop first, always
//       case 1: handle(requests.take()); ...
//   }
//
// A select resumes its caller in the turn its first source becomes ready.
// The waits of the others are cancelled then and there: the sources here
// take their waits back at once (nothing is left registered with a queue,
// a watch or a clock once the select returns) and their completions are
// dropped unrun; anything of such a wait still under way (a completion
// already queued) touches only the select's own state, never the sources or
// the caller. A source whose
// wait is a coroutine (the default async_until_ready) may still use itself
// until that coroutine has unwound, and may take something into itself on
// the way (a place in a queue reserved as it was cancelled): a select waits
// for such waits to end before it resumes, so that what they took is in the
// source when the caller looks, and the caller may destroy them.
//
// A source's own asynchronous wait, when a select cancels it, may be dropped
// without completing: it must do nothing on its cancellation beyond
// completing its handler.
//
// select_in_order asks the sources in the order given at every wake-up, so
// an earlier one always has priority. select_random_start keeps that fixed
// order for the first few sources and asks the rest starting at a randomly
// chosen one and going round, anew at every wake-up, so that none of them
// starves the others.
//
// first_of races two operations instead: it waits for the first to finish
// and cancels the other, and resumes once the other has ended too (they are
// coroutines, which may use the caller's frame until they end).
//
//   auto r = co_await base::async::first_of(stop.recv(), input.recv());
//   if (r.index() == 0) ... // stop arrived (std::get<0>(r) is its value)
//
// When both have finished by the time the race is decided, the first one
// given wins; a value the loser had already produced is dropped (use it
// where losing such a value is acceptable, or race against a signal whose
// loss does not matter; the sources above lose nothing). An exception of the
// winner is rethrown; the caller's own cancellation ends the wait with
// operation_aborted.

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/notify.hpp"
#include "base/async/watch.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace base::async {

using ReadyHandler = asio::any_completion_handler<void(boost::system::error_code)>;

class SelectSource {
public:
    virtual ~SelectSource();
    // Whether the source has something now; when it has, it takes it into
    // itself (for the caller to collect) and returns true.
    virtual bool take_ready() = 0;
    // Completes once take_ready() may succeed. Takes nothing; cancellable.
    virtual Awaitable<void> until_ready() = 0;
    // The same wait as an asynchronous operation: `handler` (completing on
    // `ex`, never inline) gets an error code, operation_aborted when
    // cancelled through its cancellation slot, instead of an exception. A
    // select cancels the waits of every source but the winner at each
    // wake-up, so the sources here wait this way directly; the default runs
    // until_ready() (and a select then waits for it to unwind).
    virtual void async_until_ready(Executor ex, ReadyHandler handler);
};

// A wait that completes only when it is cancelled (with operation_aborted,
// on `ex`): the wait of a source that cannot become ready in this turn.
void async_wait_never(Executor ex, ReadyHandler handler);

// Waits, as one asynchronous operation, until any of `sources` may be ready
// (taking nothing): the wait of a source made of others, without a
// coroutine, so that cancelling it costs no exception. The sources must
// outlive the wait; `handler` completes on `ex`, with operation_aborted when
// cancelled through its cancellation slot.
void async_until_any_ready(std::span<SelectSource* const> sources, Executor ex, ReadyHandler handler);

// The index of the source that won: at every wake-up the sources are asked
// in the order given and the first ready one is taken from.
Awaitable<std::size_t> select_in_order(std::span<SelectSource* const> sources);

// Picks where the rotating sources start: a number below `count`.
using StartPicker = std::function<std::size_t(std::size_t count)>;

// A picker drawing from a generator of its own, seeded from the system.
StartPicker random_start_picker();

// The index of the source that won: the first `fixed` sources are asked in
// their order, then the others starting at the one `pick` chooses and going
// round; both anew at every wake-up.
Awaitable<std::size_t> select_random_start(std::span<SelectSource* const> sources, std::size_t fixed,
                                           const StartPicker& pick);

// ---- sources ------------------------------------------------------------------

// A queue receiver: ready when a value is buffered or the queue has ended.
template <class T>
class ReceiverSource final : public SelectSource {
public:
    explicit ReceiverSource(Receiver<T>& receiver) : receiver_(receiver) {}

    bool take_ready() override {
        if (!receiver_.is_ready()) return false;
        taken_ = receiver_.try_recv();  // nothing: the queue has ended
        return true;
    }
    Awaitable<void> until_ready() override { return receiver_.wait_ready(); }
    void async_until_ready(Executor ex, ReadyHandler handler) override {
        receiver_.async_wait_ready(asio::bind_executor(ex, std::move(handler)));
    }

    // What the winning turn took: the value, or nothing when the queue has ended.
    std::optional<T> take() { return std::exchange(taken_, std::nullopt); }

private:
    Receiver<T>& receiver_;
    std::optional<T> taken_;
};

// A watched value: ready when it satisfies the predicate or its sender is gone.
template <class T>
class WatchSource final : public SelectSource {
public:
    WatchSource(WatchReceiver<T> receiver, std::function<bool(const T&)> pred)
        : receiver_(std::move(receiver)), pred_(std::move(pred)) {}

    bool take_ready() override {
        // One look at the value and the sender; the predicate runs unlocked.
        auto [value, closed] = receiver_.borrow_and_closed();
        return closed || pred_(std::as_const(value));
    }
    Awaitable<void> until_ready() override {
        auto receiver = receiver_;
        auto pred = pred_;
        // Built apart from the co_await: GCC 12 destroys capturing lambda
        // temporaries of a co_await expression twice.
        auto wait = receiver.wait_for(std::move(pred));
        (void)co_await std::move(wait);
    }
    void async_until_ready(Executor ex, ReadyHandler handler) override {
        receiver_.async_wait_until(pred_, asio::bind_executor(ex, std::move(handler)));
    }

private:
    WatchReceiver<T> receiver_;
    std::function<bool(const T&)> pred_;
};

// A periodic tick on a Clock: the first tick is due at once (or at `first`),
// each further one a period after the tick before was taken, so a late tick
// delays the ones after it instead of coming in a burst.
class IntervalSource final : public SelectSource {
public:
    IntervalSource(Clock& clock, Duration period) : IntervalSource(clock, period, clock.now()) {}
    IntervalSource(Clock& clock, Duration period, TimePoint first) : clock_(clock), period_(period), next_(first) {}

    bool take_ready() override {
        const TimePoint now = clock_.now();
        if (now < next_) return false;
        next_ = saturating_add(now, period_);
        return true;
    }
    Awaitable<void> until_ready() override { return clock_.sleep_until(next_); }
    void async_until_ready(Executor ex, ReadyHandler handler) override {
        clock_.async_sleep_until(next_, std::move(ex), std::move(handler));
    }

    TimePoint next_tick() const { return next_; }

private:
    Clock& clock_;
    Duration period_;
    TimePoint next_;
};

// Never ready: a branch that is switched off for a turn.
class NeverSource final : public SelectSource {
public:
    bool take_ready() override { return false; }
    Awaitable<void> until_ready() override {
        auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            [](auto handler) {
                Executor ex = asio::get_associated_executor(handler);
                async_wait_never(std::move(ex), ReadyHandler(std::move(handler)));
            },
            asio::use_awaitable);
        co_await std::move(wait);
    }
    void async_until_ready(Executor ex, ReadyHandler handler) override {
        async_wait_never(std::move(ex), std::move(handler));
    }
};

// Ready once the clock reaches the deadline; never without one.
class DeadlineSource final : public SelectSource {
public:
    DeadlineSource(Clock& clock, std::optional<TimePoint> deadline) : clock_(clock), deadline_(deadline) {}

    bool take_ready() override { return deadline_ && clock_.now() >= *deadline_; }
    Awaitable<void> until_ready() override {
        if (deadline_) co_return co_await clock_.sleep_until(*deadline_);
        NeverSource never;
        co_await never.until_ready();
    }
    void async_until_ready(Executor ex, ReadyHandler handler) override {
        if (deadline_) clock_.async_sleep_until(*deadline_, std::move(ex), std::move(handler));
        else async_wait_never(std::move(ex), std::move(handler));
    }

private:
    Clock& clock_;
    std::optional<TimePoint> deadline_;
};

namespace detail {
// What a raced operation of type T gives: its value, std::monostate for void.
template <class T>
using raced_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
}  // namespace detail

namespace detail {
// How the race of two operations ended: which finished first (or, when
// neither finished, which ended first), and what each one threw (null for one
// that finished).
struct FirstOfTwo {
    std::size_t first = 0;
    std::exception_ptr a_error;
    std::exception_ptr b_error;
};
// The race of two operations whose values (if any) their own coroutines keep
// (keep_result), the loser cancelled; compiled once (select.cpp) for
// first_of, the deadline races (deadline.cpp) and the like: a parallel group
// of two spawned coroutines for every pair of types was one of the largest
// shares of the code generated for the sources that race.
Awaitable<FirstOfTwo> race_two(Awaitable<void> a, Awaitable<void> b);

}  // namespace detail

// Waits for the first of two operations and cancels the other (above).
template <class A, class B>
Awaitable<std::variant<detail::raced_t<A>, detail::raced_t<B>>> first_of(Awaitable<A> a, Awaitable<B> b) {
    using Out = std::variant<detail::raced_t<A>, detail::raced_t<B>>;
    detail::carried_t<A> a_value;
    detail::carried_t<B> b_value;
    // Built apart from the co_await (GCC 12 mishandles some temporaries there).
    auto race = detail::race_two(detail::keep_result(std::move(a), a_value), detail::keep_result(std::move(b), b_value));
    auto [first, a_error, b_error] = co_await std::move(race);
    const bool a_done = !a_error;
    const bool b_done = !b_error;
    if (a_done && (first == 0 || !b_done)) co_return Out(std::in_place_index<0>, std::move(*a_value));
    if (b_done) co_return Out(std::in_place_index<1>, std::move(*b_value));
    // Neither finished: an exception that is not the cancellation of the
    // loser belongs to the winner.
    if (first == 0 && !is_cancellation(a_error)) std::rethrow_exception(a_error);
    if (first == 1 && !is_cancellation(b_error)) std::rethrow_exception(b_error);
    throw_aborted();
}

}  // namespace base::async
