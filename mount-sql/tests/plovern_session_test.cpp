// A client of plovern's pipe, writing its frames by hand: the handshake that
// binds it to the broker instance, and the MCP server's answers to good and
// bad input, after which later requests are still answered.

#include "broker_process.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace {

using namespace broker_test;
namespace bj = boost::json;

// Each test gets its own sandbox and broker process, and its clients connect to the endpoint that
// broker published. The end of each test also checks that the broker left with exit code 0, so a
// test that brings the process down fails even when its own expectations held.
class Session : public ::testing::Test {
protected:
    // The ready line comes first, as broker.json is read only once the broker has announced
    // itself. A failed ASSERT here keeps the test body from running with an empty instance ID or
    // endpoint.
    void SetUp() override {
        broker_ = std::make_unique<Broker>(sandbox_);
        auto ready = broker_->line();
        ASSERT_TRUE(ready);
        instance_ = std::string(bj::parse(*ready).at("instanceId").as_string());
        endpoint_ = std::string(bj::parse(slurp(sandbox_.runtime_dir() / "broker.json")).at("endpoint").as_string());
    }
    // Closing its input tells the broker to finish. Its output is then read to the end before the
    // wait, so that it cannot hang on a full pipe while this side waits for its exit. This also
    // works after a test that has already sent "stop".
    void TearDown() override {
        broker_->close_stdin();
        while (broker_->line()) {
        }
        EXPECT_EQ(broker_->wait(), 0) << broker_->error_text();
    }
    // The frame sent ends with LF, but the expected reply below has none, because line() hands
    // back a line without its end.
    std::string handshake() const { return "{\"instanceId\":\"" + instance_ + "\",\"version\":1}\n"; }
    std::string reply() const { return "{\"instanceId\":\"" + instance_ + "\",\"ok\":true,\"version\":1}"; }

    // A client past its handshake and `initialize`.
    std::unique_ptr<Client> ready_client() {
        auto client = std::make_unique<Client>(endpoint_);
        client->write(handshake());
        EXPECT_EQ(client->line(), reply());
        // Two frames are written and one answer is read, since a notification gets none. An answer
        // to it would turn up as the first line of the test that uses this client.
        client->write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                      "\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
        auto init = client->line();
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // client, hence the EXPECT with a separate check before the value is used.
        EXPECT_TRUE(init);
        if (init) {
            EXPECT_EQ(bj::parse(*init).at("result").at("protocolVersion"), "2025-06-18");
        }
        return client;
    }

    // Declared before the broker, so it is destroyed after the broker that uses its folders.
    Sandbox sandbox_;
    std::unique_ptr<Broker> broker_;
    std::string instance_;
    std::string endpoint_;
};

