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
// Runs `op` against `stop`: op's result when op finishes (even if `stop` ended
// meanwhile), Elapsed when `stop` ends first and op is cancelled, and the
// caller's own cancellation when both were cancelled.
template <class T>
Awaitable<std::expected<T, Elapsed>> race_against(Awaitable<T> op, Awaitable<void> stop) {
    auto ex = co_await asio::this_coro::executor;
    // Built apart from the co_await (GCC 12 mishandles some temporaries there).
    auto race = asio::experimental::make_parallel_group(asio::co_spawn(ex, carry(std::move(op)), asio::deferred),
                                                        asio::co_spawn(ex, std::move(stop), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, op_error, op_value, stop_error] = co_await std::move(race);
    (void)order;
    if (!op_error) {
        if constexpr (std::is_void_v<T>) co_return std::expected<void, Elapsed>();
        else co_return std::move(*op_value);
    }
    if (!is_cancellation(op_error)) std::rethrow_exception(op_error);
    if (!stop_error) co_return std::unexpected(Elapsed{});
    throw_aborted();
}
}  // namespace detail

namespace detail {
// The clock's sleep, completing one turn of the executor after the deadline:
// an operation whose result is already on its way then still wins.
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

// race_against with the clock's sleep as an asynchronous operation: when the
// operation wins, the sleep ends with an error code, without an exception.
template <class T>
Awaitable<std::expected<T, Elapsed>> race_against_deadline(Awaitable<T> op, Clock& clock, TimePoint deadline) {
    auto ex = co_await asio::this_coro::executor;
    // Built apart from the co_await (GCC 12 mishandles some temporaries there).
    // The sleep completes on this coroutine's executor (an operation of a
    // group that names none would complete on the system executor's threads).
    auto race = asio::experimental::make_parallel_group(asio::co_spawn(ex, carry(std::move(op)), asio::deferred),
                                                        asio::bind_executor(ex, deadline_sleep(clock, deadline)))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, op_error, op_value, sleep_error] = co_await std::move(race);
    (void)order;
    if (!op_error) {
        if constexpr (std::is_void_v<T>) co_return std::expected<void, Elapsed>();
        else co_return std::move(*op_value);
    }
    if (!is_cancellation(op_error)) std::rethrow_exception(op_error);
    if (!sleep_error) co_return std::unexpected(Elapsed{});
    throw_aborted();
}
}  // namespace detail

template <class T>
Awaitable<std::expected<T, Elapsed>> timeout(Clock& clock, Duration budget, Awaitable<T> op) {
    const TimePoint deadline = saturating_add(clock.now(), budget);
    co_return co_await detail::race_against_deadline(std::move(op), clock, deadline);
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
    auto r = co_await timeout(clock, budget, std::move(op));
    if (!r) co_return std::unexpected(timed_out_error(std::move(message)));
    if constexpr (detail::IsResult<T>::value) co_return std::move(*r);
    else if constexpr (std::is_void_v<T>) co_return Result<void>();
    else co_return Result<T>(std::move(*r));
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
