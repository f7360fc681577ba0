// The host-service session against scripted loopback peers: frame limits and
// buffered reads, the exchange guard, the shared seed exchange and start-server
// handshake, and the remote-command channel's reply checks.

#include "ZEZUZ/src/connection/transport.hpp"
#include "ZEZUZ/src/host_service/frame_reader.hpp"
#include "ZEZUZ/src/host_service/handshake.hpp"
#include "ZEZUZ/src/host_service/session.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"
#include "ZEZUZ/src/signon/signon.hpp"
#include "ZEZUZ/tests/unit/frames.hpp"

#include "base/log/log.hpp"
#include "base/testing/loopback_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using zezuz::testing::put16;
using zezuz::testing::put32;
namespace hs = zezuz::host_service;
using zezuz::ErrorCategory;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr hs::Service kPlain{
    .server_id = 0xE008,
    .frame_name = "ZID i",
    .reply_name = "command",
    .log_target = "zezuz::command",
    .packet_noun = "command",
    .connect_event = "connecting to test service",
};

using base::testing::run_peer;

// The same with the client holding a connection opened for `service`.
void run_pair(std::function<awaitable<void>(tcp::socket&)> peer,
              std::function<awaitable<void>(hs::HostConnection&)> client, const hs::Service& service = kPlain) {
    run_peer(std::move(peer), [&](std::uint16_t port) -> awaitable<void> {
        auto conn = co_await hs::open_connection("127.0.0.1", port, nullptr, service);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        co_await client(*conn);
    });
}

Bytes frame_prefix(std::uint32_t n) {
    Bytes b(4);
    put32(b, 0, n);
    return b;
}

// A frame of `n` bytes whose every byte after the prefix is `fill`.
Bytes frame_of(std::uint32_t n, std::uint8_t fill) {
    Bytes b(n, fill);
    put32(b, 0, n);
    return b;
}

// A reply of `server` with id `id`, return code field `rc` (4 bytes at 20) and `rest` after it.
Bytes reply(std::uint16_t server, std::uint16_t id, std::uint32_t rc, const Bytes& rest = {}) {
    Bytes b(24, 0);
    put16(b, 6, server);
    put16(b, 18, id);
    put32(b, 20, rc);
    b.insert(b.end(), rest.begin(), rest.end());
    put32(b, 0, static_cast<std::uint32_t>(b.size()));
    return b;
}

base::SecureBuffer request(std::size_t n) {
    base::SecureBuffer b(n);
    const Bytes p = frame_prefix(static_cast<std::uint32_t>(n));
    for (int i = 0; i < 4; ++i) b[i] = p[i];
    return b;
}

awaitable<Bytes> read_request(tcp::socket& s) {
    Bytes prefix(4);
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(prefix), use_tuple);
    if (ec) co_return Bytes{};
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | prefix[3];
    Bytes whole = prefix;
    whole.resize(length);
    auto [ec2, m] = co_await asio::async_read(s, asio::buffer(whole.data() + 4, length - 4), use_tuple);
    if (ec2) co_return Bytes{};
    co_return whole;
}

awaitable<void> write(tcp::socket& s, const Bytes& bytes) {
    co_await asio::async_write(s, asio::buffer(bytes), use_tuple);
}

