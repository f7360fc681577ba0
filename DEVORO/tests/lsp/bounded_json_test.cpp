// The language server's bounded reader of a message body: the value count,
// the depth and the key bounds at their edges, numbers that do not fit, and
// the values it gives.

#include "DEVORO/src/lsp/bounded_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace devoro::lsp {
namespace {

std::string outcome(std::string_view body) {
    auto v = read_bounded_message(body);
    return v ? std::string("<ok>") : v.error();
}

std::string array_of(std::size_t elements) {
    std::string s = "[";
    for (std::size_t i = 0; i < elements; ++i) s += i ? ",0" : "0";
    return s + "]";
}

std::string nested(std::size_t arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

TEST(BoundedJson, BoundsAtTheirEdges) {
    const std::pair<std::string, std::string_view> cases[] = {
        {array_of(kMaxMessageValues - 1), "<ok>"},  // the array and its elements: 4,096 values
        {array_of(kMaxMessageValues), "JSON limit"},
        {nested(kMaxMessageDepth + 1), "<ok>"},  // the innermost array at depth 32
        {nested(kMaxMessageDepth + 2), "JSON limit"},
        {R"({"a":1,"a":2})", "duplicate or oversized key"},
        {"{\"" + std::string(kMaxKeyBytes, 'k') + "\":1}", "<ok>"},
        {"{\"" + std::string(kMaxKeyBytes + 1, 'k') + "\":1}", "duplicate or oversized key"},
        {"1e999", "invalid number"},
        {"-1e999", "invalid number"},
        {"1e308", "<ok>"},
        {"[1,]", "invalid JSON"},
        {"{} {}", "invalid JSON"},
        {"nul", "invalid JSON"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(outcome(body), expected) << body.substr(0, 80);
}

// A long body's budget is one value per 8 of its bytes: an array of short
// strings just within it is read, a denser array of the same length is not.
TEST(BoundedJson, TheValueBudgetGrowsWithTheBody) {
    std::string strings = "[";
    for (int i = 0; i < 20'000; ++i) strings += i ? ",\"abcdef\"" : "\"abcdef\"";
    strings += "]";
    ASSERT_GT(strings.size() / kMessageBytesPerValue, 20'000u);
    EXPECT_EQ(outcome(strings), "<ok>");
    const std::string dense = array_of(strings.size() / 2);
    EXPECT_EQ(outcome(dense), "JSON limit");
    EXPECT_EQ(message_value_budget(10), kMaxMessageValues);
    EXPECT_EQ(message_value_budget(1'048'576), 131'072u);
}

TEST(BoundedJson, GivesTheValue) {
    auto v = read_bounded_message(R"( {"id":18446744073709551615,"n":-5,"x":1.5,"s":"\u00e9","l":[true,false,null]} )");
    ASSERT_TRUE(v.has_value()) << v.error();
    const auto& o = v->as_object();
    EXPECT_EQ(o.at("id").as_uint64(), UINT64_MAX);
    EXPECT_EQ(o.at("n").as_int64(), -5);
    EXPECT_EQ(o.at("x").as_double(), 1.5);
    EXPECT_EQ(o.at("s").as_string(), "\xC3\xA9");
    EXPECT_EQ(o.at("l").as_array().size(), 3u);
    EXPECT_TRUE(o.at("l").as_array()[2].is_null());

    // The counter is shared by every value of one read.
    text::JsonCursor reader("[1,2]");
    std::size_t remaining = 3;
    ASSERT_TRUE(read_bounded_json(remaining, 0, reader).has_value());
    EXPECT_EQ(remaining, 0u);
}

}  // namespace
}  // namespace devoro::lsp
