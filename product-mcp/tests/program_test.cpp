// quovanta_mcp as its own process: start-up and end lines, framing failures,
// and that standard output carries nothing but replies.
#include "base/testing/build_path.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace {

const std::string kProgram = base::testing::build_path(QUOVANTA_MCP_BINARY);

// Splits at newlines without an empty entry after a final one: "a\nb\n" and "a\nb" both give two
// lines. Empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        // With no newline left, npos - pos is larger than what remains, and substr then takes the
        // rest.
        out.push_back(text.substr(pos, nl - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

TEST(QuovantaProgram, EndsCleanlyAtEndOfInput) {
    auto r = mcp_test::run_program(kProgram, "", {}, {"PELLAN_DEBUG_WAIT_MS="});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    auto l = lines(r.err);
    // The exact count also rules out any extra line about the debug wait setting.
    ASSERT_EQ(l.size(), 4u) << r.err;
    EXPECT_TRUE(l[0].starts_with("mcp server: process started (pid "));
    EXPECT_EQ(l[1], "mcp server: starting stdio loop");
    EXPECT_EQ(l[2], "mcp transport: stdin closed");
    EXPECT_EQ(l[3], "mcp server: stdio loop finished");
}

TEST(QuovantaProgram, DebugWaitSetting) {
    // The value is parsed strictly as an unsigned number: a leading plus is allowed, a leading
    // space or a minus is not. A bad value is reported and skipped, and the server still runs to a
    // normal end with status 0.
    struct Case {
        const char* value;
        const char* line;
    } cases[] = {
        {"PELLAN_DEBUG_WAIT_MS=+0", "mcp server: waiting 0 ms before starting stdio loop for debugger attach"},
        {"PELLAN_DEBUG_WAIT_MS= 250", "mcp server: ignoring invalid PELLAN_DEBUG_WAIT_MS=' 250': invalid digit found in string"},
        {"PELLAN_DEBUG_WAIT_MS=-1", "mcp server: ignoring invalid PELLAN_DEBUG_WAIT_MS='-1': invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto r = mcp_test::run_program(kProgram, "", {}, {c.value});
        EXPECT_EQ(r.status, 0);
        auto l = lines(r.err);
        ASSERT_GE(l.size(), 2u);
        // The message about the setting comes straight after the "process started" line, before
        // the loop starts.
        EXPECT_EQ(l[1], c.line);
    }
}

TEST(QuovantaProgram, BrokenFramingEndsTheServerWithoutOutput) {
    // The first header announces more than the limit and is refused for that number, though only
    // two bytes follow. The second length is allowed, but input ends after 2 of its 50 bytes.
    struct Case {
        std::string input;
        std::string error;
    } cases[] = {
        {"Content-Length: 99999999999\r\n\r\n{}",
         "Error: invalid data: Content-Length 99999999999 exceeds the limit of 8388608 bytes"},
        {"Content-Length: 50\r\n\r\n{}", "Error: unexpected end of file: failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        auto r = mcp_test::run_program(kProgram, c.input);
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_EQ(r.out, "");
        auto l = lines(r.err);
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(l.back(), c.error);
    }
}

TEST(QuovantaProgram, MixedFramingsAnsweredInKind) {
    mcp_test::WorkDir dir;
    dir.write("notes.txt", "one\ntwo\n");
    const std::string body = R"({"id":2,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"notes.txt","start_line":2}}})";
    // One stream mixes both framings. The body is followed directly by the next message with no
    // newline, since its length alone marks the end; a wrong count would shift everything after
    // it. The broken line "{oops}" must not stop the messages behind it.
    auto r = mcp_test::run_program(
        kProgram, "{\"id\":1,\"method\":\"ping\"}\n{oops}\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                      "{\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":99}}\n",
        dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string reply2 =
        R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"Workspace file: notes.txt\n\n     2 two","type":"text"}],"isError":false}})";
    // Each reply uses the framing of its request, in request order. The unreadable line is
    // answered with a null id because none could be taken from it, and the closing notification,
    // having no id, gets no answer.
    EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
                     "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"invalid JSON payload: "
                     "expected value at line 1 column 2\"}}\n"
                     "Content-Length: " +
                         std::to_string(reply2.size()) + "\r\n\r\n" + reply2);
}

}  // namespace
