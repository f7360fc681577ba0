#pragma once
// Runs one awaitable to completion on the benchmark's own I/O context, for
// benchmarks that drive the host clients step by step.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <utility>

namespace bench_support {

inline boost::asio::io_context& io() {
    static boost::asio::io_context context;
    return context;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
    io().restart();
    std::optional<T> out;
    boost::asio::co_spawn(
        io(), [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
    io().run();
    return std::move(*out);
}

}  // namespace bench_support