TEST(HostConnection, LengthLimits) {
    struct Case {
        std::uint32_t length;
        bool accepted;
    };
    for (const Case c :
         {Case{20, true}, Case{19, false}, Case{16777216, true}, Case{16777217, false}, Case{0, false}}) {
        bool peer_saw_end = false;
        run_pair(
            [&](tcp::socket& s) -> awaitable<void> {
                co_await read_request(s);
                const Bytes reply = c.accepted ? frame_of(c.length, 0x40) : frame_prefix(c.length);
                co_await write(s, reply);
                if (!c.accepted) {
                    std::uint8_t b;
                    auto [ec, n] = co_await s.async_read_some(asio::buffer(&b, 1), use_tuple);
                    peer_saw_end = ec == asio::error::eof;
                }
            },
            [&](hs::HostConnection& conn) -> awaitable<void> {
                EXPECT_TRUE(co_await conn.send(request(20), "test"));
                auto frame = co_await conn.receive();
                if (c.accepted) {
                    EXPECT_TRUE(frame);
                    if (!frame) co_return;
                    EXPECT_EQ(frame->size(), c.length);
                    EXPECT_EQ((*frame)[c.length - 1], 0x40);
                    EXPECT_FALSE(conn.exchange_pending());
                } else {
                    EXPECT_FALSE(frame);
                    if (frame) co_return;
                    EXPECT_EQ(frame.error().kind(), base::IoErrorKind::InvalidData);
                    EXPECT_EQ(frame.error().message(), "invalid ZID i packet length " + std::to_string(c.length));
                    EXPECT_TRUE(conn.exchange_pending());
                }
            });
        if (!c.accepted) {
            EXPECT_TRUE(peer_saw_end) << c.length;
        }
    }
}

TEST(HostConnection, RefusedLengthUsesTheServicesName) {
    static constexpr hs::Service kFiles{.server_id = 0xE002, .frame_name = "ZID i file-service"};
    run_pair(
        [&](tcp::socket& s) -> awaitable<void> {
            co_await read_request(s);
            co_await write(s, frame_prefix(7));
        },
        [&](hs::HostConnection& conn) -> awaitable<void> {
            EXPECT_TRUE(co_await conn.send(request(20), "test"));
            auto frame = co_await conn.receive();
            EXPECT_FALSE(frame);
            if (!frame) {
                EXPECT_EQ(frame.error().message(), "invalid ZID i file-service packet length 7");
            }
        },
        kFiles);
}

TEST(HostConnection, EarlyEndLeavesTheExchangeIncomplete) {
    run_pair(
        [&](tcp::socket& s) -> awaitable<void> {
            co_await read_request(s);
            const Bytes half = {0, 0};
            co_await write(s, half);
            s.close();
        },
        [&](hs::HostConnection& conn) -> awaitable<void> {
            EXPECT_TRUE(co_await conn.send(request(20), "test"));
            auto frame = co_await conn.receive();
            EXPECT_FALSE(frame);
            if (frame) co_return;
            EXPECT_EQ(frame.error().kind(), base::IoErrorKind::UnexpectedEof);
            EXPECT_EQ(frame.error().message(), "early eof");
            auto again = co_await conn.send(request(20), "test");
            EXPECT_FALSE(again);
            if (again) co_return;
            EXPECT_EQ(again.error().kind(), base::IoErrorKind::ConnectionAborted);
            EXPECT_EQ(again.error().message(), hs::kIncompleteExchange);
        });
}

TEST(HostConnection, SecondRequestWithoutReplyIsRefusedBeforeWriting) {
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
        [&](hs::HostConnection& conn) -> awaitable<void> {
            EXPECT_TRUE(co_await conn.send(request(24), "test"));
            auto second = co_await conn.send(request(24), "test");
            EXPECT_FALSE(second);
            co_await conn.shutdown();
        });
    EXPECT_EQ(received, 24u);
}

