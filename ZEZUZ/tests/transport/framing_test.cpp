// Frame reading and the exchange guard against a scripted loopback peer.

#include "ZEZUZ/src/framing/framing.hpp"
#include "ZEZUZ/src/connection/transport.hpp"

#include "base/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
namespace fr = zezuz::framing;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One accepted connection driven by `peer`, one client driven by `client`.
void run_pair(std::function<awaitable<void>(tcp::socket&)> peer,
              std::function<awaitable<void>(fr::FramedConnection&)> client) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            co_await peer(socket);
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            auto t = co_await zezuz::connection::transport::connect("127.0.0.1", "127.0.0.1:" + std::to_string(port),
                                                                    nullptr);
            EXPECT_TRUE(t);
            if (!t) co_return;
            fr::FramedConnection conn(std::move(*t));
            co_await client(conn);
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
}

Bytes frame_prefix(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

base::SecureBuffer request(std::size_t n) {
    base::SecureBuffer b(n);
    const Bytes p = frame_prefix(static_cast<std::uint32_t>(n));
    for (int i = 0; i < 4; ++i) b[i] = p[i];
    return b;
}

awaitable<void> read_request(tcp::socket& s, std::size_t n) {
    Bytes in(n);
    co_await asio::async_read(s, asio::buffer(in), use_tuple);
}

TEST(Framing, LengthLimits) {
    struct Case {
        std::uint32_t length;
        bool accepted;
    };
    for (const Case c :
         {Case{20, true}, Case{19, false}, Case{16777216, true}, Case{16777217, false}, Case{0, false}}) {
        bool peer_saw_end = false;
        run_pair(
            [&](tcp::socket& s) -> awaitable<void> {
                co_await read_request(s, 20);
                Bytes reply = frame_prefix(c.length);
                if (c.accepted) reply.resize(c.length, 0x40);
                co_await asio::async_write(s, asio::buffer(reply), use_tuple);
                if (!c.accepted) {
                    std::uint8_t b;
                    auto [ec, n] = co_await s.async_read_some(asio::buffer(&b, 1), use_tuple);
                    peer_saw_end = ec == asio::error::eof;
                }
            },
            [&](fr::FramedConnection& conn) -> awaitable<void> {
                EXPECT_TRUE(co_await fr::send_packet(conn, request(20), "test", false));
                auto frame = co_await fr::read_packet(conn);
                if (c.accepted) {
                    EXPECT_TRUE(frame);
                    if (!frame) co_return;
                    EXPECT_EQ(frame->size(), c.length);
                    EXPECT_FALSE(conn.exchange_pending);
                } else {
                    EXPECT_FALSE(frame);
                    if (frame) co_return;
                    EXPECT_EQ(frame.error().kind(), base::IoErrorKind::InvalidData);
                    EXPECT_EQ(frame.error().message(), "invalid ZID i packet length " + std::to_string(c.length));
                    EXPECT_TRUE(conn.exchange_pending);
                }
            });
        if (!c.accepted) {
            EXPECT_TRUE(peer_saw_end) << c.length;
        }
    }
}

TEST(Framing, EarlyEndLeavesTheExchangeIncomplete) {
    run_pair(
        [&](tcp::socket& s) -> awaitable<void> {
            co_await read_request(s, 20);
            const Bytes half = {0, 0};
            co_await asio::async_write(s, asio::buffer(half), use_tuple);
            s.close();
        },
        [&](fr::FramedConnection& conn) -> awaitable<void> {
            EXPECT_TRUE(co_await fr::send_packet(conn, request(20), "test", false));
            auto frame = co_await fr::read_packet(conn);
            EXPECT_FALSE(frame);
            if (frame) co_return;
            EXPECT_EQ(frame.error().kind(), base::IoErrorKind::UnexpectedEof);
            EXPECT_EQ(frame.error().message(), "early eof");
            auto again = co_await fr::send_packet(conn, request(20), "test", false);
            EXPECT_FALSE(again);
            if (again) co_return;
            EXPECT_EQ(again.error().kind(), base::IoErrorKind::ConnectionAborted);
            EXPECT_EQ(again.error().message(), fr::kIncompleteExchange);
        });
}

TEST(Framing, SecondRequestWithoutReplyIsRefusedBeforeWriting) {
    std::size_t received = 0;
    run_pair(
        [&](tcp::socket& s) -> awaitable<void> {
            Bytes in(64);
            for (;;) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(in), use_tuple);
                if (ec) break;
                received += n;
            }
        },
        [&](fr::FramedConnection& conn) -> awaitable<void> {
            EXPECT_TRUE(co_await fr::send_packet(conn, request(24), "test", false));
            auto second = co_await fr::send_packet(conn, request(24), "test", false);
            EXPECT_FALSE(second);
            co_await conn.transport.shutdown();
        });
    EXPECT_EQ(received, 24u);
}

TEST(Framing, PacketsAreLoggedWithoutTheirBytes) {
    base::log::Capture capture;
    run_pair(
        [&](tcp::socket& s) -> awaitable<void> {
            co_await read_request(s, 24);
            Bytes reply = frame_prefix(20);
            reply.resize(20, 0);
            co_await asio::async_write(s, asio::buffer(reply), use_tuple);
        },
        [&](fr::FramedConnection& conn) -> awaitable<void> {
            base::SecureBuffer secret = request(24);
            for (std::size_t i = 4; i < 24; ++i) secret[i] = 'Z';
            EXPECT_TRUE(co_await fr::send_packet(conn, std::move(secret), "command.start-server", true));
            EXPECT_TRUE(co_await fr::read_packet(conn));
        });
    const std::string text = capture.text();
    EXPECT_NE(text.find("zezuz::command: sending command packet packet=command.start-server length=24 sensitive=true"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("zezuz::command: received command packet length=20"), std::string::npos) << text;
    EXPECT_EQ(text.find("ZZZZ"), std::string::npos);
}

}  // namespace
