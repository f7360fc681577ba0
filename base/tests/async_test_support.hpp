#pragma once
// Helpers of the async toolkit's tests: run a coroutine body to completion on
// one thread, assert inside coroutines, let ready work run.

#include "base/async/core.hpp"
#include "base/testing/co_assert.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <utility>

namespace base_test {

// Runs a test body to completion on a single-threaded context. A body that
// hangs (a lost wake-up) fails after a generous safety limit instead of
// blocking the test run; passing bodies never wait for it. One function for
// every body: the spawn and its handler are compiled once.
inline void run_awaitable(base::async::Awaitable<void> task) {
    boost::asio::io_context io;
    bool done = false;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        done = true;
        error = e;
        io.stop();
    });
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(done) << "test body never finished";
    if (error) std::rethrow_exception(error);
}

template <class F>
void run_body(F body) {
    run_awaitable(body());
}

// Lets everything ready on this context run (bounded).
inline base::async::Awaitable<void> settle(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) co_await base::async::yield_now();
}

}  // namespace base_test