TEST(HostConnection, PacketsAreLoggedWithoutTheirBytes) {
    base::log::Capture capture;
    run_pair(
        [&](tcp::socket& s) -> awaitable<void> {
            co_await read_request(s);
            co_await write(s, frame_of(20, 0));
        },
        [&](hs::HostConnection& conn) -> awaitable<void> {
            base::SecureBuffer secret = request(24);
            for (std::size_t i = 4; i < 24; ++i) secret[i] = 'Z';
            EXPECT_TRUE(co_await conn.send(std::move(secret), "command.start-server", true));
            EXPECT_TRUE(co_await conn.receive());
        });
    const std::string text = capture.text();
    EXPECT_NE(text.find("zezuz::command: connecting to test service address=127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("zezuz::command: sending command packet packet=command.start-server length=24 sensitive=true"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("zezuz::command: received command packet length=20"), std::string::npos) << text;
    EXPECT_EQ(text.find("ZZZZ"), std::string::npos);
}

TEST(HostConnection, RequestPiecesGoOutInOrder) {
    Bytes seen;
    run_pair(
        [&](tcp::socket& s) -> awaitable<void> {
            seen = co_await read_request(s);
            co_await write(s, frame_of(20, 0));
        },
        [&](hs::HostConnection& conn) -> awaitable<void> {
            const Bytes head = {0, 0, 0, 26, 1, 2};
            const Bytes body(20, 9);
            const std::array<base::ByteSpan, 3> pieces{base::ByteSpan(head), base::ByteSpan(body), base::ByteSpan()};
            EXPECT_TRUE(co_await conn.send_pieces(pieces, "test"));
            EXPECT_TRUE(co_await conn.receive());
        });
    Bytes expected = {0, 0, 0, 26, 1, 2};
    expected.resize(26, 9);
    EXPECT_EQ(seen, expected);
}

// A connection moved to an event loop that a thread of its own runs: its
// reads and writes complete there, and moved back it carries on where it was,
// no byte lost or repeated.
TEST(HostConnection, AMovedConnectionCompletesOnItsNewLoopAndComesBackWhole) {
    std::vector<Bytes> seen;
    bool completed_there = false;
    run_pair(
        [&](tcp::socket& s) -> awaitable<void> {
            for (std::uint8_t i = 0; i < 2; ++i) {
                seen.push_back(co_await read_request(s));
                co_await write(s, frame_of(20 + i, i));
            }
        },
        [&](hs::HostConnection& conn) -> awaitable<void> {
            const auto home = co_await asio::this_coro::executor;
            asio::io_context own(1);
            auto work = asio::make_work_guard(own);
            std::thread runner([&] { own.run(); });
            const bool moved = conn.transport().move_to(own.get_executor()).has_value();
            EXPECT_TRUE(moved);
            if (moved) {
                auto exchange = [&]() -> awaitable<void> {
                    const Bytes request = frame_of(26, 7);
                    EXPECT_TRUE(co_await conn.send(base::ByteSpan(request), "moved"));
                    auto answer = co_await conn.receive();
                    EXPECT_TRUE(answer && answer->size() == 20);
                    completed_there = own.get_executor().running_in_this_thread();
                };
                co_await asio::co_spawn(own, exchange(), asio::use_awaitable);
            }
            work.reset();
            runner.join();
            EXPECT_TRUE(conn.transport().move_to(home));
            const Bytes request = frame_of(30, 8);
            EXPECT_TRUE(co_await conn.send(base::ByteSpan(request), "home"));
            auto answer = co_await conn.receive();
            EXPECT_TRUE(answer && answer->size() == 21);
        });
    EXPECT_TRUE(completed_there);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], frame_of(26, 7));
    EXPECT_EQ(seen[1], frame_of(30, 8));
}

TEST(HostConnection, ManyRequestPiecesGoOutInOrder) {
    // More pieces than one gathering write takes, empty ones among them, and a
    // piece large enough that the socket takes it in several writes.
    std::vector<Bytes> parts;
    parts.push_back({0, 0, 0, 0});
    for (std::uint8_t i = 1; i <= 40; ++i) parts.push_back(Bytes(i % 3 == 0 ? 0 : i, i));
    parts.push_back(Bytes(3000000, 0xAB));
    parts.push_back({1, 2, 3});
    Bytes expected;
    for (const auto& p : parts) expected.insert(expected.end(), p.begin(), p.end());
    put32(expected, 0, static_cast<std::uint32_t>(expected.size()));
    put32(parts[0], 0, static_cast<std::uint32_t>(expected.size()));
    Bytes seen;
    run_pair(
        [&](tcp::socket& s) -> awaitable<void> {
            seen = co_await read_request(s);
            co_await write(s, frame_of(20, 0));
        },
        [&](hs::HostConnection& conn) -> awaitable<void> {
            std::vector<base::ByteSpan> pieces;
            for (const auto& p : parts) pieces.emplace_back(p);
            EXPECT_TRUE(co_await conn.send_pieces(pieces, "test"));
            EXPECT_TRUE(co_await conn.receive());
        });
    EXPECT_TRUE(seen == expected);
}

