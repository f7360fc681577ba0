#pragma once
// The environment manager's server run inside the test (its budgets on a
// clock the test may move), curl and raw sockets to talk to it, and a small
// synchronous WebSocket client on Beast.

#include "support.hpp"

#include "desktop/src/subsystems/yvo/server/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quovanta_test {

inline const std::string kToken(64, 'c');
inline const std::string kAllowedOrigin = "http://127.0.0.1:18080";

class YvoServer {
public:
    // Starts the server on 127.0.0.1 and a free port with `config` (its
    // token and allowed origin filled in when empty), on `on` (the test's
    // runtime unless named).
    static std::unique_ptr<YvoServer> start(quovanta::yvo::server::Config config = {},
                                            base::async::Runtime* on = nullptr);
    ~YvoServer();

    unsigned short port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    quovanta::yvo::server::ServerState& state() { return *state_; }
    // Asks for the graceful stop and waits for the server task.
    base::Result<void> stop();

private:
    std::shared_ptr<quovanta::yvo::server::ServerState> state_;
    std::optional<base::async::JoinHandle<base::Result<void>>> task_;
    unsigned short port_ = 0;
};

struct HttpReply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Runs curl with these arguments (-sS -i added) and reads its reply.
HttpReply curl(const std::vector<std::string>& args);
// The same with the access token as a bearer header.
HttpReply curl_authorized(const std::vector<std::string>& args);

// Sends raw bytes and reads until the server closes (or `limit` passes).
std::string raw_exchange(unsigned short port, std::string_view request,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
HttpReply parse_reply(std::string_view text);

// Whether the server ends `socket` (it reads the end, or is reset), reading
// what comes; false when it has not after 30 s (a guard against a hang, not
// a budget).
inline bool ended_by_server(boost::asio::ip::tcp::socket& socket) {
    socket.non_blocking(true);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char chunk[256];
    while (std::chrono::steady_clock::now() < guard) {
        boost::system::error_code ec;
        (void)socket.read_some(boost::asio::buffer(chunk), ec);
        if (ec == boost::asio::error::would_block) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        else if (ec) return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }
    return false;
}


// A blocking WebSocket client for the tests.
class WsClient {
public:
    // Connects and upgrades; the access token as a bearer header unless
    // `headers` says otherwise.
    static std::expected<std::unique_ptr<WsClient>, std::string> connect(
        unsigned short port, const std::string& target,
        std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + kToken}});
    // The next text or binary message; none after a close, an error or `limit`.
    std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void write(const std::string& text);
    void write_binary(const std::string& bytes);
    void ping(const std::string& payload);
    void close();
    // The close code the server sent, when it sent one.
    std::optional<std::uint16_t> close_code() const { return close_code_; }
    bool closed() const { return closed_; }
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket, false>& stream() { return ws_; }
    std::vector<std::string> pongs;

private:
    WsClient() : ws_(io_) {}
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket, false> ws_;
    std::optional<std::uint16_t> close_code_;
    bool closed_ = false;
};

// The "uuid" of a /ws connection's init message.
std::string init_uuid(const std::string& init);

// Python's json.dumps of the text, keys sorted, compact, UTF-8: the
// reference form of the protocol's lines. None without python3.
std::optional<std::string> python_canonical(const std::string& json_text);

}  // namespace quovanta_test
