/*
 * Pins down the JSON greeting a debug pipe announces and the verdict check_greeting gives on a
 * body held against it. The tests share one fixed greeting, so names and texts can be compared
 * exactly, and each verdict is folded into one of four words for a table of sample bodies. Tokens
 * are tested apart, as their values differ from run to run.
 */
#include "mount/src/debug_pipe/greeting.hpp"

#include "base/json/reader.hpp"

#include <gtest/gtest.h>

#include <set>

namespace dp = voduzo::debug_pipe;

namespace {

// The number comes out as eight upper-case hex digits padded with zeros: 0x1A2B gives 00001A2B.
dp::DebugGreeting announced() { return dp::announce(0x1A2B, std::string(32, 'C'), 4242); }

// True becomes native and false transport. An error whose text lacks kInvalidGreeting counts as
// mismatch, whatever it says.
std::string outcome(std::string_view body) {
    auto checked = dp::check_greeting(body, announced());
    if (checked) return *checked ? "native" : "transport";
    return checked.error()->display().find(std::string(dp::kInvalidGreeting)) != std::string::npos ? "invalid"
                                                                                                    : "mismatch";
}

}  // namespace

TEST(DebugGreeting, AnnouncementNamesBothPipesWithOneToken) {
    const auto greeting = announced();
    EXPECT_EQ(greeting.zizir_ur, "00001A2B");
    EXPECT_EQ(greeting.pipe, "\\\\.\\pipe\\VODUZO.Debug.00001A2B." + std::string(32, 'C'));
    EXPECT_EQ(dp::status_pipe_name(greeting), "\\\\.\\pipe\\VODUZO.DebugStatus.00001A2B." + std::string(32, 'C'));
    // Written in declared order; the values survive a strict reader.
    const std::string text = greeting.serialize();
    // Eight backslashes in this literal are four in the JSON text and two in the pipe name. The
    // exact text also fixes the order of the keys, which comparing the objects below does not.
    EXPECT_EQ(text,
              "{\"version\":1,\"zizirUr\":\"00001A2B\",\"instanceId\":\"" + std::string(32, 'C') +
                  "\",\"pipe\":\"\\\\\\\\.\\\\pipe\\\\VODUZO.Debug.00001A2B." + std::string(32, 'C') +
                  "\",\"processId\":4242,\"apiVersion\":1,\"nativeExecution\":true,\"maxMessageBytes\":4194304}");
    auto read = base::json::read(text, {.max_bytes = 4096, .max_depth = 4});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->get_object(), greeting.to_json());
}

TEST(DebugGreeting, ShapesAndChecks) {
    const std::string id(32, 'C');
    const std::string legacy = R"({"version":1,"zizirUr":"00001A2B","instanceId":")" + id + "\"}";
    // version and status go in without quotes, so a case can send 1.0 or -1 as a bare JSON number.
    auto retained = [&id](std::string version, std::string mode, std::string status) {
        return R"({"zizirUr":"00001A2B","mode":")" + mode + R"(","instanceId":")" + id + R"(","version":)" + version +
               R"(,"retainedStatusVersion":)" + status + "}";
    };
    struct Case {
        std::string body;
        std::string expected;
    };
    // A well-formed greeting with another value is a mismatch; a wrong key set, type or number
    // form is invalid. Version 1 goes with the shape without a mode and 2 with the one that has
    // it, so retained with version 1 is a mismatch. 4294967296 is one above the largest unsigned
    // 32-bit number.
    const std::vector<Case> cases = {
        {legacy, "transport"},
        {legacy + "\n", "transport"},
        {" \t" + legacy + "\r\n ", "transport"},
        {R"({"version":2,"zizirUr":"00001A2B","instanceId":")" + id + "\"}", "mismatch"},
        {R"({"version":1,"zizirUr":"00001a2b","instanceId":")" + id + "\"}", "mismatch"},
        {R"({"version":1,"zizirUr":"00001A2B","instanceId":")" + std::string(32, 'c') + "\"}", "mismatch"},
        {R"({"version":1,"zizirUr":" 00001A2B","instanceId":")" + id + "\"}", "mismatch"},
        {retained("2", "native", "1"), "native"},
        {retained("2", "transportOnly", "1"), "transport"},
        {retained("2", "native", "2"), "mismatch"},
        {retained("1", "native", "1"), "mismatch"},
        {retained("2", "Native", "1"), "invalid"},
        {retained("2", "native", "1.0"), "invalid"},
        {retained("2", "native", "4294967296"), "invalid"},
        {retained("-1", "native", "1"), "invalid"},
        // The legacy shape with one more key is not read as legacy.
        {R"({"version":1,"zizirUr":"00001A2B","instanceId":")" + id + R"(","mode":"native"})", "invalid"},
        {R"({"version":1,"zizirUr":"00001A2B"})", "invalid"},
        {R"({"version":1,"zizirUr":"00001A2B","instanceId":")" + id + R"(","version":1})", "invalid"},
        {R"({"version":"1","zizirUr":"00001A2B","instanceId":")" + id + "\"}", "invalid"},
        {legacy + legacy, "invalid"},
        {legacy + " x", "invalid"},
        {R"([1,"00001A2B",")" + id + "\"]", "transport"},
        {R"([2,"00001A2B",")" + id + R"(","native",1])", "native"},
        {R"([1,"00001A2B"])", "invalid"},
        {"[]", "invalid"},
        {"null", "invalid"},
        {"", "invalid"},
        {"\xff", "invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body;
}

TEST(DebugGreeting, TokensAreFreshUpperCaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto token = dp::new_token();
        ASSERT_TRUE(token);
        ASSERT_EQ(token->size(), 32u);
        for (char c : *token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *token;
        // insert reports false for a token already in the set, so a repeat among the eight fails
        // here.
        EXPECT_TRUE(seen.insert(*token).second);
    }
}