using Transport = zezuz::connection::transport::HostTransport;

// A peer that makes each of `writes` in turn, and a client holding a plain
// transport to it.
void run_transport(const std::vector<Bytes>& writes, std::function<awaitable<void>(Transport&)> client) {
    run_peer(
        [&](tcp::socket& s) -> awaitable<void> {
            for (const auto& w : writes) co_await write(s, w);
        },
        [&](std::uint16_t port) -> awaitable<void> {
            auto t = co_await zezuz::connection::transport::connect("127.0.0.1", "127.0.0.1:" + std::to_string(port),
                                                                    nullptr);
            EXPECT_TRUE(t);
            if (!t) co_return;
            co_await client(*t);
        });
}

// Reads frames the peer wrote in `writes`, with the FrameReader alone.
struct ReadCase {
    const char* what;
    std::vector<Bytes> writes;  // what the peer writes, one write each
    std::vector<Bytes> frames;  // what the client must read, in order
};

std::vector<Bytes> read_frames(const ReadCase& c, std::vector<std::size_t>* buffered_after = nullptr) {
    std::vector<Bytes> got;
    run_transport(c.writes, [&](Transport& t) -> awaitable<void> {
        hs::FrameReader reader;
        hs::FrameBuffer frame;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            auto ok = co_await reader.read_frame(t, frame, "ZID i");
            EXPECT_TRUE(ok) << c.what << ": " << (ok ? "" : ok.error().message());
            if (!ok) co_return;
            got.push_back(frame.to_vector());
            if (buffered_after) buffered_after->push_back(reader.buffered());
        }
    });
    return got;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(FrameReader, FramesArriveCoalescedOrSplit) {
    const Bytes a = frame_of(130, 1);
    const Bytes b = frame_of(20, 2);
    const Bytes c = frame_of(131, 3);
    const Bytes big = frame_of(300000, 4);  // beyond the receive buffer: read straight into the frame
    const Bytes whole = concat({a, b, big, c});
    std::vector<Bytes> bytewise;
    for (std::size_t i = 0; i < 60; ++i) bytewise.push_back(Bytes{a[i]});
    bytewise.push_back(Bytes(a.begin() + 60, a.end()));
    const ReadCase cases[] = {
        {"one write per frame", {a, b, c}, {a, b, c}},
        {"all frames in one write", {concat({a, b, c})}, {a, b, c}},
        {"a frame split inside its prefix and body",
         {Bytes(a.begin(), a.begin() + 2), Bytes(a.begin() + 2, a.begin() + 50), Bytes(a.begin() + 50, a.end())},
         {a}},
        {"byte by byte", bytewise, {a}},
        {"a large frame between small ones", {whole}, {a, b, big, c}},
        {"a frame and the start of the next in one write",
         {Bytes(whole.begin(), whole.begin() + 160), Bytes(whole.begin() + 160, whole.end())},
         {a, b, big, c}},
    };
    for (const auto& rc : cases) EXPECT_EQ(read_frames(rc), rc.frames) << rc.what;

    // Small frames that fill the receive buffer to its last two bytes, the
    // first two of the next frame's length: what is left of the buffer moves
    // to its front before the rest comes in, and every frame reads whole.
    std::vector<Bytes> filling;
    Bytes first_write;
    for (std::uint8_t i = 0; i < 65; ++i) {
        filling.push_back(frame_of(1000, i));
        first_write = concat({first_write, filling.back()});
    }
    filling.push_back(frame_of(534, 65));
    first_write = concat({first_write, filling.back()});
    const Bytes straddling = frame_of(200, 66);
    filling.push_back(straddling);
    filling.push_back(frame_of(31, 67));
    ASSERT_EQ(first_write.size() + 2, hs::FrameReader::kBufferSize);
    first_write.insert(first_write.end(), straddling.begin(), straddling.begin() + 2);
    const ReadCase across{"a length prefix across the end of the receive buffer",
                          {first_write, concat({Bytes(straddling.begin() + 2, straddling.end()), filling.back()})},
                          filling};
    EXPECT_EQ(read_frames(across), across.frames);
}

