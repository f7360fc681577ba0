#pragma once
// A scripted database server on loopback for the client's exchange tests:
// one accepted connection driven by a coroutine that reads whole requests and
// writes replies built by the test.

#include "DEVORO/database/src/sql/exchange/session.hpp"
#include "DEVORO/database/tests/support/reply_bytes.hpp"

#include "base/testing/loopback_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace devoro::sql::testing {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using base::testing::run_peer;

// A whole request frame, or nothing when the stream ended.
inline awaitable<Bytes> read_request(tcp::socket& s) {
    Bytes prefix(4);
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(prefix), use_tuple);
    if (ec) co_return Bytes{};
    const std::uint32_t length = get32(prefix, 0);
    Bytes whole = prefix;
    whole.resize(length);
    auto [ec2, m] = co_await asio::async_read(s, asio::buffer(whole.data() + 4, length - 4), use_tuple);
    if (ec2) co_return Bytes{};
    co_return whole;
}

inline awaitable<void> write(tcp::socket& s, const Bytes& bytes) {
    co_await asio::async_write(s, asio::buffer(bytes), use_tuple);
}

// True once the client's side of the stream has ended.
inline awaitable<bool> peer_sees_end(tcp::socket& s) {
    std::uint8_t b;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&b, 1), use_tuple);
    co_return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// A session on a plain loopback connection to `port`.
inline awaitable<std::optional<SqlSession>> session_to(std::uint16_t port, base::async::Clock& clock,
                                                       std::uint16_t commitment = 0) {
    auto t = co_await zezuz::connection::transport::connect("127.0.0.1", "127.0.0.1:" + std::to_string(port), nullptr);
    if (!t) co_return std::nullopt;
    co_return new_session(std::make_unique<SqlConnection>(std::move(*t)), clock, std::chrono::seconds(10), commitment,
                          0);
}

// Answers each request with `replies[i](request)`, then waits for the end of the stream.
using ReplyFor = std::function<Bytes(const Bytes& request)>;
inline std::function<awaitable<void>(tcp::socket&)> answering(std::vector<ReplyFor> replies,
                                                              std::vector<Bytes>* seen = nullptr,
                                                              bool* saw_end = nullptr) {
    return [replies = std::move(replies), seen, saw_end](tcp::socket& s) -> awaitable<void> {
        for (const auto& reply : replies) {
            Bytes request = co_await read_request(s);
            if (request.empty()) co_return;
            if (seen) seen->push_back(request);
            co_await write(s, reply(request));
        }
        const bool ended = co_await peer_sees_end(s);
        if (saw_end) *saw_end = ended;
    };
}

// A reply to `request` (its correlation, function and handle) with `sections`.
inline ReplyFor reply_of(std::vector<Section> sections = {}, std::uint16_t error_class = 0, std::int32_t rc = 0) {
    return [=](const Bytes& request) {
        return statement_reply(get32(request, 12), get16(request, 18), get16(request, 28), sections, error_class, rc);
    };
}

// Runs `body` on a session to the scripted server.
inline void with_session(std::function<awaitable<void>(tcp::socket&)> peer,
                         std::function<awaitable<void>(SqlSession&)> body, std::uint16_t commitment = 0) {
    base::async::ManualClock clock;
    run_peer(std::move(peer), [&](std::uint16_t port) -> awaitable<void> {
        auto session = co_await session_to(port, clock, commitment);
        EXPECT_TRUE(session);
        if (!session) co_return;
        co_await body(*session);
    });
}

}  // namespace devoro::sql::testing
