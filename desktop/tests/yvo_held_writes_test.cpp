// Held writes under the page's WebSocket, against a Beast client: a run of
// messages written while held, larger than the held bound, with the client's
// pings answered by the server's reads in the middle of it (written one way,
// with the writes the collection takes at once made in the call, and with
// those written as frames the collection makes itself). Every message and
// every pong arrives whole and in order. And the close of a connection the
// layer failed, against a peer still sending; and the peer's frames followed
// through reads cut anywhere.
#include "desktop/src/subsystems/yvo/server/ws/held_writes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace yvo_held_writes_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using quovanta::yvo::ws::HeldWrites;

constexpr int kMessages = 600;

// How a run's messages are written: all through the WebSocket layer's
// asynchronous writes; those the collection takes at once through its
// synchronous write; or those as text frames the collection makes.
enum class Way { Asynchronous, Synchronous, Frames };

std::string message_text(int i, Way way) {
    std::string text = "message " + std::to_string(i) + " " + std::string(1000, static_cast<char>('a' + i % 26));
    if (way != Way::Frames) return text;
    // Every form of a frame's length, at its edges.
    static constexpr std::size_t kLengths[] = {0, 1, 125, 126, 127, 1000, 65535, 65536, 70000};
    text.resize(kLengths[static_cast<std::size_t>(i) % std::size(kLengths)], static_cast<char>('a' + i % 26));
    return text;
}

// How the messages of one run were written.
struct Written {
    int synchronous = 0;
    int asynchronous = 0;
};

// Serves a run of kMessages held messages (written `way`), the client's
// pings answered by the server's reads in its middle, then "last"; the
// client checks that every message and pong arrives whole and in order.
Written serve_a_held_run(Way way) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::atomic<bool> server_ok{false};
    std::atomic<int> written_synchronously{0}, written_asynchronously{0};

    auto server = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto ws = std::make_shared<websocket::stream<HeldWrites, false>>(beast::tcp_stream(std::move(socket)));
        co_await ws->async_accept(asio::use_awaitable);
        ws->next_layer().bind(ex);
        ws->auto_fragment(false);
        auto pings = std::make_shared<int>(0);
        ws->control_callback([pings](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) ++*pings;
        });
        // The reader answers the client's pings from inside its reads.
        asio::co_spawn(
            ex,
            [ws]() -> asio::awaitable<void> {
                beast::flat_buffer buffer;
                for (;;) {
                    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
                    if (ec) co_return;
                    buffer.clear();
                }
            },
            asio::detached);
        bool ok = true;
        ws->next_layer().hold();
        for (int i = 0; i < kMessages && ok; ++i) {
            const std::string text = message_text(i, way);
            if (way == Way::Frames && ws->next_layer().takes_at_once(text.size() + HeldWrites::kMaxFrameHeader)) {
                ok = ws->next_layer().write_text_frame_at_once(text);
                ++written_synchronously;
            } else if (way == Way::Synchronous && ws->next_layer().takes_at_once(text.size() + 10)) {
                beast::error_code ec;
                ws->write(asio::buffer(text), ec);
                ok = !ec;
                ++written_synchronously;
            } else {
                auto [ec, n] = co_await ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
                ok = !ec;
                ++written_asynchronously;
            }
            // Room for the reader between the held writes.
            if (i % 50 == 0) co_await asio::post(ex, asio::use_awaitable);
        }
        ws->next_layer().release();
        // The last message goes once every ping is answered, so that the
        // client reads every pong before it.
        for (int spins = 0; *pings < kMessages / 100 && spins < 1000000; ++spins) co_await asio::post(ex, asio::use_awaitable);
        const std::string last = "last";
        auto [ec, n] = co_await ws->async_write(asio::buffer(last), asio::as_tuple(asio::use_awaitable));
        server_ok = ok && !ec;
    };
    asio::co_spawn(io, server(), asio::detached);
    std::thread runner([&] { io.run(); });

    asio::io_context client_io;
    websocket::stream<tcp::socket, false> client(client_io);
    client.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    client.handshake("127.0.0.1", "/");
    int pongs = 0;
    client.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) {
            EXPECT_EQ(std::string(payload), "p" + std::to_string(pongs));
            ++pongs;
        }
    });
    beast::flat_buffer buffer;
    for (int i = 0; i <= kMessages; ++i) {
        if (i % 100 == 0 && i < kMessages) client.ping(websocket::ping_data("p" + std::to_string(i / 100)));
        buffer.clear();
        beast::error_code ec;
        client.read(buffer, ec);
        if (ec) {
            ADD_FAILURE() << i << ": " << ec.message();
            break;
        }
        EXPECT_TRUE(client.got_text());
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), i < kMessages ? message_text(i, way) : std::string("last")) << i;
    }
    EXPECT_EQ(pongs, kMessages / 100);
    beast::error_code ec;
    client.close(websocket::close_code::normal, ec);
    runner.join();
    EXPECT_TRUE(server_ok);
    return Written{written_synchronously.load(), written_asynchronously.load()};
}