TEST(FrameReader, OneReceiveServesManySmallFrames) {
    // Three small frames written at once are taken in by the first read; the
    // later frames come out of the buffer without another receive.
    const Bytes a = frame_of(130, 1);
    const Bytes b = frame_of(20, 2);
    const Bytes c = frame_of(131, 3);
    std::vector<std::size_t> buffered;
    const ReadCase rc{"coalesced", {concat({a, b, c})}, {a, b, c}};
    ASSERT_EQ(read_frames(rc, &buffered), rc.frames);
    EXPECT_EQ(buffered, (std::vector<std::size_t>{151, 131, 0}));
}

TEST(FrameReader, ReusesTheFramesStorage) {
    const Bytes first = frame_of(200000, 5);
    const Bytes second = frame_of(150000, 6);
    run_transport({concat({first, second})}, [&](Transport& t) -> awaitable<void> {
        hs::FrameReader reader;
        hs::FrameBuffer frame;
        EXPECT_TRUE(co_await reader.read_frame(t, frame, "ZID i"));
        const std::uint8_t* storage = frame.data();
        EXPECT_EQ(frame.to_vector(), first);
        EXPECT_TRUE(co_await reader.read_frame(t, frame, "ZID i"));
        EXPECT_EQ(frame.data(), storage);
        EXPECT_EQ(frame.to_vector(), second);
    });
}

TEST(FrameReader, HeadThenRestInPieces) {
    // Each frame is read as a head of 30 bytes and the rest in pieces of at
    // most `piece` bytes into storage of the test's own; small frames come
    // whole with the head, and the frame after a large one still reads whole.
    const Bytes small = frame_of(24, 1);
    const Bytes exact = frame_of(30, 2);
    Bytes large = frame_of(300000, 3);
    for (std::size_t i = 4; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes after = frame_of(131, 4);
    const std::vector<Bytes> frames = {small, exact, large, after};
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{70000}, std::size_t{300000}}) {
        std::vector<Bytes> got;
        run_transport({concat({small, exact, large, after})}, [&](Transport& t) -> awaitable<void> {
            hs::FrameReader reader;
            hs::FrameBuffer head;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                auto length = co_await reader.read_head(t, head, 30, "ZID i");
                EXPECT_TRUE(length);
                if (!length) co_return;
                EXPECT_EQ(*length, frames[i].size());
                EXPECT_EQ(head.size(), std::min<std::size_t>(30, *length));
                Bytes whole = head.to_vector();
                while (reader.rest() != 0) {
                    Bytes part(std::min(piece, reader.rest()));
                    EXPECT_TRUE(co_await reader.read_rest(t, part));
                    whole.insert(whole.end(), part.begin(), part.end());
                }
                got.push_back(std::move(whole));
            }
        });
        ASSERT_EQ(got.size(), frames.size()) << piece;
        for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(got[i] == frames[i]) << piece << " frame " << i;
    }
}

