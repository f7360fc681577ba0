/*
 * Feeds byte strings to the stdio transport and checks what it reads, how it ends and how it
 * replies. read_all() drives a transport over an in-memory source until end of input or a fatal
 * error, and records messages, unreadable payloads and log lines as plain strings. The tables
 * compare those records for header-framed and line-framed input, whole and broken. The last test
 * alternates reads and writes on one transport, because the framing of a reply depends on the
 * request read before it.
 */
#include "product-mcp/src/transport/stdio.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace {

using mcp::transport::FramingMode;
using mcp_test::StringSink;
using mcp_test::StringSource;

struct Read {
    std::vector<std::string> messages;  // compact JSON, or "PARSE <error>"
    std::string end;                    // "eof" or "error: <text>"
    std::vector<std::string> log;
};

// read_message() has three outcomes: an error ends the loop, an empty optional means end of input,
// and a message continues it. An unreadable payload is a message too, recorded as "PARSE ...", so
// the cases can show where reading picks up again.
Read read_all(const std::string& input, std::size_t max = mcp::transport::kMaxMessageBytes) {
    StringSource in(input);
    StringSink out;
    Read r;
    mcp::transport::StdioTransport t(in, out, [&](std::string_view l) { r.log.emplace_back(l); }, max);
    for (;;) {
        auto m = t.read_message();
        if (!m) {
            r.end = "error: " + m.error().display();
            return r;
        }
        if (!*m) {
            r.end = "eof";
            return r;
        }
        if ((*m)->parsed())
            r.messages.push_back(mcp::json::write_compact(std::get<mcp::json::Value>((*m)->content)));
        else
            r.messages.push_back("PARSE " + std::get<std::string>((*m)->content));
    }
}

const std::string kNeither = "PARSE invalid JSON payload: the line is neither JSON nor a message header";