TEST(HeldWrites, ARunOfMessagesWithPingsAnsweredInItsMiddleArrivesWhole) { serve_a_held_run(Way::Asynchronous); }

TEST(HeldWrites, SynchronousWritesTakenAtOnceKeepTheirPlaceAmongTheOthers) {
    // The relay writes a message in the call when the held collection takes
    // it whole, else as before: a run longer than the held bound mixes both.
    for (const Way way : {Way::Synchronous, Way::Frames}) {
        const Written written = serve_a_held_run(way);
        EXPECT_GT(written.synchronous, 0);
        EXPECT_GT(written.asynchronous, 0);
    }
    // A synchronous write the collection would not take (nothing is held)
    // writes nothing and says so.
    asio::io_context io;
    HeldWrites idle{beast::tcp_stream(io)};
    beast::error_code refused;
    const std::string probe = "not held";
    EXPECT_EQ(idle.write_some(asio::buffer(probe), refused), 0u);
    EXPECT_EQ(refused, asio::error::would_block);
    EXPECT_FALSE(idle.write_text_frame_at_once(probe));
}

// A server connection whose one read has a bound of 1 KiB, and a Beast
// client connected to it whose socket the test writes and reads by hand.
// The read's result is kept; `cancel` cancels it.
struct FailedConnection {
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::cancellation_signal cancel;
    std::atomic<bool> read_done{false};
    beast::error_code read_error;
    std::promise<void> read_ended;
    std::thread runner;
    asio::io_context client_io;
    websocket::stream<tcp::socket, false> client{client_io};

    FailedConnection() {
        asio::co_spawn(io, serve(), asio::detached);
        runner = std::thread([this] { io.run(); });
        client.next_layer().connect(acceptor.local_endpoint());
        client.handshake("127.0.0.1", "/");
    }
    ~FailedConnection() {
        if (!runner.joinable()) return;
        // A test that failed before its end: the server's read is ended.
        asio::post(io, [this] { cancel.emit(asio::cancellation_type::terminal); });
        runner.join();
    }
    // A member coroutine: a lambda's captures would go with the lambda.
    asio::awaitable<void> serve() {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto ws = std::make_shared<websocket::stream<HeldWrites, false>>(beast::tcp_stream(std::move(socket)));
        co_await ws->async_accept(asio::use_awaitable);
        ws->read_message_max(1024);
        auto buffer = std::make_shared<beast::flat_buffer>();
        ws->async_read(*buffer, asio::bind_cancellation_slot(cancel.slot(), [this, ws, buffer](beast::error_code ec, std::size_t) {
                           read_error = ec;
                           read_done = true;
                           read_ended.set_value();
                       }));
    }
    tcp::socket& raw() { return client.next_layer(); }
    // The server's close frame with 1009, read by hand (the first bytes
    // that come); `read` holds how the reading ended.
    std::string read_close(beast::error_code& read) {
        std::string got;
        char part[256];
        while (got.size() < 4 && !read) got.append(part, raw().read_some(asio::buffer(part), read));
        return got;
    }
    // The server's thread, once nothing is left to run on it.
    void finish() { runner.join(); }
};

const std::string kClose1009("\x88\x02\x03\xf1", 4);

