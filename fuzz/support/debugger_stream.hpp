#pragma once
// A debug server's byte stream for the debugger's fuzz targets: the input is
// written on a loopback connection in pieces of a chosen size, then the
// server ends the stream; the client's side runs the code under test on the
// connection's transport.

#include "zoredidaruv/src/debugger/wire.hpp"

#include "ZEZUZ/src/connection/context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <span>

namespace fuzz::debugger {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Client = std::function<asio::awaitable<void>(zezuz::connection::HostTransport&)>;

struct Loopback {
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
};

inline Loopback& loopback() {
    static Loopback* l = new Loopback;
    return *l;
}

inline asio::awaitable<void> serve_stream(Loopback& l, std::span<const std::uint8_t> stream, std::size_t piece) {
    tcp::socket server(l.io);
    auto [accept_error] = co_await l.acceptor.async_accept(server, asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const auto n = std::min(piece, stream.size() - at);
        auto [e, written] = co_await asio::async_write(server, asio::buffer(stream.data() + at, n),
                                                       asio::as_tuple(asio::use_awaitable));
        if (e) break;
    }
    boost::system::error_code ignored;
    server.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<std::uint8_t, 4096> sink{};
    for (;;) {
        auto [e, n] = co_await server.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (e) break;
    }
}

inline asio::awaitable<void> run_client(std::uint16_t port, Client client) {
    zezuz::SignedOnContext plain;
    auto transport = co_await zoredidaruv::debugger::wire::connect_transport(plain, "127.0.0.1", port);
    if (!transport) std::abort();
    co_await client(*transport);
}

// Runs `client` against `stream`, written in pieces of `piece` bytes (at
// most 64 writes, so that long inputs stay quick).
inline void run_against_stream(std::span<const std::uint8_t> stream, std::size_t piece, Client client) {
    auto& l = loopback();
    piece = std::max<std::size_t>({piece, stream.size() / 64, 1});
    asio::co_spawn(l.io, serve_stream(l, stream, piece), asio::detached);
    asio::co_spawn(l.io, run_client(l.acceptor.local_endpoint().port(), std::move(client)), asio::detached);
    l.io.run();
    l.io.restart();
}

inline constexpr std::array<std::size_t, 6> kPieceSizes = {1, 3, 8, 64, 4096, 1 << 20};

}  // namespace fuzz::debugger
