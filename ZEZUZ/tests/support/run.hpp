#pragma once
// Runs one coroutine to completion (test helper for the host clients). Every
// call uses the same io_context, so connections opened by one call can be used
// by the next.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

namespace zezuz::testing {

inline boost::asio::io_context& test_io() {
    static boost::asio::io_context io;
    return io;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context& io = test_io();
    io.restart();
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

inline void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context& io = test_io();
    io.restart();
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace zezuz::testing
