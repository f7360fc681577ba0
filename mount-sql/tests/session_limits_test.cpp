// A broker session's wait for its handshake, on a clock that moves only when
// the test says so: a client that has not given its first whole frame five
// seconds after connecting is closed without a word, one that gives it just
// in time is served.

#include "base/async/clock.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "mount-sql/src/broker/session.hpp"

#include "turn.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

namespace broker = mount_sql::broker;
using namespace std::chrono_literals;

// One broker session on a socket pair, on a clock of its own; the test holds
// the client's end (fds[1]).
struct OneSession {
    explicit OneSession(const mount_sql::uuid::Uuid& instance) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        platform::local_pipe::Socket pipe(io);
        pipe.assign(boost::asio::local::stream_protocol(), fds[0]);
        auto context = std::make_shared<broker::BrokerContext>();
        context->clock = &clock;
        auto facts = std::make_shared<broker::FactsQueue>();
        facts->deliver = [](broker::CleanupFacts, base::async::SemaphorePermit) { return true; };
        broker::SessionInputs inputs{.pipe = std::move(pipe),
                                     .instance = instance,
                                     .session = std::make_shared<broker::McpClientSession>(context),
                                     .stop = stopped,
                                     .facts = facts};
        session = base::async::spawn(io.get_executor(), broker::client::serve(std::move(inputs), {}));
    }

    // Sends `early`, lets the five seconds all but run out, sends `late`
    // and lets them run out.
    void around_the_limit(const std::string& early, const std::string& late) {
        send(early);
        ASSERT_TRUE(turn_test::turn_until(io, [&] { return clock.sleepers() == 1; }));
        clock.advance(5s - 1ns);
        turn_test::settle(io);
        EXPECT_FALSE(session.is_finished());
        if (!late.empty()) send(late);
        turn_test::settle(io);
        clock.advance(1ns);
    }

    // The client ends its side when it was served; the session then ends,
    // and one not served closes without a byte.
    void expect_end(bool served) {
        if (served) ::shutdown(fds[1], SHUT_WR);
        ASSERT_TRUE(turn_test::turn_until(io, [&] { return session.is_finished(); }));
        char byte = 0;
        if (!served) {
            EXPECT_EQ(::recv(fds[1], &byte, 1, MSG_DONTWAIT), 0);
        }
        ::close(fds[1]);
    }

    // Writes the client's bytes.
    void send(const std::string& bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    boost::asio::io_context io;
    base::async::ManualClock clock;
    int fds[2] = {-1, -1};
    base::async::WatchSender<bool> stop = base::async::watch<bool>(false).first;
    base::async::WatchReceiver<bool> stopped = stop.subscribe();
    base::async::JoinHandle<void> session;
};

struct Case {
    const char* name;
    std::string early;  // written at once
    std::string late;   // written just before the limit
    bool served;
};

TEST(SessionLimits, TheHandshakeIsWaitedForFiveSeconds) {
    const auto instance = mount_sql::uuid::new_v4();
    ASSERT_TRUE(instance);
    const std::string handshake = "{\"instanceId\":\"" + instance->hyphenated() + "\",\"version\":1}\n";
    const Case cases[] = {
        {"silent", "", "", false},
        {"half a handshake", handshake.substr(0, 20), "", false},
        {"the handshake's end just in time", handshake.substr(0, 20), handshake.substr(20), true},
        {"the whole handshake just in time", "", handshake, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneSession one(*instance);
        auto& io = one.io;
        auto& session = one.session;
        int* fds = one.fds;
        one.around_the_limit(c.early, c.late);
        char reply[256];
        if (c.served) {
            // The reply to the handshake, then the session goes on until the
            // client ends it.
            ssize_t n = 0;
            turn_test::turn_until(io, [&] {
                n = ::recv(fds[1], reply, sizeof reply, MSG_DONTWAIT);
                return n > 0;
            });
            ASSERT_GT(n, 0);
            EXPECT_EQ(std::string(reply, static_cast<std::size_t>(n)),
                      "{\"instanceId\":\"" + instance->hyphenated() + "\",\"ok\":true,\"version\":1}\n");
            EXPECT_FALSE(session.is_finished());
        }
        one.expect_end(c.served);
    }
}

// After the handshake a client may stay quiet as long as it likes; a frame
// it has begun must be whole five seconds after its first byte, or the
// session ends without a word.
TEST(SessionLimits, AFrameBegunIsWaitedForFiveSecondsAndQuietIsNotLimited) {
    const auto instance = mount_sql::uuid::new_v4();
    ASSERT_TRUE(instance);
    const std::string handshake = "{\"instanceId\":\"" + instance->hyphenated() + "\",\"version\":1}\n";
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    const Case cases[] = {
        {"the frame's end never comes", ping.substr(0, 12), "", false},
        {"the frame's end just in time", ping.substr(0, 12), ping.substr(12), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneSession one(*instance);
        auto& io = one.io;
        auto& clock = one.clock;
        auto& session = one.session;
        int* fds = one.fds;
        const auto send = [&](const std::string& bytes) { one.send(bytes); };
        char reply[256];
        ssize_t n = 0;
        const auto replied = [&] {
            return turn_test::turn_until(io, [&] {
                n = ::recv(fds[1], reply, sizeof reply, MSG_DONTWAIT);
                return n > 0;
            });
        };
        send(handshake);
        ASSERT_TRUE(replied());
        // Quiet: no limit runs.
        turn_test::settle(io);
        EXPECT_EQ(clock.sleepers(), 0u);
        clock.advance(std::chrono::hours(3));
        turn_test::settle(io);
        EXPECT_FALSE(session.is_finished());
        one.around_the_limit(c.early, c.late);
        if (c.served) {
            ASSERT_TRUE(replied());
            EXPECT_EQ(std::string(reply, static_cast<std::size_t>(n)), R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
            EXPECT_FALSE(session.is_finished());
        }
        one.expect_end(c.served);
    }
}

}  // namespace
