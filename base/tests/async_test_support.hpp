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

namespace base_test {

// Runs a test body to completion on a single-threaded context. A body that
// hangs (a lost wake-up) fails after a generous safety limit instead of
// blocking the test run; passing bodies never wait for it.
template <class F>
void run_body(F body) {
    boost::asio::io_context io;
    bool done = false;
    std::exception_ptr error;
    boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        done = true;
        error = e;
        io.stop();
    });
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(done) << "test body never finished";
    if (error) std::rethrow_exception(error);
}

// Lets everything ready on this context run (bounded).
inline base::async::Awaitable<void> settle(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) co_await base::async::yield_now();
}

}  // namespace base_test

