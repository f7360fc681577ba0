#pragma once
// Loopback peers for the debugger's connection tests: a connected pair of a
// client transport and a plain socket, and a scripted peer that answers with
// fixed bytes and records everything the client wrote.

#include "zoredidaruv/src/debugger/wire.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/tests/support/run.hpp"

#include "base/async/clock.hpp"
#include "base/async/task.hpp"
#include "base/bytes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <bit>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace channel_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using base::async::Awaitable;

inline zezuz::SignedOnContext test_context(std::string host = "127.0.0.1", std::string user = "qdev",
                                           std::string password = "secret") {
    auto signon = std::make_shared<zezuz::connection::SignOnState>();
    signon->user_profile = std::move(user);
    signon->password = base::SecureString(std::string_view(password));
    zezuz::SignedOnContext ctx;
    ctx.host = std::make_shared<const std::string>(std::move(host));
    ctx.signon = signon;
    return ctx;
}

inline tcp::acceptor listen_loopback(const asio::any_io_executor& ex) {
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor;
}

struct ConnectedPair {
    zezuz::connection::HostTransport client;
    tcp::socket peer;
};

// A client transport connected to a plain socket of the test's own.
inline Awaitable<ConnectedPair> connected_pair() {
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = std::make_shared<tcp::acceptor>(listen_loopback(ex));
    const auto port = acceptor->local_endpoint().port();
    auto accept = [](std::shared_ptr<tcp::acceptor> acceptor) -> Awaitable<tcp::socket> {
        co_return co_await acceptor->async_accept(asio::use_awaitable);
    };
    auto accepting = base::async::spawn(ex, accept(acceptor));
    auto client = co_await zoredidaruv::debugger::wire::connect_transport(test_context(), "127.0.0.1", port);
    auto peer = co_await accepting.join();
    co_return ConnectedPair{std::move(*client), std::move(*peer)};
}

// Reads once more into `received`; false when the client has closed.
inline Awaitable<bool> read_more(tcp::socket& socket, Bytes& received) {
    std::array<std::uint8_t, 65536> chunk{};
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    co_return !ec;
}

// Reads until the client closes.
inline Awaitable<void> read_until_eof(tcp::socket& socket, std::shared_ptr<Bytes> received) {
    // Not `while (co_await ...)`: g++ 12 miscompiles a co_await in a loop condition.
    for (;;) {
        const bool more = co_await read_more(socket, *received);
        if (!more) co_return;
    }
}

// What a scripted peer does once the client connects: each answer is
// written once the client has written `after` bytes in all; then the peer
// ends its sending side when `close_after` says so, and records what the
// client writes until it closes. Answering only once the client has said
// its part means the peer has read it before a client that stops early
// resets the connection (closing with the rest of an answer unread).
struct Script {
    struct Step {
        std::size_t after = 0;
        Bytes answer;
    };
    std::vector<Step> steps;
    bool close_after = false;
};

struct ScriptedPeer {
    std::uint16_t port = 0;
    std::shared_ptr<Bytes> received;
    base::async::JoinHandle<void> done;
};

inline Awaitable<void> serve_script(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Script> script,
                                    std::shared_ptr<Bytes> received) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    boost::system::error_code ec;
    for (const auto& step : script->steps) {
        while (received->size() < step.after) {
            const bool more = co_await read_more(socket, *received);
            if (!more) co_return;
        }
        if (!step.answer.empty())
            co_await asio::async_write(socket, asio::buffer(step.answer),
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
    if (script->close_after) socket.shutdown(tcp::socket::shutdown_send, ec);
    co_await read_until_eof(socket, received);
}

inline Awaitable<ScriptedPeer> start_scripted_peer(Script script) {
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = std::make_shared<tcp::acceptor>(listen_loopback(ex));
    const auto port = acceptor->local_endpoint().port();
    auto received = std::make_shared<Bytes>();
    auto shared = std::make_shared<const Script>(std::move(script));
    co_return ScriptedPeer{port, received, base::async::spawn(ex, serve_script(acceptor, shared, received))};
}

// ---- byte builders --------------------------------------------------------------

inline void put_u32(Bytes& out, std::uint32_t v) { base::append_u32(out, v); }
inline void put_u64(Bytes& out, std::uint64_t v) { base::append_u64(out, v); }
inline void put_double(Bytes& out, double v) { put_u64(out, std::bit_cast<std::uint64_t>(v)); }
inline void put_bytes(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// UTF-16BE of an ASCII or BMP text given as UTF-8 (test texts only).
inline Bytes utf16(std::u16string_view text) {
    Bytes out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c >> 8));
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    }
    return out;
}

// A u32 length and the bytes.
inline Bytes field(const Bytes& data) {
    Bytes out;
    out.reserve(4 + data.size());  // g++ 12 at link time warns of the appends' growth path otherwise
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    put_bytes(out, data);
    return out;
}

inline Bytes frame(std::uint32_t kind, const Bytes& payload) {
    Bytes out;
    out.reserve(8 + payload.size());  // g++ 12 at link time warns of the appends' growth path otherwise
    put_u32(out, kind);
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    put_bytes(out, payload);
    return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) { return base::to_hex(bytes, base::HexCase::Upper); }

}  // namespace channel_test
