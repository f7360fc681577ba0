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

// Moves `clock` on by `step` once it has a sleeper and `ready()` holds, until
// `done` is set; a coroutine on the test I/O context.
inline void advance_when_ready(base::async::ManualClock& clock, std::function<bool()> ready,
                               base::async::Duration step, const bool& done) {
    boost::asio::co_spawn(
        test_io(),
        [&clock, ready = std::move(ready), step, &done]() -> boost::asio::awaitable<void> {
            while (!done) {
                if (clock.sleepers() > 0 && ready()) {
                    clock.advance(step);
                    co_return;
                }
                co_await base::async::yield_now();
            }
        },
        boost::asio::detached);
}

// Runs `task`, then sets `done`.
inline boost::asio::awaitable<void> then_mark_done(boost::asio::awaitable<void> task, bool& done) {
    co_await std::move(task);
    done = true;
}

template <class T>
T run_advancing(boost::asio::awaitable<T> task, base::async::ManualClock& clock, std::function<bool()> ready,
                base::async::Duration step) {
    bool done = false;
    advance_when_ready(clock, std::move(ready), step, done);
    base::async::detail::carried_t<T> out;
    run(then_mark_done(base::async::detail::keep_result(std::move(task), out), done));
    return std::move(*out);
}

}  // namespace zezuz::testing
