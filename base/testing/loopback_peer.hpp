#pragma once
// Tests of a network client against a scripted peer on loopback: one
// connection accepted on an ephemeral port and driven by the test's
// coroutine, while the client side is told the port to connect to.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>

namespace base::testing {

// One accepted connection driven by `peer`; `client` gets the port to connect
// to. Both run on one context until both end; an exception of either is
// rethrown.
inline void run_peer(std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket&)> peer,
                     std::function<boost::asio::awaitable<void>(std::uint16_t)> client) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    auto rethrow = [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            co_await peer(socket);
        },
        rethrow);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await client(port); }, rethrow);
    io.run();
}

}  // namespace base::testing