// A message over the layer's bound fails the connection with 1009 while the
// peer is still sending the rest of it: the close frame reaches the peer,
// what it still sends is read and dropped, and the connection ends with the
// peer's end rather than a reset (which takes the close frame from a peer
// that has not read it yet, and fails the peer's writes).
TEST(HeldWrites, AMessageOverTheBoundIsClosedWith1009ThatReachesAPeerStillSending) {
    FailedConnection c;
    // One masked text frame of 32 MiB, far more than the connection's
    // buffers hold, written by hand (a zero mask: the payload as it is).
    constexpr std::size_t kChunk = std::size_t(1) << 20, kChunks = 32;
    const unsigned char header[] = {0x81, 0x80 | 127, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
    beast::error_code written;
    asio::write(c.raw(), asio::buffer(header), written);
    const std::string chunk(kChunk, 'x');
    for (std::size_t i = 0; i < kChunks && !written; ++i) asio::write(c.raw(), asio::buffer(chunk), written);
    EXPECT_FALSE(written) << written.message();
    beast::error_code ignored;
    c.raw().shutdown(tcp::socket::shutdown_send, ignored);
    beast::error_code read;
    EXPECT_EQ(c.read_close(read), kClose1009);
    char part[256];
    while (!read) (void)c.raw().read_some(asio::buffer(part), read);
    EXPECT_EQ(read, asio::error::eof) << read.message();
    c.finish();
    EXPECT_EQ(c.read_error, websocket::error::message_too_big) << c.read_error.message();
}

// The same close against a peer that stops sending but keeps its side
// open: the read that failed the connection completes at once (its body
// does not wait for the peer), and the connection is closed once the peer
// ends its side.
TEST(HeldWrites, AFailedConnectionsReadEndsWithoutWaitingForThePeer) {
    FailedConnection c;
    // A masked text frame announced at 2 KiB, of which 100 bytes come.
    const unsigned char header[] = {0x81, 0x80 | 126, 0x08, 0x00, 0, 0, 0, 0};
    asio::write(c.raw(), asio::buffer(header));
    asio::write(c.raw(), asio::buffer(std::string(100, 'x')));
    beast::error_code read;
    EXPECT_EQ(c.read_close(read), kClose1009);
    // The server's side is shut, and its read has ended while the peer
    // still has its side open.
    char part[256];
    (void)c.raw().read_some(asio::buffer(part), read);
    EXPECT_EQ(read, asio::error::eof);
    c.read_ended.get_future().wait();
    // The peer ends its side: the drain ends, and nothing is left to run.
    beast::error_code ignored;
    c.raw().shutdown(tcp::socket::shutdown_send, ignored);
    c.finish();
    EXPECT_TRUE(c.read_done);
    EXPECT_EQ(c.read_error, websocket::error::message_too_big) << c.read_error.message();
}

TEST(HeldWrites, TextFrameHeadersTakeTheShortestLengthForm) {
    const struct {
        std::size_t size;
        std::vector<unsigned char> header;
    } rows[] = {
        {0, {0x81, 0}},
        {125, {0x81, 125}},
        {126, {0x81, 126, 0, 126}},
        {65535, {0x81, 126, 0xFF, 0xFF}},
        {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
        {(std::size_t(1) << 40) + 0x0203, {0x81, 127, 0, 0, 1, 0, 0, 0, 2, 3}},
    };
    for (const auto& r : rows) {
        unsigned char header[HeldWrites::kMaxFrameHeader];
        const std::size_t n = HeldWrites::text_frame_header(r.size, header);
        EXPECT_EQ(std::vector<unsigned char>(header, header + n), r.header) << r.size;
    }
}

// The peer's frames are followed through reads cut anywhere: a frame is
// under way from its first byte to its last, in every length form, masked
// or not, and a run of frames in one read ends each of them.
TEST(HeldWrites, FramesAreFollowedThroughReadsCutAnywhere) {
    using quovanta::yvo::ws::FrameArrival;
    auto frame = [](std::size_t size, bool masked) {
        std::string out(1, '\x82');
        const char mask = masked ? '\x80' : '\0';
        if (size <= 125) {
            out += static_cast<char>(mask | static_cast<char>(size));
        } else if (size <= 0xFFFF) {
            out += static_cast<char>(mask | 126);
            for (int k = 1; k >= 0; --k) out += static_cast<char>(size >> (8 * k));
        } else {
            out += static_cast<char>(mask | 127);
            for (int k = 7; k >= 0; --k) out += static_cast<char>(static_cast<std::uint64_t>(size) >> (8 * k));
        }
        if (masked) out += "\x01\x02\x03\x04";
        return out.append(size, 'p');
    };
    for (const std::size_t size :
         {std::size_t(0), std::size_t(1), std::size_t(125), std::size_t(126), std::size_t(65535), std::size_t(65536)}) {
        for (const bool masked : {false, true}) {
            const std::string bytes = frame(size, masked);
            // One cut anywhere: under way on both sides of it, whole at the end.
            for (std::size_t cut = 1; cut < bytes.size(); cut += cut < 16 ? 1 : 4099) {
                FrameArrival arrival;
                arrival.arrived(std::string_view(bytes).substr(0, cut));
                EXPECT_TRUE(arrival.within_frame()) << size << " " << masked << " " << cut;
                EXPECT_EQ(arrival.whole(), 0u);
                arrival.arrived(std::string_view(bytes).substr(cut));
                EXPECT_FALSE(arrival.within_frame()) << size << " " << masked << " " << cut;
                EXPECT_EQ(arrival.whole(), 1u);
            }
            // Three in one read, then the first byte of a fourth.
            FrameArrival arrival;
            arrival.arrived(bytes + bytes + bytes + bytes.substr(0, 1));
            EXPECT_EQ(arrival.whole(), 3u) << size << " " << masked;
            EXPECT_TRUE(arrival.within_frame());
        }
    }
}

}  // namespace
}  // namespace yvo_held_writes_test
