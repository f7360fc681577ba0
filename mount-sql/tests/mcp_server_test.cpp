// The MCP server's request bounds, with tools that wait until the test lets
// them finish: at most 64 requests of a client at once, an id is busy until
// its response is queued, and a request the client gave up gets none.

#include "mount-sql/src/mcp/server/server.hpp"

#include "base/async/clock.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "base/json/writer.hpp"

#include "turn.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace bj = boost::json;
namespace server = mount_sql::mcp::server;

std::string call(const std::string& id) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"list_connections"}})";
}

// The responses queued so far, as text.
std::vector<std::string> drain(server::McpSession& session) {
    std::vector<std::string> out;
    while (auto next = session.outboundReceiver.try_recv()) out.push_back(base::json::write_sorted(next->response).value());
    return out;
}

TEST(McpServer, SixtyFourActiveRequestsAndBusyIds) {
    boost::asio::io_context io;
    // Each tool call draws a ticket and finishes once `released` passes it.
    auto [release, released] = base::async::watch<int>(0);
    int tickets = 0;
    auto session = std::make_shared<server::McpSession>(
        [&tickets, rx = released](bj::value, std::string) mutable
        -> base::async::Awaitable<std::expected<bj::value, server::ToolErrorData>> {
            const int ticket = tickets++;
            auto watcher = rx;
            (void)co_await watcher.wait_for([ticket](int n) { return n > ticket; });
            co_return bj::value(bj::object{{"done", true}});
        },
        [] {});
    session->state = static_cast<std::uint8_t>(server::McpSessionState::Ready);
    std::vector<base::async::JoinHandle<void>> tasks;
    const auto line = [&](const std::string& frame) {
        EXPECT_TRUE(server::handle_line(session, frame, io.get_executor(), tasks));
        io.poll();
    };
    line(call("1"));
    line(call("1"));
    EXPECT_EQ(drain(*session),
              std::vector<std::string>{R"({"error":{"code":-32600,"message":"Request ID is already active"},"id":1,"jsonrpc":"2.0"})"});
    line(call("\"1\""));  // a string id is another id
    for (int i = 2; i < 64; ++i) line(call(std::to_string(i)));
    EXPECT_TRUE(drain(*session).empty());
    line(call("64"));
    EXPECT_EQ(drain(*session), std::vector<std::string>{
                                   R"({"error":{"code":-32000,"message":"This client has too many active requests"},"id":64,"jsonrpc":"2.0"})"});
    // One request finishes: its response is queued and its place is free.
    release.send(1);
    io.poll();
    const auto answered = drain(*session);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_NE(answered[0].find(R"("isError":false)"), std::string::npos);
    line(call("65"));
    EXPECT_TRUE(drain(*session).empty());
    // Let everything finish.
    release.send(1000);
    io.poll();
    EXPECT_EQ(drain(*session).size(), 64u);
    for (auto& t : tasks) EXPECT_TRUE(t.is_finished());
}

// A request the client gave up (notifications/cancelled) runs on to its end
// but gets no response; its id is free again afterwards. Notifications for an
// id that is not running, or without a usable requestId, change nothing.
TEST(McpServer, AnAbandonedRequestRunsOnWithoutAResponse) {
    boost::asio::io_context io;
    auto [release, released] = base::async::watch<int>(0);
    int finished = 0;
    auto session = std::make_shared<server::McpSession>(
        [&finished, rx = released](bj::value, std::string) mutable
        -> base::async::Awaitable<std::expected<bj::value, server::ToolErrorData>> {
            auto watcher = rx;
            (void)co_await watcher.wait_for([](int n) { return n > 0; });
            ++finished;
            co_return bj::value(bj::object{{"done", true}});
        },
        [] {});
    session->state = static_cast<std::uint8_t>(server::McpSessionState::Ready);
    std::vector<base::async::JoinHandle<void>> tasks;
    const auto line = [&](const std::string& frame) {
        EXPECT_TRUE(server::handle_line(session, frame, io.get_executor(), tasks));
        io.poll();
    };
    const auto cancel = [](const std::string& params) {
        return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":)" + params + "}";
    };
    line(call("1"));
    line(call("\"2\""));
    line(cancel(R"({"requestId":1,"reason":"user"})"));
    line(cancel(R"({"requestId":"1"})"));   // another id: the string "1" is not running
    line(cancel(R"({"requestId":7})"));     // not running
    line(cancel(R"({"requestId":{"x":1}})"));
    line(cancel(R"([1])"));
    EXPECT_TRUE(drain(*session).empty());   // notifications are never answered
    release.send(1);
    io.poll();
    EXPECT_EQ(finished, 2);
    const auto answered = drain(*session);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_NE(answered[0].find(R"("id":"2")"), std::string::npos);
    // The abandoned id is free: a new request under it is answered (the
    // context ran out of work when the calls ended).
    io.restart();
    line(call("1"));
    EXPECT_EQ(drain(*session).size(), 1u);
    for (auto& t : tasks) EXPECT_TRUE(t.is_finished());
}

