#pragma once
// Runs one coroutine to completion (test helper for the host clients). Every
// call uses the same io_context, so connections opened by one call can be used
// by the next.

#include "base/async/core.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <utility>

namespace zezuz::testing {

inline boost::asio::io_context& test_io() {
    static boost::asio::io_context io;
    return io;
}

inline void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context& io = test_io();
    io.restart();
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

// A task with a value runs through the one above, keeping its value in the
// caller's frame: the spawn and its handlers are compiled once, not for every
// result type a test awaits.
template <class T>
T run(boost::asio::awaitable<T> task) {
    base::async::detail::carried_t<T> out;
    run(base::async::detail::keep_result(std::move(task), out));
    return std::move(*out);
}

}  // namespace zezuz::testing