TEST(FrameReader, RestIsBoundedByTheFrame) {
    const Bytes a = frame_of(100, 1);
    const Bytes b = frame_of(40, 2);
    run_transport({concat({a, b})}, [&](Transport& t) -> awaitable<void> {
        hs::FrameReader reader;
        hs::FrameBuffer head;
        EXPECT_TRUE(co_await reader.read_head(t, head, 30, "ZID i"));
        // More than is left of the frame is refused without reading anything,
        // and so is the next frame while this one is unfinished.
        Bytes too_much(71);
        auto past = co_await reader.read_rest(t, too_much);
        EXPECT_FALSE(past);
        if (!past) {
            EXPECT_EQ(past.error().kind(), base::IoErrorKind::InvalidInput);
        }
        auto early = co_await reader.read_head(t, head, 30, "ZID i");
        EXPECT_FALSE(early);
        Bytes rest(70);
        EXPECT_TRUE(co_await reader.read_rest(t, rest));
        EXPECT_EQ(rest, Bytes(a.begin() + 30, a.end()));
        hs::FrameBuffer next;
        EXPECT_TRUE(co_await reader.read_frame(t, next, "ZID i"));
        EXPECT_EQ(next.to_vector(), b);
    });
}

TEST(HostConnection, AReplyReadInPiecesEndsTheExchangeAtItsLastByte) {
    static constexpr hs::Service kChained{
        .server_id = 0xE002,
        .frame_name = "ZID i",
        .ends_exchange = [](base::ByteSpan frame) { return frame.size() >= 22 && (frame[21] & 1) == 0; },
    };
    run_pair(
        [&](tcp::socket& s) -> awaitable<void> {
            co_await read_request(s);
            Bytes more = frame_of(100000, 7);
            more[21] = 1;
            Bytes last = frame_of(100000, 8);
            last[21] = 0;
            const Bytes chain = concat({more, last});
            co_await write(s, chain);
        },
        [&](hs::HostConnection& conn) -> awaitable<void> {
            EXPECT_TRUE(co_await conn.send(request(20), "test"));
            hs::FrameBuffer head;
            Bytes data(100000 - 30);
            for (const bool last : {false, true}) {
                auto length = co_await conn.receive_head(head, 30);
                EXPECT_TRUE(length);
                EXPECT_EQ(conn.rest_of_frame(), data.size());
                EXPECT_TRUE(co_await conn.receive_rest(std::span(data).first(50000)));
                EXPECT_TRUE(conn.exchange_pending()) << last;
                EXPECT_TRUE(co_await conn.receive_rest(std::span(data).subspan(50000)));
                EXPECT_EQ(conn.exchange_pending(), !last);
                EXPECT_EQ(data.back(), last ? 8 : 7);
            }
        },
        kChained);
}

TEST(HostConnection, ChainedRepliesKeepTheExchangeOpen) {
    // A service whose replies continue the chain while byte 21 has bit 0 set.
    static constexpr hs::Service kChained{
        .server_id = 0xE002,
        .frame_name = "ZID i",
        .ends_exchange = [](base::ByteSpan frame) { return frame.size() >= 22 && (frame[21] & 1) == 0; },
    };
    run_pair(
        [&](tcp::socket& s) -> awaitable<void> {
            co_await read_request(s);
            Bytes more = frame_of(24, 0);
            more[21] = 1;
            const Bytes chain = concat({more, more, frame_of(24, 0)});
            co_await write(s, chain);
        },
        [&](hs::HostConnection& conn) -> awaitable<void> {
            EXPECT_TRUE(co_await conn.send(request(20), "test"));
            for (int i = 0; i < 2; ++i) {
                EXPECT_TRUE(co_await conn.receive());
                EXPECT_TRUE(conn.exchange_pending()) << i;
                EXPECT_FALSE(co_await conn.send(request(20), "test"));
            }
            hs::FrameBuffer last;
            EXPECT_TRUE(co_await conn.receive_into(last));
            EXPECT_FALSE(conn.exchange_pending());
        },
        kChained);
}

