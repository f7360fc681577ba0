// The ready wait against an environment manager played by Beast's
// WebSocket server on loopback (an implementation of its own), one scripted
// peer per case.

#include "desktop-client/src/web_api/ready.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quovanta_client {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Stream = websocket::stream<tcp::socket>;

const std::string kToken(64, 'a');

// What the peer saw of the client.
struct Seen {
    std::string protocols;
    std::vector<std::string> pongs;
    // How the client's side ended: "reset", "close frame", "eof" or "open".
    std::string end;
};

// One connection accepted on a free port; `script` plays the server's side
// once the upgrade is accepted (or `raw` instead of an upgrade).
class Peer {
public:
    using Script = std::function<void(Stream&, Seen&)>;
    using Raw = std::function<void(tcp::socket&)>;

    explicit Peer(Script script) : Peer(std::move(script), nullptr) {}
    explicit Peer(Raw raw) : Peer(nullptr, std::move(raw)) {}

    ~Peer() {
        if (thread_.joinable()) thread_.join();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const Seen& seen() {
        if (thread_.joinable()) thread_.join();
        return seen_;
    }

private:
    Peer(Script script, Raw raw) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, script = std::move(script), raw = std::move(raw)] {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            if (raw) {
                raw(socket);
                return;
            }
            Stream ws(std::move(socket));
            ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
                if (kind == websocket::frame_type::pong) seen_.pongs.emplace_back(payload);
            });
            boost::beast::http::request<boost::beast::http::empty_body> request;
            boost::beast::flat_buffer buffer;
            boost::beast::http::read(ws.next_layer(), buffer, request, ec);
            if (ec) return;
            seen_.protocols = std::string(request[boost::beast::http::field::sec_websocket_protocol]);
            ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
                response.set(boost::beast::http::field::sec_websocket_protocol, "quovanta");
            }));
            ws.accept(request, ec);
            if (ec) return;
            script(ws, seen_);
        });
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    Seen seen_;
};

// Reads until the client's side ends and says how.
void await_end(Stream& ws, Seen& seen) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec == websocket::error::closed) {
        seen.end = "close frame";
    } else if (ec == asio::error::connection_reset) {
        seen.end = "reset";
    } else if (ec == asio::error::eof || ec == boost::beast::error::timeout) {
        seen.end = "eof";
    } else {
        seen.end = ec ? ec.message() : "open";
    }
}

void send_text(Stream& ws, std::string_view text, bool binary = false) {
    ws.binary(binary);
    ws.write(asio::buffer(text));
}

struct Result {
    ReadyOutcome outcome;
    std::vector<std::string> lines;
};

Result wait(std::string address, std::chrono::milliseconds receive_timeout = std::chrono::seconds(10),
            base::async::Clock* clock = nullptr) {
    ReadyWaitOptions options;
    options.address = std::move(address);
    options.token = kToken;
    options.receive_timeout = receive_timeout;
    options.clock = clock;
    Result result;
    result.outcome = wait_for_ready(options, [&](std::string_view line) { result.lines.emplace_back(line); });
    return result;
}

TEST(ReadyWait, TheReadyTextAsTextOrBinarySwapsAndResetsTheConnection) {
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "text");
        Peer peer([binary](Stream& ws, Seen& seen) {
            send_text(ws, "on_ready", binary);
            await_end(ws, seen);
        });
        Result result = wait(peer.address());
        EXPECT_EQ(result.outcome, ReadyOutcome::Ready);
        EXPECT_TRUE(result.lines.empty());
        const Seen& seen = peer.seen();
        EXPECT_EQ(seen.protocols, "quovanta, quovanta.token." + kToken);
        // Ended without a closing handshake (a reset, or the end of the
        // stream that the shutdown before it sends).
        EXPECT_TRUE(seen.end == "reset" || seen.end == "eof") << seen.end;
    }
}

TEST(ReadyWait, NearMissesAndPingsAreDroppedAndPingsAnswered) {
    Peer peer([](Stream& ws, Seen& seen) {
        for (std::string_view near : {"ON_READY", "on_ready ", "on_ready\n", "on_read", ""}) send_text(ws, near);
        ws.ping(websocket::ping_data("on_ready"));
        ws.ping(websocket::ping_data("second"));
        // A fragmented ready text is one message.
        ws.auto_fragment(false);
        ws.write_some(false, asio::buffer(std::string_view("on_")));
        ws.write_some(true, asio::buffer(std::string_view("ready")));
        await_end(ws, seen);
    });
    Result result = wait(peer.address());
    EXPECT_EQ(result.outcome, ReadyOutcome::Ready);
    const Seen& seen = peer.seen();
    EXPECT_EQ(seen.pongs, (std::vector<std::string>{"on_ready", "second"}));
}

