/*
 * Feeds JSON-RPC lines from memory through the server's stdio loop and compares the replies and
 * log lines with exact texts. The server offers a single tool, echo, whose text argument selects
 * its behaviour: return the text, fail, return too much, or wait for a cancellation. Each call of
 * exchange() builds a new server and runs it until the input ends, so nothing carries over between
 * cases. Input goes on being read while a tool runs, and the cancellation test depends on this.
 */
#include "product-mcp/src/server/server.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>

namespace dispatch_test {
namespace {

using namespace mcp;

struct EchoArgs {
    std::string text;
};

// Passed to the server as a function, not as a finished list. The name, the descriptor, the
// argument decoder and the action are given to make_tool in that order.
tools::ToolList echo_tools() {
    tools::ToolList list;
    list.push_back(tools::make_tool<EchoArgs>(
        "echo",
        [] {
            // The values are positional. The tools/list case shows their effect: read-only true,
            // destructive false, idempotent true, open-world false. The two empty optionals do not
            // appear in that reply at all.
            return tools::ToolDescriptor{"echo", std::nullopt, "Echoes.", json::object({{"type", "object"}}),
                                         tools::ToolAnnotations{std::nullopt, true, false, true, false}};
        },
        [](const json::Value& v, EchoArgs& a) {
            // The reader writes straight into the caller's EchoArgs by reference, so the table
            // must not outlive this call.
            const std::array<json::Field, 1> fields{{
                {"text", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.text); }},
            }};
            // The record name given here appears in the error texts: a call without arguments is
            // decoded as null and reports "expected struct EchoArgs".
            return json::decode_record(v, {.name = "EchoArgs", .min_array = 1}, fields);
        },
        [](EchoArgs a) {
            // A failing tool still yields a JSON-RPC result, with isError true. JSON-RPC error
            // objects are for requests that never reach the tool, such as an unknown name or bad
            // arguments.
            if (a.text == "fail") return tools::tool_error_result("it failed");
            // A result larger than a reply holds.
            if (a.text == "huge") return tools::tool_text_result(std::string(tools::kMaxReplyBytes, 'x'));
            // Waits until the client cancels the call, as a tool waiting on a
            // silent peer does.
            if (a.text == "wait") {
                std::mutex m;
                std::condition_variable cv;
                bool ended = false;
                // The registration is declared after the mutex, the condition variable and the
                // flag, so it is destroyed before the things its callback refers to.
                auto registration = tools::current_cancellation()->on_cancel([&] {
                    // The flag changes under the mutex, so the change cannot slip in between the
                    // waiter's check of the flag and its going to sleep.
                    std::lock_guard lock(m);
                    ended = true;
                    cv.notify_all();
                });
                // Taken only after registering: were it held earlier, a callback run from within
                // on_cancel itself would block on the mutex.
                std::unique_lock lock(m);
                // The predicate covers a cancellation that came before the wait began, as well as
                // spurious wake-ups.
                cv.wait(lock, [&] { return ended; });
                return tools::tool_error_result("the request was cancelled by the client");
            }
            return tools::tool_text_result(a.text);
        }));
    return list;
}

struct Exchange {
    std::string out;
    std::vector<std::string> log;
};

// Returns once the loop has finished, so the output and the log are complete when a test looks at
// them.
Exchange exchange(const std::string& input) {
    mcp_test::StringSource in(input);
    mcp_test::StringSink out;
    Exchange e;
    // The log function holds a reference to the local Exchange, which is declared first and so
    // outlives the server.
    server::Server s{{"test-mcp", "9.9.9"}, echo_tools, [&](std::string_view l) { e.log.emplace_back(l); }};
    // The transport gets the server's own log function, so the lines of both land in one list in
    // the order they were written.
    transport::StdioTransport t(in, out, s.log);
    EXPECT_TRUE(server::run_stdio_loop(t, s).has_value());
    e.out = out.out;
    return e;
}