TEST(McpServer, ToolOutcomesBecomeToolResults) {
    const struct {
        const char* name;
        std::expected<bj::value, server::ToolErrorData> outcome;
        bool is_error;
    } cases[] = {
        {"ok false", bj::value(bj::object{{"ok", false}}), true},
        {"report ok false", bj::value(bj::object{{"report", bj::object{{"ok", false}}}}), true},
        {"ok true", bj::value(bj::object{{"ok", true}}), false},
        {"ok not a boolean, report fine", bj::value(bj::object{{"ok", "false"}, {"report", bj::object{{"ok", true}}}}), false},
        {"report ok false under ok true", bj::value(bj::object{{"ok", true}, {"report", bj::object{{"ok", false}}}}), true},
        {"a tool error", std::unexpected(server::ToolErrorData{.code = "busy", .message = "m", .outcomeUnknown = true,
                                                               .nativeReport = bj::value(bj::object{{"x", 1}})}),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = server::tool_call_result(c.outcome);
        EXPECT_EQ(result.at("isError").as_bool(), c.is_error);
        EXPECT_EQ(result.at("content").at(0).at("text").as_string(),
                  base::json::write_sorted(result.at("structuredContent")).value().c_str());
    }
    const auto error = server::tool_call_result(std::unexpected(server::ToolErrorData{
        .code = "busy", .message = "m", .outcomeUnknown = true, .nativeReport = bj::value(bj::object{{"x", 1}})}));
    EXPECT_EQ(base::json::write_sorted(error.at("structuredContent")).value(),
              R"({"error":{"cleanupUnknown":false,"code":"busy","message":"m","nativeReport":{"x":1},"outcomeUnknown":true}})");
}

}  // namespace

namespace {

// A client that takes no response: the write that the socket cannot take is
// given up after five seconds, and the writer ends, closing the queue and
// telling the session to stop.
TEST(McpServer, AResponseTheClientDoesNotTakeIsGivenUpAtFiveSeconds) {
    boost::asio::io_context io;
    base::async::ManualClock clock;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    platform::local_pipe::Socket pipe(io);
    pipe.assign(boost::asio::local::stream_protocol(), fds[0]);
    auto session = std::make_shared<server::McpSession>(
        [](bj::value, std::string) -> base::async::Awaitable<std::expected<bj::value, server::ToolErrorData>> {
            co_return bj::value();
        },
        [] {});
    ASSERT_TRUE(server::offer_response(*session, bj::object{{"pad", std::string(1 << 20, 'x')}}));
    auto writer = base::async::spawn(io.get_executor(),
                                     server::write_responses(session, std::move(pipe), clock, std::chrono::seconds(5)));
    ASSERT_TRUE(turn_test::turn_until(io, [&] { return clock.sleepers() == 1; }));
    clock.advance(std::chrono::seconds(5) - std::chrono::nanoseconds(1));
    turn_test::settle(io);
    EXPECT_FALSE(writer.is_finished());
    EXPECT_FALSE(session->stopReceiver.borrow());
    clock.advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(turn_test::turn_until(io, [&] { return writer.is_finished(); }));
    EXPECT_TRUE(session->stopReceiver.borrow());
    EXPECT_FALSE(server::offer_response(*session, bj::object{}));
    ::close(fds[1]);
}

}  // namespace