// A signed-on context for user TESTUSER at password level 2.
zezuz::SignedOnContext context(std::uint8_t level = 2) {
    auto state = std::make_shared<zezuz::connection::SignOnState>();
    state->user_profile = "testuser";
    state->password = base::SecureString(std::string_view("Secret1"));
    state->password_level = level;
    return zezuz::connection::context::new_shared_target("127.0.0.1", std::move(state), nullptr);
}

const zezuz::signon::Seed kServerSeed = {8, 7, 6, 5, 4, 3, 2, 1};

Bytes seeds_reply(std::uint16_t server, std::uint32_t rc, std::uint8_t level) {
    Bytes r = reply(server, 0xF001, rc, Bytes(kServerSeed.begin(), kServerSeed.end()));
    r[5] = level;
    return r;
}

Bytes job_name_item() { return {0, 0, 0, 14, 0x11, 0x1F, 0, 0, 0, 0, 0xD8, 0xE9, 0x40, 0x40}; }

// A server answering the seed exchange and start server with the given replies
// (an empty start reply: the peer closes instead), keeping what it received.
struct ScriptedStart {
    Bytes seeds;
    Bytes start;
    Bytes seeds_request;
    Bytes start_request;

    awaitable<void> operator()(tcp::socket& s) {
        seeds_request = co_await read_request(s);
        co_await write(s, seeds);
        start_request = co_await read_request(s);
        if (start_request.empty() || start.empty()) co_return;
        co_await write(s, start);
    }
};

TEST(Handshake, SeedExchangeAndStartServer) {
    const hs::Service& service = zezuz::remote_command::channel::kService;
    ScriptedStart peer{seeds_reply(0xE008, 0, 2), reply(0xE008, 0xF002, 0, job_name_item())};
    std::optional<zezuz::Result<std::string>> job;
    run_peer(std::ref(peer), [&](std::uint16_t port) -> awaitable<void> {
        auto conn = co_await hs::open_connection("127.0.0.1", port, nullptr, service);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        job = co_await hs::start_server(*conn, context());
        EXPECT_FALSE(conn->exchange_pending());
    });
    ASSERT_TRUE(job && *job) << (job ? job->error().display() : "not run");
    EXPECT_EQ(**job, "QZ");

    // The server saw the client seed, then the SHA-1 substitute computed from
    // both seeds, and the user id.
    ASSERT_EQ(peer.seeds_request.size(), 28u);
    zezuz::signon::Seed client_seed;
    std::copy(peer.seeds_request.begin() + 20, peer.seeds_request.end(), client_seed.begin());
    const auto substitute = zezuz::signon::sha1_password_substitute("testuser", "Secret1", client_seed, kServerSeed);
    ASSERT_TRUE(substitute);
    ASSERT_EQ(peer.start_request.size(), 64u);
    EXPECT_EQ(Bytes(peer.start_request.begin() + 28, peer.start_request.begin() + 48),
              Bytes(substitute->begin(), substitute->end()));
    const auto user = *zezuz::signon::parse_user_profile("testuser");
    EXPECT_EQ(Bytes(peer.start_request.begin() + 54, peer.start_request.end()), Bytes(user.begin(), user.end()));
}

