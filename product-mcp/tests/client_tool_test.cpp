// The client bridge tool against the /mcp stand-in.
#include "base/testing/build_path.hpp"
#include "product-mcp/testing/bridge_stand_in.hpp"
#include "support.hpp"
#include "tool_call.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using mcp_test::call;
using mcp_test::outcome;
using mcp_testing::BridgeStandIn;
using mcp_testing::WebClientBehaviour;

// The tool is configured through process-wide environment variables, so the fixture sets them
// before each test and clears them afterwards. The tests overwrite them freely and rely on that
// cleanup.
class ClientTool : public ::testing::Test {
protected:
    // The padding around the uuid is deliberate: RequestShapeAndReplies expects the bare uuid in
    // both the message and the target, which holds only if the tool trims the value.
    void SetUp() override {
        ::setenv("CLIENT_UUID", (std::string("  ") + BridgeStandIn::kClientUuid + " ").c_str(), 1);
        ::setenv("QUOVANTA_CLIENT_BRIDGE_PORT", std::to_string(bridge_.port()).c_str(), 1);
        // Long enough for any loaded machine; the silent case sets its own.
        ::setenv("QUOVANTA_CLIENT_REPLY_TIMEOUT_MS", "60000", 1);
    }
    // Runs even when an ASSERT has ended the test early, so no later test inherits the port of a
    // bridge that is gone or the short time-out of the silent case.
    void TearDown() override {
        ::unsetenv("CLIENT_UUID");
        ::unsetenv("QUOVANTA_CLIENT_BRIDGE_PORT");
        ::unsetenv("QUOVANTA_CLIENT_REPLY_TIMEOUT_MS");
    }
    // Built before SetUp runs, which is why its port can be read there. GoogleTest makes a new
    // fixture object for each test, so the counts of recorded messages start afresh.
    BridgeStandIn bridge_;
};

TEST_F(ClientTool, RequestShapeAndReplies) {
    const std::string uuid = BridgeStandIn::kClientUuid;
    // The tab's members are given as position, name, id, with an explicit null, to show below that
    // they are sent in sorted order and that the null is kept rather than dropped.
    auto a = call("client", R"({"action":"get_range","tab":{"position":null,"name":"n","id":"i"}})");
    ASSERT_FALSE(a.is_error) << a.text;
    ASSERT_EQ(bridge_.messages().size(), 1u);
    // Compares the whole message text, so a change in member order or an added member fails here,
    // even if the JSON means the same.
    EXPECT_EQ(bridge_.messages()[0], R"({"client_uuid":")" + uuid +
                                         R"(","payload":{"action":"get_range","tab":{"id":"i","name":"n","position":null}},"type":"client/request"})");
    EXPECT_EQ(bridge_.targets()[0], "/mcp?id=" + uuid);
    EXPECT_NE(a.text.find(R"("payload":{"echo":{"action":"get_range")"), std::string::npos) << a.text;

    struct Case {
        WebClientBehaviour behaviour;
        // Only the start of the outcome. The successful answers stop just before the value of
        // request_id, and BinaryNotUtf8 stops before the detail of the decoding error.
        std::string expected;
    } cases[] = {
        {WebClientBehaviour::ChannelClosed, R"(ok: {"action":"client/response")"},
        {WebClientBehaviour::PingThenAnswer, R"(ok: {"type":"client/response","request_id":")"},
        {WebClientBehaviour::BinaryAnswer, R"(ok: {"type":"client/response","request_id":")"},
        {WebClientBehaviour::BinaryNotUtf8, "error: websocket response was not valid utf-8: "},
        {WebClientBehaviour::CloseWithStatus, "error: websocket closed before a response was received: 1000 bye"},
        {WebClientBehaviour::CloseWithoutStatus, "error: websocket closed before a response was received"},
        {WebClientBehaviour::Silent, "error: timed out waiting for websocket response after 300 milliseconds"},
    };
    // All cases share one bridge, and Silent has to stay last: its 300 millisecond time-out is not
    // put back, so a case placed after it would run with that short wait.
    for (const auto& c : cases) {
        bridge_.set_behaviour(c.behaviour);
        if (c.behaviour == WebClientBehaviour::Silent) ::setenv("QUOVANTA_CLIENT_REPLY_TIMEOUT_MS", "300", 1);
        const auto text = outcome(call("client", R"({"action":"get_tabs"})"));
        EXPECT_TRUE(text.starts_with(c.expected)) << text;
        // The text for a close without status is itself the start of the one with status, which
        // goes on with ": 1000 bye". A prefix check alone would accept either, so the shorter one
        // is compared in full.
        if (c.expected.ends_with("received")) { EXPECT_EQ(text, c.expected); }
    }
    // PingThenAnswer would pass on its answer alone; this shows that the tool also replied to the
    // ping.
    EXPECT_GE(bridge_.pongs_received(), 1u);
}

