#include "base/async/select.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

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