TEST(Handshake, Failures) {
    struct Case {
        const char* what;
        Bytes seeds;
        Bytes start;
        ErrorCategory category;
        std::string text;
        std::optional<zezuz::error::HostCode> code;
    };
    const Case cases[] = {
        {"seeds refused",
         seeds_reply(0xE008, 0x10, 2),
         {},
         ErrorCategory::Protocol,
         "seed exchange failed with 0x00000010",
         zezuz::error::HostReturnCode{0xE008, 0x10}},
        {"another password level",
         seeds_reply(0xE008, 0, 3),
         {},
         ErrorCategory::Protocol,
         "remote-command password level 3 does not match sign-on level 2",
         std::nullopt},
        {"seeds from another server",
         seeds_reply(0xE002, 0, 2),
         {},
         ErrorCategory::Unknown,
         "unexpected command reply: length=32, server=E002, id=F001",
         std::nullopt},
        {"start refused", seeds_reply(0xE008, 0, 0), reply(0xE008, 0xF002, 0x00020001), ErrorCategory::Authentication,
         "remote-command authentication failed with 0x00020001", zezuz::error::HostReturnCode{0xE008, 0x00020001}},
        {"no job name", seeds_reply(0xE008, 0, 2), reply(0xE008, 0xF002, 0), ErrorCategory::Unknown,
         "start-server reply did not include a job name", std::nullopt},
        {"closed after the start request",
         seeds_reply(0xE008, 0, 2),
         {},
         ErrorCategory::Connection,
         "early eof",
         std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedStart peer{c.seeds, c.start};
        std::optional<zezuz::Result<hs::StartedServer>> started;
        run_peer(std::ref(peer), [&](std::uint16_t port) -> awaitable<void> {
            zezuz::SignedOnContext ctx = context();
            started = co_await hs::connect_and_start(ctx, port, zezuz::remote_command::channel::kService);
        });
        ASSERT_TRUE(started && !*started) << c.what;
        const auto& e = started->error();
        EXPECT_EQ(e.display(), c.text) << c.what;
        EXPECT_EQ(e.category(), c.category) << c.what;
        EXPECT_EQ(e.host_code(), c.code) << c.what;
    }
}

// A remote-command server that opens the channel and then answers one program
// call with `answer`.
awaitable<void> command_server(tcp::socket& s, Bytes answer) {
    co_await read_request(s);
    co_await write(s, seeds_reply(0xE008, 0, 2));
    co_await read_request(s);
    co_await write(s, reply(0xE008, 0xF002, 0, job_name_item()));
    co_await read_request(s);
    Bytes attributes(36, 0);
    put32(attributes, 0, 36);
    put16(attributes, 6, 0xE008);
    put16(attributes, 18, 0x8001);
    put32(attributes, 22, 37);
    put16(attributes, 34, 12);
    co_await write(s, attributes);
    co_await read_request(s);
    co_await write(s, answer);
    co_await read_request(s);
}

TEST(RemoteCommandChannel, WrongRepliesNameTheOperation) {
    namespace channel = zezuz::remote_command::channel;
    struct Case {
        const char* what;
        Bytes answer;
        std::string text;
    };
    const Case cases[] = {
        {"another reply id", reply(0xE008, 0x8002, 0), "unexpected create list user space reply 0x8002"},
        {"another server", reply(0xE002, 0x8003, 0), "unexpected command reply: length=24, server=E002, id=8003"},
    };
    for (const auto& c : cases) {
        std::optional<zezuz::Result<channel::Frame>> called;
        std::optional<zezuz::Result<channel::Frame>> again;
        run_peer([&](tcp::socket& s) -> awaitable<void> { co_await command_server(s, c.answer); },
                 [&](std::uint16_t port) -> awaitable<void> {
                     auto opened = co_await channel::connect(context(), port);
                     EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
                     if (!opened) co_return;
                     called = co_await channel::call_program(*opened, "QSYS", "QUSCRTUS", {}, "create list user space");
                     EXPECT_TRUE(opened->broken()) << c.what;
                     again = co_await channel::call_program(*opened, "QSYS", "QUSCRTUS", {}, "create list user space");
                     (void)co_await opened->connection().shutdown();
                 });
        ASSERT_TRUE(called && !*called) << c.what;
        EXPECT_EQ(called->error().display(), c.text) << c.what;
        EXPECT_EQ(called->error().category(), zezuz::ErrorCategory::Protocol) << c.what;
        ASSERT_TRUE(again && !*again) << c.what;
        EXPECT_EQ(again->error().display(), hs::kIncompleteExchange) << c.what;
    }
}

}  // namespace