// Each refused handshake gets its own connection, which must end without a single line: the peer
// is not told what was wrong. The last client then shows that the same broker still accepts a good
// handshake after all the refusals.
TEST_F(Session, HandshakesThatAreRefusedGetNoWord) {
    std::string upper = instance_;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string plain = instance_;
    std::erase(plain, '-');
    // Both arguments are raw JSON text, so a case controls the exact spelling. The number 1.0 or
    // 1e0 equals 1 but is refused all the same: the version has to be written as the integer 1.
    const auto with = [&](const std::string& version, const std::string& id) {
        return "{\"instanceId\":" + id + ",\"version\":" + version + "}\n";
    };
    const std::string id = "\"" + instance_ + "\"";
    const struct {
        const char* name;
        std::string frame;
    } cases[] = {
        {"version 1.0", with("1.0", id)},
        {"version 1e0", with("1e0", id)},
        {"version as text", with("\"1\"", id)},
        {"version 2", with("2", id)},
        {"no version", "{\"instanceId\":" + id + "}\n"},
        {"id in upper case", with("1", "\"" + upper + "\"")},
        {"id in braces", with("1", "\"{" + instance_ + "}\"")},
        {"id without hyphens", with("1", "\"" + plain + "\"")},
        {"repeated member", "{\"instanceId\":" + id + ",\"version\":1,\"version\":1}\n"},
        {"not JSON", "hello\n"},
        {"the stream ends inside the frame", "{\"instanceId\":" + id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(endpoint_);
        ASSERT_TRUE(client.connected);
        client.write(c.frame);
        // Closing only the writing side lets the broker see the end of the stream while this side
        // can still read. The last case needs it, as its frame has no LF and the broker would
        // otherwise wait for the rest.
        client.shutdown_write();
        EXPECT_EQ(client.line(), std::nullopt);
    }
    // Extra members are accepted, and a first MCP line in the same write is
    // answered after the reply.
    Client client(endpoint_);
    // This frame also ends in CR LF and has its members in another order than handshake() writes
    // them, and neither matters.
    client.write("{\"version\":1,\"extra\":{\"x\":[1]},\"instanceId\":" + id + "}\r\n" +
                 R"({"jsonrpc":"2.0","id":"p","method":"ping"})" + "\n");
    EXPECT_EQ(client.line(), reply());
    EXPECT_EQ(client.line(), R"({"id":"p","jsonrpc":"2.0","result":{}})");
}

// All cases go through one client in turn, so each right answer also shows that the bad input
// before it neither ended the session nor left a stray line behind.
TEST_F(Session, BadInputIsAnsweredAndLaterRequestsStillAre) {
    auto client = ready_client();
    const std::string invalid_json = R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})";
    const std::string invalid_request =
        R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":null,"jsonrpc":"2.0"})";
    // The ID is pasted in as raw JSON, which lets a case send 1.5, null or a quoted text
    // unchanged. Empty `params` leaves the member out altogether.
    const auto request = [](const std::string& id, const std::string& method, const std::string& params = "") {
        return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"" + method + "\"" +
               (params.empty() ? "" : ",\"params\":" + params) + "}";
    };
    // The expected answers are compared byte for byte, with their members in alphabetical order.
    const auto ok = [](const std::string& id, const std::string& result) {
        return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":" + result + "}";
    };
    const auto error = [](const std::string& id, int code, const std::string& message) {
        return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"},\"id\":" + id +
               ",\"jsonrpc\":\"2.0\"}";
    };
    // 1,024 bytes is the longest text ID accepted. One more character in the case after it makes
    // the request invalid.
    const std::string long_id(1024, 'i');
    // Depth counts the request object itself: 127 brackets inside it make 128 levels and are
    // refused, 126 make 127 and pass. Integer IDs run from -2^63 to 2^64 - 1 and come back as
    // spelled, even -0. An invalid request is answered with a null ID even where its own could be
    // read. Tool names are case-sensitive and are checked before the arguments. Arguments left out
    // count as none, but an explicit null is an error.
    const struct {
        const char* name;
        std::string frame;
        std::string answer;
    } cases[] = {
        {"not JSON", "{\"jsonrpc\":", invalid_json},
        {"repeated member deep inside", request("1", "ping", R"({"a":{"b":1,"b":2}})"), invalid_json},
        {"128 levels", request("1", "ping", std::string(127, '[') + std::string(127, ']')), invalid_json},
        {"127 levels", request("1", "ping", std::string(126, '[') + std::string(126, ']')), ok("1", "{}")},
        {"a batch", "[" + request("1", "ping") + "]", invalid_request},
        {"jsonrpc with a space", R"({"jsonrpc":"2.0 ","id":1,"method":"ping"})", invalid_request},
        {"numeric jsonrpc", R"({"jsonrpc":2.0,"id":1,"method":"ping"})", invalid_request},
        {"empty method", request("1", ""), invalid_request},
        {"null id", request("null", "ping"), invalid_request},
        {"boolean id", request("true", "ping"), invalid_request},
        {"fraction id", request("1.5", "ping"), invalid_request},
        {"exponent id", request("1e3", "ping"), invalid_request},
        {"object id", request("{}", "ping"), invalid_request},
        {"id beyond 64 bits", request("18446744073709551616", "ping"), invalid_request},
        {"largest unsigned id", request("18446744073709551615", "ping"), ok("18446744073709551615", "{}")},
        {"smallest signed id", request("-9223372036854775808", "ping"), ok("-9223372036854775808", "{}")},
        {"minus zero id", request("-0", "ping"), ok("-0", "{}")},
        {"id of 1024 bytes", request("\"" + long_id + "\"", "ping"), ok("\"" + long_id + "\"", "{}")},
        {"id of 1025 bytes", request("\"" + long_id + "i\"", "ping"), invalid_request},
        {"unknown method", request("2", "resources/list"), error("2", -32601, "Method not found")},
        {"second initialize", request("3", "initialize"), error("3", -32600, "Already initialized")},
        {"unsupported version in _meta",
         request("4", "ping", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2030-01-01"}})"),
         R"({"error":{"code":-32022,"data":{"requested":"2030-01-01","supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25"]},"message":"Unsupported protocol version"},"id":4,"jsonrpc":"2.0"})"},
        {"version in _meta not text", request("5", "ping", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":5}})"),
         ok("5", "{}")},
        {"server/discover", request("6", "server/discover"),
         R"({"error":{"code":-32022,"data":{"requested":"2026-07-28","supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25"]},"message":"Unsupported protocol version"},"id":6,"jsonrpc":"2.0"})"},
        {"unknown tool",
         request("7", "tools/call", R"({"name":"LIST_MOUNTS","arguments":{}})"),
         ok("7", R"({"content":[{"text":"{\"error\":{\"cleanupUnknown\":false,\"code\":\"unknownTool\",\"message\":\"Unknown MCP tool\",\"outcomeUnknown\":false}}","type":"text"}],"isError":true,"structuredContent":{"error":{"cleanupUnknown":false,"code":"unknownTool","message":"Unknown MCP tool","outcomeUnknown":false}}})")},
        {"unknown tool with arguments that are no object",
         request("70", "tools/call", R"({"name":"drop_everything","arguments":[1]})"),
         ok("70", R"({"content":[{"text":"{\"error\":{\"cleanupUnknown\":false,\"code\":\"unknownTool\",\"message\":\"Unknown MCP tool\",\"outcomeUnknown\":false}}","type":"text"}],"isError":true,"structuredContent":{"error":{"cleanupUnknown":false,"code":"unknownTool","message":"Unknown MCP tool","outcomeUnknown":false}}})")},
        {"null arguments", request("8", "tools/call", R"({"name":"list_connections","arguments":null})"),
         ok("8", R"({"content":[{"text":"{\"error\":{\"cleanupUnknown\":false,\"code\":\"invalidArguments\",\"message\":\"Tool arguments must be an object\",\"outcomeUnknown\":false}}","type":"text"}],"isError":true,"structuredContent":{"error":{"cleanupUnknown":false,"code":"invalidArguments","message":"Tool arguments must be an object","outcomeUnknown":false}}})")},
        {"extra argument key", request("9", "tools/call", R"({"name":"list_mounts","arguments":{"zizirUr":"X"}})"),
         ok("9", R"({"content":[{"text":"{\"error\":{\"cleanupUnknown\":false,\"code\":\"invalidArguments\",\"message\":\"Tool arguments contain an unrecognized field\",\"outcomeUnknown\":false}}","type":"text"}],"isError":true,"structuredContent":{"error":{"cleanupUnknown":false,"code":"invalidArguments","message":"Tool arguments contain an unrecognized field","outcomeUnknown":false}}})")},
        {"no arguments", request("10", "tools/call", R"({"name":"list_connections"})"),
         ok("10", R"({"content":[{"text":"{\"connections\":[]}","type":"text"}],"isError":false,"structuredContent":{"connections":[]}})")},
        {"a notification gets nothing, the ping after it does",
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" + std::string("\n") +
             request("11", "ping"),
         ok("11", "{}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case holds two lines but expects one answer. If the notification were answered,
        // that answer would be read first and the comparison would fail.
        client->write(c.frame + "\n");
        EXPECT_EQ(client->line(), c.answer);
    }
    // The tool list: fourteen tools in their order, every schema an object.
    client->write(request("\"list\"", "tools/list") + "\n");
    auto listed = client->line();
    ASSERT_TRUE(listed);
    // A copy is kept, because the parsed document is a temporary that is gone after this
    // statement.
    const auto tools = bj::parse(*listed).at("result").at("tools").as_array();
    const char* names[] = {"list_mounts",  "run_command",  "connect",        "list_connections", "disconnect",
                           "execute",      "transaction_status", "commit",   "rollback",         "list_schemas",
                           "list_tables",  "describe_table", "read_table",   "cancel"};
    // This has to be fatal: the loop indexes `names` by the size of `tools`.
    ASSERT_EQ(tools.size(), std::size(names));
    for (std::size_t i = 0; i < tools.size(); ++i) {
        EXPECT_EQ(tools[i].at("name"), names[i]);
        EXPECT_EQ(tools[i].at("inputSchema").at("additionalProperties"), false);
        const auto& a = tools[i].at("annotations");
        // The two hints must be exact opposites: a tool that is not read-only is announced as
        // destructive.
        EXPECT_EQ(a.at("destructiveHint").as_bool(), !a.at("readOnlyHint").as_bool());
    }
    // The ID "list" was used before, but its request has been answered, so it is free again. The
    // second list must match the first byte for byte.
    client->write(request("\"list\"", "tools/list") + "\n");
    EXPECT_EQ(client->line(), listed);
}

