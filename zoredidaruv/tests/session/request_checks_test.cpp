// The small checks and encodings of native requests: a breakpoint's
// condition, the location payload, the extension keys of a Source and the
// entries of a command receipt's messages.

#include "zoredidaruv/src/debugger/command_receipt.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/source_keys.hpp"
#include "zoredidaruv/src/debugger/dap/native/location_payload.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoint_condition.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdio>

namespace request_checks_test {
namespace {

namespace json = boost::json;
namespace dbg = zoredidaruv::debugger;

TEST(BreakpointCondition, ReadAndTrimmed) {
    struct Case {
        json::value condition;  // null: absent
        // One field serves both outcomes: it is compared with the parsed text on success and with
        // the error's display text on failure, so a case that ends the wrong way fails on the
        // mismatch. A null pointer marks the 4096-character condition, where only the size is
        // checked.
        const char* result;     // or the error
        bool absent = false;
    };
    // The cases pin two boundaries. 4096 characters pass and 4097 do not; spaces at the ends are
    // trimmed, but a trailing CR or LF is refused instead of being trimmed away. A tab inside the
    // text is kept, and a blank condition gives the same empty string as an absent one.
    const Case cases[] = {
        {nullptr, "", true},
        {"  x > 1 ", "x > 1"},
        {"   ", ""},
        {"a\tb", "a\tb"},
        {json::string(std::string(4096, 'c')), nullptr},
        {json::string(std::string(4097, 'c')), "invalid or oversized breakpoint condition"},
        {"x > 1\r", "invalid or oversized breakpoint condition"},
        {"x\n", "invalid or oversized breakpoint condition"},
        {json::string(std::string_view("a\0b", 3)), "invalid or oversized breakpoint condition"},
        {7, "breakpoint condition must be a string"},
    };
    for (const auto& c : cases) {
        json::object breakpoint{{"line", 3}};
        if (!c.absent) breakpoint["condition"] = c.condition;
        if (c.absent) { ASSERT_FALSE(breakpoint.contains("condition")); }
        auto parsed = dbg::dap::native::runtime::breakpoints::parse_breakpoint_condition(breakpoint);
        if (!c.result) {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->size(), 4096u);
        } else if (parsed) {
            EXPECT_EQ(*parsed, c.result);
        } else {
            EXPECT_EQ(parsed.error().display(), c.result);
            EXPECT_EQ(parsed.error().category(), zezuz::ErrorCategory::InvalidInput);
        }
    }
    // null is not a string either.
    EXPECT_FALSE(dbg::dap::native::runtime::breakpoints::parse_breakpoint_condition(json::object{{"condition", nullptr}}));
}

std::string hex(const base::SecureBuffer& bytes) {
    std::string out;
    // Two hex digits and the terminating NUL that snprintf writes.
    char digits[3];
    for (auto b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(b));
        out += digits;
    }
    return out;
}

TEST(LocationPayload, Layout) {
    auto payload = dbg::dap::native::encode_location_payload({"", 15, 2}, "AB");
    ASSERT_TRUE(payload);
    // Strings go out as a big-endian byte count followed by UTF-16BE: "AB" is 00000004, then 0041
    // 0042. The 15 follows as 0000000F.
    EXPECT_EQ(hex(*payload), "00000002" "00000001" "00000004" "00410042" "0000000F" "00000000" "FFFFFFFF" "00000000"
                             "00000000");
    auto conditioned = dbg::dap::native::encode_location_payload({"é", 1, 1}, "V");
    ASSERT_TRUE(conditioned);
    // Skips 52 hex digits, or 26 bytes: "V" takes two bytes fewer than "AB", so the condition's
    // length starts at byte 26 instead of 28. "é" counts as two bytes, 00E9, not as one character.
    EXPECT_EQ(hex(*conditioned).substr(52), "0000000200E900000000");
    auto oversized = dbg::dap::native::encode_location_payload({std::string(4097, 'x'), 1, 1}, "V");
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().display(), "oversized debugger request string");
}

TEST(SourceKeys, OnlyTheFourExtensionKeys) {
    // Two of the four keys are enough, since the check looks for foreign keys, not missing ones.
    EXPECT_FALSE(dbg::dap::arguments::has_unknown_source_key(json::parse(R"({"sourceBinding":{},"presentation":1})").as_object()));
    EXPECT_FALSE(dbg::dap::arguments::has_unknown_source_key(
        json::parse(R"({"contractVersion":1,"sourceBinding":{},"language":"rpgle","presentation":1})").as_object()));
    // Even path, a standard DAP Source field, counts as unknown here.
    EXPECT_TRUE(dbg::dap::arguments::has_unknown_source_key(json::parse(R"({"path":"/x"})").as_object()));
}

TEST(ReceiptEntries, IdentifiersAndTheCount) {
    // Around one valid identifier stand a lowercase one, one of six characters and one of eight.
    // Each of these keeps its entry and its place, with INVALID as the id.
    std::vector<dbg::command_receipt::HostMessage> messages = {
        {"CPF9898", "t", 40, 2}, {"cpf9898", "t", 10, 1}, {"CPF989", "t", 0, 4},
        {"CPF98980", "t", 1, 1}, {"SQL0438", "t", 30, 2}};
    json::array two;
    // The limit of 2 keeps the first two messages in order, and the message text "t" is not
    // written out.
    dbg::command_receipt::receipt_message_entries(messages, 2, two);
    EXPECT_EQ(base::json::write(two).value(),
              R"([{"id":"CPF9898","severity":40,"type":2},{"id":"INVALID","severity":10,"type":1}])");
    json::array all;
    // A limit above the five messages adds no padding.
    dbg::command_receipt::receipt_message_entries(messages, 10, all);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[2].at("id"), "INVALID");
    EXPECT_EQ(all[3].at("id"), "INVALID");
    EXPECT_EQ(all[4].at("id"), "SQL0438");
}

}  // namespace
}  // namespace request_checks_test
