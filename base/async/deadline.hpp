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

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

namespace base::async {

// The budget ran out before the operation finished.
struct Elapsed {
    friend bool operator==(Elapsed, Elapsed) = default;
};

// The error value of an elapsed deadline: an IoError of kind TimedOut.
BoxedError timed_out_error(std::string message = "operation timed out");

template <class T>
Awaitable<std::expected<T, Elapsed>> timeout(Clock& clock, Duration budget, Awaitable<T> op) {
    auto ex = co_await asio::this_coro::executor;
    const TimePoint deadline = saturating_add(clock.now(), budget);
    // Built apart from the co_await (GCC 12 mishandles some temporaries there).
    auto race =
        asio::experimental::make_parallel_group(asio::co_spawn(ex, detail::carry(std::move(op)), asio::deferred),
                                                asio::co_spawn(ex, clock.sleep_until(deadline), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, op_error, op_value, timer_error] = co_await std::move(race);
    (void)order;
    if (!op_error) {
        // Finished, even if the timer fired first: the result wins.
        if constexpr (std::is_void_v<T>) co_return std::expected<void, Elapsed>();
        else co_return std::move(*op_value);
    }
    if (!is_cancellation(op_error)) std::rethrow_exception(op_error);
    if (!timer_error) co_return std::unexpected(Elapsed{});
    // Both were cancelled: the caller itself is being cancelled.
    throw_aborted();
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

}  // namespace base::async