TEST(StdioFraming, ReadsBothFramingsAndRefusesBrokenOnes) {
    // {"a":1} is 7 bytes, hence the many lengths of 7; when the header is repeated, the last one
    // counts. A length too large for the integer type is an unreadable message, but 99999999999
    // fits the type, exceeds the limit and ends reading with an error. Input that stops inside a
    // body is an error as well, while input that stops inside the headers is a plain "eof".
    struct Case {
        // Input with NUL bytes needs the explicit length: 4 NULs, a newline, 7 bytes of JSON and a
        // newline make 13. A bare literal would end at the first NUL.
        std::string input;
        std::vector<std::string> messages;
        std::string end;
    } cases[] = {
        {"\n  \n\t\n{\"a\":1}\n", {"{\"a\":1}"}, "eof"},
        {"Content-Length: 7\r\n\r\n{\"a\":1}", {"{\"a\":1}"}, "eof"},
        {"content-length:7\nCONTENT-LENGTH: +7  \nX-Other: 1\n\n{\"a\":2}{\"b\":3}\n",
         {"{\"a\":2}", "{\"b\":3}"},
         "eof"},
        {"Content-Length: 99\r\nContent-Length: 7\r\n\r\n{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}, "eof"},
        // A line that is neither JSON nor a header is answered as unreadable,
        // and the next line starts a message again.
        {"Content-Length : 7\r\n\r\n{\"a\":1}", {kNeither, "{\"a\":1}"}, "eof"},
        {"hello\n\n", {kNeither}, "eof"},
        {std::string("\0\0\0\0\n{\"a\":1}\n", 13), {kNeither, "{\"a\":1}"}, "eof"},
        {"\xff\xfe\n{\"a\":1}\n", {kNeither, "{\"a\":1}"}, "eof"},
        {"Content-Length: 7\r\n{\"a\":1}\n{\"b\":2}\n",
         {"PARSE invalid JSON payload: the header block ended without its blank line", "{\"a\":1}", "{\"b\":2}"},
         "eof"},
        {"X-Other: 1\r\n\r\n{\"a\":1}\n",
         {"PARSE invalid JSON payload: missing Content-Length header in MCP message", "{\"a\":1}"},
         "eof"},
        {"Content-Length: 4 2\r\n\r\n{}\n",
         {"PARSE invalid JSON payload: invalid Content-Length header: invalid digit found in string", "{}"},
         "eof"},
        {"Content-Length: -1\r\n\r\n",
         {"PARSE invalid JSON payload: invalid Content-Length header: invalid digit found in string"},
         "eof"},
        {"Content-Length: 99999999999999999999\r\n\r\n",
         {"PARSE invalid JSON payload: invalid Content-Length header: number too large to fit in target type"},
         "eof"},
        {"Content-Length: 3\r\n\r\n\"\xff\"{}\n",
         {"PARSE invalid JSON payload: stream did not contain valid UTF-8", "{}"},
         "eof"},
        {"Content-Length: 99999999999\r\n\r\n",
         {},
         "error: invalid data: Content-Length 99999999999 exceeds the limit of 8388608 bytes"},
        {"Content-Length: 20\r\n\r\n{\"a\":1}", {}, "error: unexpected end of file: failed to fill whole buffer"},
        {"Content-Length: 7\r\n", {}, "eof"},
        {"{\"a\":\n1}\n",
         {"PARSE invalid JSON payload: EOF while parsing a value at line 1 column 5", kNeither},
         "eof"},
        {"{\"a\":1} x\n{\"b\":1}\n",
         {"PARSE invalid JSON payload: trailing characters at line 1 column 9", "{\"b\":1}"},
         "eof"},
        {"Content-Length: 0\r\n\r\n",
         {"PARSE invalid JSON payload: EOF while parsing a value at line 1 column 0"},
         "eof"},
        {"[1,\"ping\"]\n", {"[1,\"ping\"]"}, "eof"},
        {"{\"a\":\"\xff\"}\n{}\n", {"PARSE invalid JSON payload: stream did not contain valid UTF-8", "{}"}, "eof"},
        {"{\"a\":1}", {"{\"a\":1}"}, "eof"},
    };
    for (const auto& c : cases) {
        auto r = read_all(c.input);
        EXPECT_EQ(r.messages, c.messages) << c.input;
        EXPECT_EQ(r.end, c.end) << c.input;
    }
}

TEST(StdioFraming, LinesAndBodiesAreBoundedBeforeAllocation) {
    // A line without an end, longer than the bound: refused once the bound is
    // passed, not read to its end.
    std::string long_line = "{\"a\":\"" + std::string(300, 'x');
    // The line is 6 + 300 = 306 bytes with no newline, against a bound of 256.
    auto r = read_all(long_line, 256);
    EXPECT_EQ(r.end, "error: invalid data: MCP message line exceeds the limit of 256 bytes");
    auto body = read_all("Content-Length: 257\r\n\r\n" + std::string(257, ' '), 256);
    EXPECT_EQ(body.end, "error: invalid data: Content-Length 257 exceeds the limit of 256 bytes");
    // 254 blanks and "{}" make exactly 256 bytes: the bound itself is admitted, and leading blanks
    // are valid JSON whitespace.
    auto exact = read_all("Content-Length: 256\r\n\r\n" + std::string(254, ' ') + "{}", 256);
    EXPECT_EQ(exact.messages, std::vector<std::string>{"{}"});
}

TEST(StdioFraming, EachReplyFollowsTheFramingOfItsRequest) {
    // Three requests run together: header-framed, a line, then header-framed with bare LF. The
    // first body ends after its 2 bytes, with no newline before the next message.
    StringSource in("Content-Length: 2\r\n\r\n{}{\"x\":1}\nContent-Length: 2\n\n{}");
    StringSink out;
    std::vector<std::string> log;
    mcp::transport::StdioTransport t(in, out, [&](std::string_view l) { log.emplace_back(l); });
    EXPECT_EQ(t.mode(), FramingMode::Undetected);
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        // The read has to come before the write, as it sets the framing of the reply.
        ASSERT_TRUE(t.read_message().value().has_value());
        ASSERT_TRUE(t.write_message("{\"r\":" + std::to_string(i) + "}").has_value());
    }
    // {"r":0} is 7 bytes. Header-framed replies use CRLF even for the LF request and add no
    // newline after the body; the line reply ends with one.
    EXPECT_EQ(out.out, "Content-Length: 7\r\n\r\n{\"r\":0}{\"r\":1}\nContent-Length: 7\r\n\r\n{\"r\":2}");
    EXPECT_FALSE(t.read_message().value().has_value());
    // Closing is the sole event logged; the changes of framing leave no entry.
    const std::vector<std::string> expected_log = {"mcp transport: stdin closed"};
    EXPECT_EQ(log, expected_log);
}

}  // namespace
