#pragma once
// Races an operation against a time budget on an injectable Clock.
//
// When the budget runs out the operation is cancelled. If the operation has
// nevertheless produced its result by the time the race is decided (its value
// was already on its way), the result wins and nothing is lost.
//
//   auto r = co_await base::async::timeout(clock, 30s, rx.recv());
//   if (!r) ... // Elapsed
//   base::Result<Frame> f = co_await base::async::with_deadline(clock, budget, read_frame(conn));
//
// For long transfers that must not be cut short while they move, idle_timeout
// bounds the time without progress instead of the whole operation:
//
//   auto r = co_await base::async::idle_timeout(clock, 15s, [&] { return bytes_so_far(); }, fetch());

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>

namespace base::async {

// The budget ran out before the operation finished.
struct Elapsed {
    friend bool operator==(Elapsed, Elapsed) = default;
};

// The error value of an elapsed deadline: an IoError of kind TimedOut.
BoxedError timed_out_error(std::string message = "operation timed out");

namespace detail {
// The clock's sleep as an asynchronous operation, completing one turn of the
// executor after the deadline: an operation whose result is already on its
// way then still wins a race against it.
inline auto deadline_sleep(Clock& clock, TimePoint deadline) {
    return asio::async_initiate<const asio::deferred_t&, void(boost::system::error_code)>(
        [&clock, deadline](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            clock.async_sleep(deadline, asio::bind_cancellation_slot(
                                            slot, asio::bind_executor(ex, [handler = std::move(handler)](
                                                                              boost::system::error_code ec) mutable {
                                                auto ex = asio::get_associated_executor(handler);
                                                asio::post(ex, [handler = std::move(handler), ec]() mutable {
                                                    std::move(handler)(ec);
                                                });
                                            })));
        },
        asio::deferred);
}

// The races themselves, for an operation whose result (if any) its own
// coroutine stores: true when the operation finished (even if the other side
// ended meanwhile), false when the other side ended first and the operation
// was cancelled. An exception of the operation is rethrown; when both were
// cancelled, the caller's own cancellation is. They are compiled once: a race
// instantiated per result type (a parallel group, two spawned coroutines and
// their handlers) was the largest share of the code generated for many
// sources.
Awaitable<bool> race_finished(Awaitable<void> op, Awaitable<void> stop);
// The same against the clock's sleep, as an asynchronous operation that
// completes one turn of the executor after the deadline: an operation whose
// result is already on its way then still wins, and when the operation wins
// the sleep ends with an error code, without an exception.
Awaitable<bool> race_finished_by(Awaitable<void> op, Clock& clock, TimePoint deadline);

// The race of `op` against `stop`, or against the deadline, with op's result
// (if any) kept in `out`. Not coroutines themselves: the one coroutine per
// result type is the caller.
template <class T>
Awaitable<bool> finished_before(Awaitable<T> op, carried_t<T>& out, Awaitable<void> stop) {
    if constexpr (std::is_void_v<T>) return race_finished(std::move(op), std::move(stop));
    else return race_finished(keep_result(std::move(op), out), std::move(stop));
}
template <class T>
Awaitable<bool> finished_by(Awaitable<T> op, carried_t<T>& out, Clock& clock, TimePoint deadline) {
    if constexpr (std::is_void_v<T>) return race_finished_by(std::move(op), clock, deadline);
    else return race_finished_by(keep_result(std::move(op), out), clock, deadline);
}

// Runs `op` against `stop`: op's result when op finishes (even if `stop` ended
// meanwhile), Elapsed when `stop` ends first and op is cancelled, and the
// caller's own cancellation when both were cancelled.
template <class T>
Awaitable<std::expected<T, Elapsed>> race_against(Awaitable<T> op, Awaitable<void> stop) {
    carried_t<T> result;
    // Built apart from the co_await (GCC 12 mishandles some temporaries there).
    auto race = finished_before(std::move(op), result, std::move(stop));
    if (!co_await std::move(race)) co_return std::unexpected(Elapsed{});
    if constexpr (std::is_void_v<T>) co_return std::expected<void, Elapsed>();
    else co_return std::move(*result);
}
}  // namespace detail

template <class T>
Awaitable<std::expected<T, Elapsed>> timeout(Clock& clock, Duration budget, Awaitable<T> op) {
    detail::carried_t<T> result;
    auto race = detail::finished_by(std::move(op), result, clock, saturating_add(clock.now(), budget));
    if (!co_await std::move(race)) co_return std::unexpected(Elapsed{});
    if constexpr (std::is_void_v<T>) co_return std::expected<void, Elapsed>();
    else co_return std::move(*result);
}

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<std::expected<U, BoxedError>> : std::true_type {
    using value_type = U;
};
}  // namespace detail

// timeout() for operations that return base::Result<U> (or a plain value): an
// elapsed budget becomes timed_out_error(message).
template <class T>
auto with_deadline(Clock& clock, Duration budget, Awaitable<T> op, std::string message = "operation timed out")
    -> Awaitable<std::conditional_t<detail::IsResult<T>::value, T, Result<T>>> {
    detail::carried_t<T> result;
    auto race = detail::finished_by(std::move(op), result, clock, saturating_add(clock.now(), budget));
    if (!co_await std::move(race)) co_return std::unexpected(timed_out_error(std::move(message)));
    if constexpr (detail::IsResult<T>::value) co_return std::move(*result);
    else if constexpr (std::is_void_v<T>) co_return Result<void>();
    else co_return Result<T>(std::move(*result));
}

// A measure of an operation's progress that only grows (bytes moved so far).
// Called from the watcher's executor while the operation runs, possibly on
// another thread: it must be safe to call concurrently with the operation.
using ProgressProbe = std::function<std::uint64_t()>;

namespace detail {
// Ends once `progress` has stood still for a whole `idle` budget.
inline Awaitable<void> watch_idle(Clock& clock, Duration idle, ProgressProbe progress) {
    std::uint64_t last = progress();
    for (;;) {
        co_await clock.sleep_for(idle);
        const std::uint64_t now = progress();
        if (now == last) co_return;
        last = now;
    }
}
}  // namespace detail

// timeout() with an idle budget: the operation is cancelled only when
// `progress` has not moved over one whole `idle` budget, however long the
// operation takes as a whole. Progress is sampled once per budget, so a stall
// is noticed between one and two budgets after the last progress.
template <class T>
Awaitable<std::expected<T, Elapsed>> idle_timeout(Clock& clock, Duration idle, ProgressProbe progress,
                                                  Awaitable<T> op) {
    co_return co_await detail::race_against(std::move(op), detail::watch_idle(clock, idle, std::move(progress)));
}

}  // namespace base::async