TEST_F(ClientTool, ManagerRefusalsComeBackAsReplies) {
    ::setenv("CLIENT_UUID", "8d3c2b1a-0000-4000-8000-000000000000", 1);
    auto a = call("client", R"({"action":"get_tabs"})");
    // The uuid is well formed but is not the one the bridge knows. The refusal arrives as an
    // ordinary reply payload, so the call does not count as a tool error.
    EXPECT_FALSE(a.is_error);
    EXPECT_NE(a.text.find(R"("payload":{"error":"client websocket not found"})"), std::string::npos) << a.text;
    ::setenv("CLIENT_UUID", "not-a-uuid", 1);
    EXPECT_NE(call("client", R"({"action":"get_tabs"})").text.find("invalid client uuid"), std::string::npos);
}

TEST_F(ClientTool, ChecksBeforeConnecting) {
    struct Case {
        // In the expected texts "error: " marks a result in which the tool reports a failure,
        // while "call: " marks a call refused because its arguments could not be decoded.
        std::string args, expected;
    } cases[] = {
        {R"({"action":"get_meta"})", "error: tab is required when action is get_meta"},
        {R"({"action":"get_meta","tab":null})",
         "call: invalid arguments for 'client': invalid type: null, expected object at `tab`"},
        {R"({"action":"get_range","tab":{}})", "error: tab.position is required when action is get_range"},
        {R"({"action":"query_component","tab":{}})", "error: tab.query is required when action is query_component"},
        {R"({"action":"GET_TABS"})",
         "call: invalid arguments for 'client': unknown variant `GET_TABS`, expected one of `get_tabs`, "
         "`get_active_tab`, "
         "`get_meta`, `get_value`, `get_range`, `set_value`, `insert_value`, `replace_value`, `query_component`, "
         "`start_app`"},
        {R"({"action":{"get_tabs":1}})",
         "call: invalid arguments for 'client': invalid type: integer `1`, expected unit variant"},
        {R"(["get_tabs"])",
         "call: invalid arguments for 'client': invalid length 1, expected struct ClientBridgeArgs with 2 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(call("client", c.args)), c.expected) << c.args;
    // The environment is still valid at this point, so the empty list shows that the argument
    // checks alone stopped these calls.
    EXPECT_TRUE(bridge_.messages().empty());
    ::unsetenv("CLIENT_UUID");
    EXPECT_EQ(outcome(call("client", R"({"action":"get_tabs"})")), "error: missing required environment variable CLIENT_UUID");
    ::setenv("CLIENT_UUID", "x", 1);
    // A setting that is no number in its range is named, never taken for the default.
    struct Setting {
        // Each row spoils one variable. For the port, 65536 is one above the highest allowed value
        // and 0 one below the lowest.
        const char *variable, *value, *expected;
    } settings[] = {
        {"QUOVANTA_CLIENT_BRIDGE_PORT", "abc", "error: environment variable QUOVANTA_CLIENT_BRIDGE_PORT must be a port number from 1 to 65535, not 'abc'"},
        {"QUOVANTA_CLIENT_BRIDGE_PORT", "65536", "error: environment variable QUOVANTA_CLIENT_BRIDGE_PORT must be a port number from 1 to 65535, not '65536'"},
        {"QUOVANTA_CLIENT_BRIDGE_PORT", "0", "error: environment variable QUOVANTA_CLIENT_BRIDGE_PORT must be a port number from 1 to 65535, not '0'"},
        {"QUOVANTA_CLIENT_REPLY_TIMEOUT_MS", "soon", "error: environment variable QUOVANTA_CLIENT_REPLY_TIMEOUT_MS must be a whole number of milliseconds above 0, not 'soon'"},
        {"QUOVANTA_CLIENT_REPLY_TIMEOUT_MS", "0", "error: environment variable QUOVANTA_CLIENT_REPLY_TIMEOUT_MS must be a whole number of milliseconds above 0, not '0'"},
    };
    for (const auto& c : settings) {
        // Copied into a string because the setenv below may invalidate the pointer getenv returns.
        // A row may name only a variable that SetUp has set, since a string cannot be built from a
        // null pointer.
        const std::string kept = std::getenv(c.variable);
        ::setenv(c.variable, c.value, 1);
        EXPECT_EQ(outcome(call("client", R"({"action":"get_tabs"})")), c.expected);
        ::setenv(c.variable, kept.c_str(), 1);
    }
    EXPECT_TRUE(bridge_.messages().empty());
    ::setenv("QUOVANTA_CLIENT_BRIDGE_PORT", "1", 1);
    // The uuid "x" gets as far as the connection address, so the tool leaves judging its form to
    // the bridge. The system's own reason follows the last colon and is not compared.
    EXPECT_TRUE(outcome(call("client", R"({"action":"get_tabs"})")).starts_with("error: failed to connect to websocket ws://127.0.0.1:1/mcp?id=x: "));
}

// A client's notifications/cancelled ends the running call's wait: neither
// the call nor the notification is answered, and later requests are at once.
TEST_F(ClientTool, CancellationEndsTheWait) {
    bridge_.set_behaviour(WebClientBehaviour::Silent);
    // The call, its cancellation and a ping are handed over as one input. The ping's reply proves
    // that the server still works after the cancelled call.
    const std::string input =
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"client","arguments":{"action":"get_tabs"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":"user"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":6,"method":"ping"})"
        "\n";
    // The reply wait is far beyond the test's own time-out: only the
    // cancellation can end it.
    auto r = mcp_test::run_program(
        base::testing::build_path(QUOVANTA_MCP_BINARY), input, {},
        {std::string("CLIENT_UUID=") + BridgeStandIn::kClientUuid,
         "QUOVANTA_CLIENT_BRIDGE_PORT=" + std::to_string(bridge_.port()), "QUOVANTA_CLIENT_REPLY_TIMEOUT_MS=3600000"});
    EXPECT_EQ(r.status, 0) << r.err;
    // An exact match: a reply to request 5, even an error, would add a line and fail.
    EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":6,"result":{}})"
                     "\n");

    // A bridge that accepts the connection and never answers its opening
    // handshake (the kernel completes the connection from the listen queue):
    // the cancellation ends that wait as well.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    // The port stays zero, so bind picks a free one and getsockname below reads it back for the
    // child's environment.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The listening socket stays open until the program has ended. Closed earlier, it would make
    // the connection fail, and the wait would end without the cancellation having done anything.
    auto unanswered = mcp_test::run_program(
        base::testing::build_path(QUOVANTA_MCP_BINARY), input, {},
        {std::string("CLIENT_UUID=") + BridgeStandIn::kClientUuid,
         "QUOVANTA_CLIENT_BRIDGE_PORT=" + std::to_string(ntohs(address.sin_port)),
         "QUOVANTA_CLIENT_REPLY_TIMEOUT_MS=3600000"});
    ::close(silent);
    EXPECT_EQ(unanswered.status, 0) << unanswered.err;
    EXPECT_EQ(unanswered.out, R"({"jsonrpc":"2.0","id":6,"result":{}})"
                              "\n");
}

}  // namespace