TEST(ReadyWait, EveryOtherEndingFallsBack) {
    struct Case {
        std::string name;
        std::function<std::unique_ptr<Peer>()> peer;
        bool line;
    };
    const auto quick = std::chrono::milliseconds(200);
    std::vector<Case> cases = {
        {"a close frame, unanswered and without a line",
         [] {
             return std::make_unique<Peer>(Peer::Script([](Stream& ws, Seen& seen) {
                 // Beast waits for the answering close frame, which never comes.
                 boost::system::error_code ec;
                 ws.close(websocket::close_code::going_away, ec);
                 seen.end = ec == websocket::error::closed ? "close frame" : "no close frame";
             }));
         },
         false},
        {"the connection dropped without a closing handshake",
         [] { return std::make_unique<Peer>(Peer::Script([](Stream& ws, Seen&) { ws.next_layer().close(); })); }, true},
        {"silence after the upgrade",
         [] { return std::make_unique<Peer>(Peer::Script([](Stream& ws, Seen& seen) { await_end(ws, seen); })); },
         true},
        {"an upgrade answered 404",
         [] {
             return std::make_unique<Peer>(Peer::Raw([](tcp::socket& socket) {
                 asio::streambuf head;
                 boost::system::error_code ec;
                 asio::read_until(socket, head, "\r\n\r\n", ec);
                 asio::write(socket,
                             asio::buffer(std::string_view("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")), ec);
                 char byte;
                 socket.read_some(asio::buffer(&byte, 1), ec);
             }));
         },
         true},
        {"an upgrade never answered",
         [] {
             return std::make_unique<Peer>(Peer::Raw([](tcp::socket& socket) {
                 char byte[4096];
                 boost::system::error_code ec;
                 while (!ec) socket.read_some(asio::buffer(byte), ec);
             }));
         },
         true},
        {"a masked frame from the server",
         [] {
             return std::make_unique<Peer>(Peer::Script([](Stream& ws, Seen& seen) {
                 const unsigned char frame[] = {0x81,    0x88,    1,       2,       3,       4,       'o' ^ 1,
                                                'n' ^ 2, '_' ^ 3, 'r' ^ 4, 'e' ^ 1, 'a' ^ 2, 'd' ^ 3, 'y' ^ 4};
                 boost::system::error_code ec;
                 asio::write(ws.next_layer(), asio::buffer(frame), ec);
                 await_end(ws, seen);
             }));
         },
         true},
        {"a frame longer than the bound, refused before its payload",
         [] {
             return std::make_unique<Peer>(Peer::Script([](Stream& ws, Seen& seen) {
                 const unsigned char frame[] = {0x82, 0x7F, 0, 0, 0, 1, 0, 0, 0, 0};
                 boost::system::error_code ec;
                 asio::write(ws.next_layer(), asio::buffer(frame), ec);
                 await_end(ws, seen);
             }));
         },
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = c.peer();
        Result result = wait(peer->address(), quick);
        EXPECT_EQ(result.outcome, ReadyOutcome::Failed);
        EXPECT_EQ(result.lines.size(), c.line ? 1u : 0u);
        if (c.name.starts_with("a close frame")) {
            EXPECT_EQ(peer->seen().end, "no close frame");
        }
    }
}

TEST(ReadyWait, NothingListeningIsOneAttemptAndOneLine) {
    std::string address;
    {
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    }
    Result result = wait(address);
    EXPECT_EQ(result.outcome, ReadyOutcome::Failed);
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_NE(result.lines[0].find("os error 111"), std::string::npos) << result.lines[0];
}

// A server that keeps pinging never holds the splash past the whole wait's
// bound (on a clock the test moves).
TEST(ReadyWait, AServerThatKeepsPingingMeetsTheOverallBound) {
    base::async::ManualClock clock;
    std::atomic<bool> moved{false};
    Peer peer([&](Stream& ws, Seen& seen) {
        // Raw frames, so that the peer sees the pong arrive without waiting
        // for a message.
        const unsigned char ping[] = {0x89, 0x01, '1'};
        asio::write(ws.next_layer(), asio::buffer(ping));
        unsigned char pong[16];
        boost::system::error_code ec;
        const std::size_t got = ws.next_layer().read_some(asio::buffer(pong), ec);
        if (!ec && got >= 2 && (pong[0] & 0x0F) == 0xA) seen.pongs.emplace_back("1");
        clock.advance(std::chrono::seconds(61));
        moved = true;
        asio::write(ws.next_layer(), asio::buffer(ping), ec);
        char rest[64];
        while (!ec) ws.next_layer().read_some(asio::buffer(rest), ec);
        seen.end = ec.message();
    });
    Result result = wait(peer.address(), std::chrono::seconds(10), &clock);
    EXPECT_TRUE(moved);
    EXPECT_EQ(peer.seen().pongs.size(), 1u);
    EXPECT_EQ(result.outcome, ReadyOutcome::Failed);
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_EQ(result.lines[0], "no ready signal within 60 s");
}

TEST(ReadyWait, AddressesAreLoopbackOnly) {
    EXPECT_EQ(ready_address(nullptr), "127.0.0.1:4875");
    EXPECT_EQ(ready_address("127.0.0.1:5000"), "127.0.0.1:5000");
    EXPECT_EQ(ready_address("[::1]:5000"), "[::1]:5000");
    EXPECT_EQ(ready_address("10.0.0.1:5000"), "127.0.0.1:4875");
    EXPECT_EQ(ready_address("127.0.0.1"), "127.0.0.1:4875");
    Result result = wait("192.168.1.1:4875");
    EXPECT_EQ(result.outcome, ReadyOutcome::Failed);
    ASSERT_EQ(result.lines.size(), 1u);
}

TEST(AccessToken, OnlyTheUsersOwnPrivateFileIsRead) {
    char folder_template[] = "/tmp/qv-client-token-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder = folder_template;
    struct Case {
        std::string name;
        std::string content;
        mode_t mode;
        bool read;
    };
    const std::vector<Case> cases = {
        {"private", kToken + "\n", 0600, true},
        {"readable by the group", kToken + "\n", 0640, false},
        {"writable by others", kToken + "\n", 0602, false},
        {"empty", "", 0600, false},
        {"not a token", "hello there\n", 0600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / c.name;
        std::ofstream(path) << c.content;
        ::chmod(path.c_str(), c.mode);
        auto token = read_access_token(path.string());
        EXPECT_EQ(token.has_value(), c.read) << (token ? *token : token.error());
        if (token) {
            EXPECT_EQ(*token, kToken);
        }
    }
    std::filesystem::create_symlink(folder / "private", folder / "link");
    EXPECT_FALSE(read_access_token((folder / "link").string()));
    EXPECT_FALSE(read_access_token((folder / "missing").string()));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quovanta_client
