#pragma once
// Waits for the first of two operations and cancels the other.
//
//   auto r = co_await base::async::first_of(stop.recv(), input.recv());
//   if (r.index() == 0) ... // stop arrived (std::get<0>(r) is its value)
//
// When both have finished by the time the race is decided, the first one
// given wins; a value the loser had already produced is dropped (use this
// where losing such a value is acceptable, or race against a signal whose
// loss does not matter). An exception of the winner is rethrown; the
// caller's own cancellation ends the wait with operation_aborted.

#include "base/async/core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <variant>

namespace base::async {

template <class A, class B>
Awaitable<std::variant<detail::carried_t<A>, detail::carried_t<B>>> first_of(Awaitable<A> a, Awaitable<B> b) {
    using Out = std::variant<detail::carried_t<A>, detail::carried_t<B>>;
    auto ex = co_await asio::this_coro::executor;
    // Built apart from the co_await (GCC 12 mishandles some temporaries there).
    auto race = asio::experimental::make_parallel_group(asio::co_spawn(ex, detail::carry(std::move(a)), asio::deferred),
                                                        asio::co_spawn(ex, detail::carry(std::move(b)), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, a_error, a_value, b_error, b_value] = co_await std::move(race);
    const bool a_done = !a_error;
    const bool b_done = !b_error;
    if (a_done && (order[0] == 0 || !b_done)) co_return Out(std::in_place_index<0>, std::move(a_value));
    if (b_done) co_return Out(std::in_place_index<1>, std::move(b_value));
    // Neither finished: an exception that is not the cancellation of the
    // loser belongs to the winner.
    if (order[0] == 0 && !is_cancellation(a_error)) std::rethrow_exception(a_error);
    if (order[0] == 1 && !is_cancellation(b_error)) std::rethrow_exception(b_error);
    throw_aborted();
}

}  // namespace base::async