// The client is built by hand, since ready_client() would already have initialized the session.
TEST_F(Session, BeforeInitializeOnlyPingIsServed) {
    Client client(endpoint_);
    client.write(handshake());
    EXPECT_EQ(client.line(), reply());
    // Both tools/list requests in this test carry the ID 2, so this one text serves for both
    // refusals.
    const std::string first = R"({"error":{"code":-32002,"message":"Initialize this MCP session first"},"id":2,"jsonrpc":"2.0"})";
    // Of these three frames only the ping and tools/list are answered. The notification, sent
    // before any `initialize`, does not open the session, so the list right after it is still
    // refused.
    client.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                 R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
    EXPECT_EQ(client.line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(client.line(), first);
    // A protocol version that is not text does not fail the request. The server answers with
    // 2025-11-25, the last in its list of supported versions.
    client.write(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":7}})" "\n");
    auto init = client.line();
    ASSERT_TRUE(init);
    EXPECT_EQ(*init,
              R"({"id":3,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Use list_mounts, then connect only when mcp.version=1 and mcp.allowed=true. Disabled or unadvertised MCP SQL access has no editor fallback. Use connection UUIDs; connections are independent and belong to this client. SQL is not retried. Disconnect when finished. run_command takes a zizirUr and one CL command, requires commands.allowed=true, and does not use an SQL UUID. CL commands run as the Mount user in isolated jobs; never retry an uncertain command automatically.","protocolVersion":"2025-11-25","serverInfo":{"name":"quovanta-mount-sql","version":"0.1.2"}}})");
    // Initializing, not yet Ready.
    client.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
    // The `initialize` alone is not enough: until the client sends notifications/initialized,
    // tools/list gets the same refusal as before.
    EXPECT_EQ(client.line(), first);
}

