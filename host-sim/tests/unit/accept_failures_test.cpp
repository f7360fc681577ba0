// An accept loop of a host that has run out of descriptors: the peer waiting
// is closed at once (with the descriptor kept in reserve), every failure is
// logged, and the loop waits 50 ms, then twice as long after each further
// failure up to 1 s, on the host's clock; an accept that succeeds starts over
// at 50 ms. Time moves only by hand.

#include "host-sim/src/net/accept_failures.hpp"

#include "base/async/clock.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using hostsim::net::AcceptFailures;

// Log lines of the test, kept in memory. Read under the sink's own lock
// (ringbuffer_sink's last_formatted): the accept loop's thread logs while the
// test reads.
class CapturedLog {
public:
    CapturedLog() : previous_(spdlog::default_logger()), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kLines)) {
        sink_->set_pattern("%v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("accept-test", sink_));
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    std::string text() {
        std::string all;
        for (const auto& line : sink_->last_formatted()) all += line;
        return all;
    }
    std::size_t count(const std::string& piece) {
        const auto all = text();
        std::size_t n = 0;
        for (auto at = all.find(piece); at != std::string::npos; at = all.find(piece, at + 1)) ++n;
        return n;
    }

private:
    // Far more than a test logs.
    static constexpr std::size_t kLines = 4096;
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Waits for a state the loop reaches by itself; the bound only ends a test
// that would otherwise wait for ever.
bool eventually(const std::function<bool()>& reached) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!reached()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A client of the loop.
class Peer {
public:
    Peer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { ::close(fd_); }
    bool connect(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Whether the host closed the connection (end of stream or reset).
    bool closed() {
        char byte = 0;
        const auto n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int fd_;
};

// Accepts fail as they do when descriptors have run out (EMFILE). Taking the
// test process's descriptors for real is no way to get there: the sanitizers
// need a pipe to check a pointer, and would report every check as a fault.
TEST(AcceptFailures, OutOfDescriptorsClosesTheWaitingPeerLogsAndBacksOffOnTheClock) {
    CapturedLog log;
    asio::io_context io;
    base::async::ManualClock clock;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    AcceptFailures failures(clock, "signon");

    const std::vector<std::chrono::milliseconds> waits{50ms, 100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
    // Peers waiting in the queue, one per failure, before the loop starts.
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::size_t i = 0; i <= waits.size(); ++i) peers.push_back(std::make_unique<Peer>());
    for (std::size_t i = 0; i < waits.size(); ++i) ASSERT_TRUE(peers[i]->connect(port));

    std::atomic<int> accepted{0};
    std::vector<tcp::socket> kept;
    // The accept loop as the host runs it, whose next accepts fail for want
    // of descriptors.
    std::size_t failing = waits.size();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                if (failing > 0) {
                    --failing;
                    if (!co_await failures.failed(acceptor, asio::error::no_descriptors)) co_return;
                    continue;
                }
                auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    if (!co_await failures.failed(acceptor, ec)) co_return;
                    continue;
                }
                failures.succeeded();
                kept.push_back(std::move(socket));
                ++accepted;
            }
        },
        asio::detached);
    std::thread runner([&] { io.run(); });
    // A check that fails part way still ends the loop's thread.
    struct Stop {
        asio::io_context& io;
        std::thread& runner;
        ~Stop() {
            io.stop();
            if (runner.joinable()) runner.join();
        }
    } stop{io, runner};

    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE("failure " + std::to_string(i + 1));
        if (i > 0) {
            // Not a moment before its wait is over.
            clock.advance(waits[i - 1] - 1ms);
            EXPECT_EQ(log.count("accept failed"), i);
            clock.advance(1ms);
        }
        ASSERT_TRUE(eventually([&] { return log.count("accept failed") == i + 1 && clock.sleepers() == 1; }))
            << log.text();
        EXPECT_EQ(log.count("trying again in " + std::to_string(waits[i].count()) + " ms"),
                  std::count(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(i) + 1, waits[i]))
            << log.text();
        // The peer waiting longest is closed at once, the others wait on.
        EXPECT_TRUE(peers[i]->closed()) << "the waiting peer is closed at once";
    }
    EXPECT_EQ(accepted.load(), 0);
    EXPECT_NE(log.text().find("signon: accept failed: Too many open files; trying again in 50 ms"), std::string::npos)
        << log.text();

    // Descriptors again: the next accept succeeds and the back-off starts
    // over.
    ASSERT_TRUE(peers.back()->connect(port));
    clock.advance(waits.back());
    ASSERT_TRUE(eventually([&] { return accepted.load() == 1; }));
    EXPECT_EQ(failures.next_backoff(), 50ms);
    EXPECT_EQ(log.count("accept failed"), waits.size());

    asio::post(io, [&] { acceptor.close(); });
    runner.join();
    EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
