// A receive that looks for the next request for a while (the debug server's
// pace) lets the work posted on its connection run during the look: a
// program run the last request started, an event whose time has come. The
// look's time is a clock that moves a microsecond whenever it is read, so a
// look that held that work up would spend its whole window first, and the
// work would run only once the receive waited in the event loop.

#include "host-sim/src/net/connection.hpp"

#include "base/async/clock.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <optional>

namespace connection_look_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::async::TimePoint;
using hostsim::net::Connection;
using hostsim::net::ReceiveRetry;

// Moves on by a microsecond at each reading; nothing sleeps on it here.
class TickingClock final : public base::async::Clock {
public:
    TimePoint now() const override { return now_ += std::chrono::microseconds(1); }
    base::async::Awaitable<void> sleep_until(TimePoint) override { co_return; }

private:
    mutable TimePoint now_{};
};

TEST(ConnectionLook, WorkPostedOnTheConnectionRunsWhileAReceiveLooksForTheNextRequest) {
    // How many hand-offs on the connection's context the work takes before
    // the request is sent: one, or three as an event whose time has come
    // (the clock's wake-up resumes a task, which then sends).
    const int hops_cases[] = {1, 3};
    for (const int hops : hops_cases) {
        SCOPED_TRACE(hops);
        asio::io_context io{1};
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket peer(io);
        peer.connect(acceptor.local_endpoint());
        Connection conn(acceptor.accept());
        TickingClock clock;
        conn.set_receive_pace(ReceiveRetry::kDebugPace, clock);

        const std::array<std::uint8_t, 8> request{0, 0, 0x02, 0x0A, 0, 0, 0, 0};
        std::optional<TimePoint> sent_at;
        std::function<void(int)> step = [&](int left) {
            if (left > 1) {
                asio::post(io, [&step, left] { step(left - 1); });
                return;
            }
            sent_at = clock.now();
            asio::write(peer, asio::buffer(request));
        };
        TimePoint started{};
        std::array<std::uint8_t, 8> got{};
        std::optional<boost::system::error_code> read;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // Posted before the receive begins, found empty by its first read.
                asio::post(io, [&step, hops] { step(hops); });
                started = clock.now();
                read = co_await conn.read_raw(got.data(), got.size());
            },
            asio::detached);
        io.run();

        ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(*read) << read->message();
        EXPECT_EQ(got, request);
        ASSERT_TRUE(sent_at.has_value());
        EXPECT_LT(*sent_at - started, ReceiveRetry::kDebugPace.window) << "the work waited for the look to end";
    }
}

}  // namespace
}  // namespace connection_look_test
