#pragma once
// Budgets that expire at a chosen point of an exchange, without waiting for
// real time: the task runs on the test I/O context while a helper moves a
// ManualClock on once the task sleeps on it and the test's condition holds
// (for instance: host-sim has taken the request it never answers).

#include "ZEZUZ/tests/support/run.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <utility>

namespace zezuz::testing {

template <class T>
T run_advancing(boost::asio::awaitable<T> task, base::async::ManualClock& clock, std::function<bool()> ready,
                base::async::Duration step) {
    bool done = false;
    boost::asio::co_spawn(
        test_io(),
        [&]() -> boost::asio::awaitable<void> {
            while (!done) {
                if (clock.sleepers() > 0 && ready()) {
                    clock.advance(step);
                    co_return;
                }
                co_await base::async::yield_now();
            }
        },
        boost::asio::detached);
    return run([&]() -> boost::asio::awaitable<T> {
        auto result = co_await std::move(task);
        done = true;
        co_return result;
    }());
}

}  // namespace zezuz::testing