TEST_F(Session, AFrameOverTheLimitEndsTheSession) {
    auto client = ready_client();
    // One byte more than 8 MiB of a line without its LF: the broker stops
    // reading at the limit and ends the session without waiting for the
    // line's end.
    std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")";
    // The opening text is 50 bytes long, so 8,388,559 are added to reach 8,388,609, one over 8 x
    // 1,024 x 1,024.
    big.append(8'388'609 - big.size(), 'x');
    client->write(big);
    // The session ends without an error message. Only the session is lost: TearDown still expects
    // the broker itself to leave with exit code 0.
    EXPECT_EQ(client->line(), std::nullopt);
}

// Both sessions are open on one broker at the same time and share no request IDs. One "stop" must
// then end both, although neither client has sent anything more or closed its side.
TEST_F(Session, AStopEndsAnIdleSessionAndTwoSessionsAreIndependent) {
    auto a = ready_client();
    auto b = ready_client();
    a->write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
    EXPECT_EQ(a->line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    // The same id is free in the other session.
    b->write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
    EXPECT_EQ(b->line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    broker_->send(R"({"event":"stop"})");
    EXPECT_EQ(a->line(), std::nullopt);
    EXPECT_EQ(b->line(), std::nullopt);
    // No SQL connection was opened, so no receipts come before "drained".
    auto drained = broker_->line();
    ASSERT_TRUE(drained);
    EXPECT_EQ(bj::parse(*drained).at("event"), "drained");
}

}  // namespace