TEST(Dispatch, RequestsAndTheirReplies) {
    // A request may also be an array of id and method, so [7,"ping"] is answered. That is why the
    // batch of two pings fails on its id: its first object is taken for the id.
    struct Case {
        // A string rather than a character pointer, because one case consists of four zero bytes
        // and needs its explicit length.
        std::string request;
        std::string reply;  // empty: no reply at all
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {R"({"id":"a-1","method":"ping"})", R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
        {R"({"id":-5,"method":"ping"})", R"({"jsonrpc":"2.0","id":-5,"result":{}})"},
        {R"([7,"ping"])", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"test-mcp","version":"9.9.9"}}})"},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-11-25","serverInfo":{"name":"test-mcp","version":"9.9.9"}}})"},
        {R"({"id":1,"method":"initialize"})",
         R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-11-25","serverInfo":{"name":"test-mcp","version":"9.9.9"}}})"},
        // Notifications are never answered, whatever their method.
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})", ""},
        {R"({"id":null,"method":"ping"})", ""},
        {R"({"id":4,"method":"notifications/initialized"})", ""},
        // JSON that is no request: -32600.
        {R"({"id":2})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: missing field `method`"}})"},
        {R"({"id":1.5,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: data did not match any variant of untagged enum RequestId"}})"},
        {R"({"id":true,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: data did not match any variant of untagged enum RequestId"}})"},
        {R"([{"id":1,"method":"ping"},{"id":2,"method":"ping"}])",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: data did not match any variant of untagged enum RequestId"}})"},
        {R"({"id":3,"method":7})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: invalid type: integer `7`, expected a string"}})"},
        // Text that is not JSON: -32700, and the server goes on.
        {R"({"id":1,"method":)",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON payload: EOF while parsing a value at line 1 column 17"}})"},
        {R"({"id":9,"method":"Ping"})",
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found: Ping"}})"},
        {R"({"id":1,"method":"tools/list"})",
         R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},"description":"Echoes.","inputSchema":{"type":"object"},"name":"echo"}]}})"},
        {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"hi","type":"text"}],"isError":false}})"},
        {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"fail"}}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"it failed","type":"text"}],"isError":true}})"},
        // A result that would not fit a reply: an error result that says so.
        {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"huge"}}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"the answer of echo would take 8388696 bytes, more than the 8388607 bytes a reply may hold; ask for a smaller part","type":"text"}],"isError":true}})"},
        // Lines that are no JSON text and no header: -32700, and the server goes on.
        {std::string("\0\0\0\0", 4),
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON payload: the line is neither JSON nor a message header"}})"},
        {"{\"id\":1,\"method\":\"\xff\"}",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON payload: stream did not contain valid UTF-8"}})"},
        {R"({"id":1,"method":"tools/call"})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid tool call params: invalid type: null, expected struct ToolCallParams"}})"},
        {R"({"id":1,"method":"tools/call","params":{"name":"Echo","arguments":{}}})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool: Echo"}})"},
        {R"({"id":1,"method":"tools/call","params":{"name":"echo"}})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid arguments for 'echo': invalid type: null, expected struct EchoArgs"}})"},
        {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","text":"b"}}})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid arguments for 'echo': duplicate field `text`"}})"},
        // The envelope keeps the last of a repeated member.
        {R"({"id":1,"id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
    };
    for (const auto& c : cases) {
        // The newline ends the message and is not part of the parsed text: the cut-off case is 17
        // characters long and its error names column 17.
        auto e = exchange(c.request + "\n");
        // With no reply expected, the output must be entirely empty, without even a newline.
        EXPECT_EQ(e.out, c.reply.empty() ? "" : c.reply + "\n") << c.request;
    }
}

// One short line per message, whatever its size, and never its body.
TEST(Dispatch, LogLinesOfOneRequest) {
    // Long enough to exceed every cut in the log, and used as argument, id and method name in
    // turn.
    const std::string secret(4000, 's');
    auto e = exchange(
        "{\"method\":\"ping\",\"id\":1,\"jsonrpc\":\"2.0\"}\n{\"method\":\"notifications/initialized\"}\n"
        "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"" +
        secret + "\"}}}\n{\"id\":\"" + secret + "\",\"method\":\"x" + secret + "\"}\n\x01\n");
    const std::string cut(64, 's');
    // Byte counts leave out the final newline: the ping reply is 36 bytes, and the echo reply is
    // 4000 bytes of text plus 89 around it. Method and id are cut to 64 characters, counting the
    // "x" and the opening quote, which leaves 63 of the repeated letter. The error message is cut
    // to 160, of which "method not found: x" takes 19, leaving 141.
    const std::vector<std::string> expected = {
        "mcp server: ping id 1: answered, 36 bytes",
        "mcp server: notifications/initialized: notification",
        "mcp server: tools/call echo id 2: answered, 4089 bytes",
        "mcp server: x" + std::string(63, 's') + "... id \"" + std::string(63, 's') +
            "...: error -32601 (method not found: x" + std::string(160 - 19, 's') + "...)",
        "mcp server: message id null: error -32700 (invalid JSON payload: the line is neither JSON nor a message "
        "header)",
        "mcp transport: stdin closed",
        "mcp server: stdio loop finished",
    };
    // Compares the whole list, so an extra, missing or reordered line fails too.
    EXPECT_EQ(e.log, expected);
}

// A cancelled request gets no reply: the running one ends its wait and its
// reply is dropped, a queued one is not run. Request 1 waits for its own
// cancellation, read after 2's, so 2 is still queued when its cancellation
// comes.
TEST(Dispatch, CancelledRequestsGetNoReply) {
    auto call = [](int id) {
        return "{\"id\":" + std::to_string(id) +
               ",\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"wait\"}}}\n";
    };
    auto cancel = [](int id) {
        return "{\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":" + std::to_string(id) + "}}\n";
    };
    // Request 1 holds up the queue while the rest is read. Cancelling 7 matches no request and
    // must change nothing, and ping 3 is answered only once 1 and 2 are out of the way. If either
    // cancellation were lost, its call would wait for ever and the test would hang instead of
    // failing.
    auto e = exchange(call(1) + call(2) + cancel(2) + cancel(1) + cancel(7) + "{\"id\":3,\"method\":\"ping\"}\n");
    EXPECT_EQ(e.out, "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n");
    // 1 is running or, on a slow start, still queued when its cancellation comes.
    auto logged = [&](const std::string& line) { return std::find(e.log.begin(), e.log.end(), line) != e.log.end(); };
    EXPECT_TRUE(logged("mcp server: dropping the reply to cancelled request 1") ||
                logged("mcp server: skipping cancelled request 1"));
    // Request 2 has just one permitted outcome: being skipped shows that its tool was never
    // started, not merely that its reply was thrown away.
    EXPECT_TRUE(logged("mcp server: skipping cancelled request 2"));
}

}  // namespace
}  // namespace dispatch_test
