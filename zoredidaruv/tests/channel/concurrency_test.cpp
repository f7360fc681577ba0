// The channel on a runtime of several threads: eight owners' round trips,
// the reader, the writer and the heartbeat at once, with the channel state
// read and changed from other threads meanwhile. Run under ThreadSanitizer
// too (DEVELOPING.md).

#include "zoredidaruv/src/debugger/server/channel.hpp"
#include "zoredidaruv/tests/channel/debug_server.hpp"

#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace concurrency_test {
namespace {

namespace dbg = zoredidaruv::debugger;
namespace ch = zoredidaruv::debugger::server::channel;
using namespace channel_test;
using namespace std::chrono_literals;

constexpr int kOwners = 8;
// 56 events in all: fewer than the event queue holds, however far the owner falls behind.
constexpr int kRequestsEach = 7;

// The server's side: answers each stack request with a completed event and
// each heartbeat with its number, until the channel closes.
Awaitable<int> serve(tcp::socket& server) {
    int answered = 0;
    for (;;) {
        boost::system::error_code ec;
        std::array<std::uint8_t, 8> header{};
        co_await asio::async_read(server, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return answered;
        Bytes payload(*base::load_u32_at(header, 4));
        if (!payload.empty())
            co_await asio::async_read(server, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return answered;
        const auto kind = *base::load_u32_at(header, 0);
        Bytes reply;
        if (kind == 541) reply = frame(1534, payload);
        if (kind == 512) {
            reply = frame(1516, be32(1));
            ++answered;
        }
        if (!reply.empty())
            co_await asio::async_write(server, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    }
}

TEST(ChannelConcurrency, OwnersReaderWriterAndHeartbeatAtOnce) {
    base::async::Runtime runtime({.worker_threads = 4});
    base::async::ManualClock clock;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> status_reads{0};
    ch::SharedChannelState state = ch::make_channel_state();

    runtime.block_on([&]() -> Awaitable<void> {
        auto ex = runtime.executor();
        auto pair = co_await connected_pair();
        auto channel = ch::open_persistent_channel(ex, fresh_session(std::move(pair.client)), state, clock);
        if (!channel) {
            ADD_FAILURE() << channel.error().display();
            co_return;
        }
        auto [cancel_tx, cancel] = dbg::cancellation_signal();
        auto server = base::async::spawn(ex, serve(pair.peer));
        ch::NativeCommand start_request{ch::CommandKind::Start, 501, {}};
        auto start = co_await ch::round_trip(*channel, std::move(start_request), cancel);
        EXPECT_TRUE(start);

        // Other threads read and change the state while the channel runs.
        std::thread observer([&] {
            while (!done.load()) {
                (void)ch::read_channel_status(*state);
                (void)ch::read_failure_diagnostics(*state);
                (void)ch::launch_start_admitted(*state);
                status_reads.fetch_add(1);
            }
        });
        std::thread ticker([&] {
            for (int second = 0; second < 5 && !done.load(); ++second) {
                std::this_thread::sleep_for(10ms);
                clock.advance(1s);
            }
        });

        auto owner = [](const ch::NativeChannel& channel, dbg::CancellationReceiver cancel) -> Awaitable<int> {
            int written = 0;
            for (int i = 0; i < kRequestsEach; ++i) {
                ch::NativeCommand stack{ch::CommandKind::Inspection, 512, {}};
                auto sent = co_await ch::round_trip(channel, std::move(stack), cancel);
                if (sent) ++written;
            }
            co_return written;
        };
        std::vector<base::async::JoinHandle<int>> owners;
        for (int i = 0; i < kOwners; ++i) owners.push_back(base::async::spawn(ex, owner(*channel, cancel)));

        int events = 0;
        while (events < kOwners * kRequestsEach) {
            auto event = co_await ch::watch_controller(*channel);
            if (!event) {
                ADD_FAILURE() << event.error().display();
                break;
            }
            ++events;
        }
        int written = 0;
        for (auto& o : owners) written += (co_await o.join()).value_or(0);
        EXPECT_EQ(written, kOwners * kRequestsEach);
        done.store(true);
        ticker.join();
        observer.join();
        EXPECT_FALSE(ch::recorded_end(*channel));
        co_await ch::signal_shutdown(*channel);
        EXPECT_EQ((co_await server.join()).value_or(-1), kOwners * kRequestsEach) << "each request written once";
    }());
    EXPECT_GT(status_reads.load(), 0u);
}

}  // namespace
}  // namespace concurrency_test
