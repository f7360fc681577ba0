// Full-value reads: chunks cut at character boundaries of UTF-8 texts and
// of big-endian UTF-16 texts (surrogate pairs counted as four UTF-8
// bytes), and the three forms of a value selection.
#include "zoredidaruv/src/debugger/dap/native/runtime/full_value.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace full_value_test {
namespace {

namespace fv = zoredidaruv::debugger::dap::native::runtime::full_value;
namespace rl = zoredidaruv::debugger::dap::native::runtime::locals;
namespace json = boost::json;

// "aé€😀" as big-endian UTF-16.
std::string utf16(std::initializer_list<std::uint16_t> units) {
    std::string bytes;
    for (const auto unit : units) {
        bytes += static_cast<char>(unit >> 8);
        bytes += static_cast<char>(unit & 0xFF);
    }
    return bytes;
}

TEST(FullValueChunks, CutAtCharacterBoundariesInBothRepresentations) {
    const rl::ValueText utf8{false, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"};  // 1 + 2 + 3 + 4 bytes
    const rl::ValueText wide{true, utf16({0x0061, 0x00E9, 0x20AC, 0xD83D, 0xDE00})};
    struct Case {
        std::uint64_t offset;
        std::uint64_t size;
        std::string text;  // empty with ok false: refused
        bool ok;
    };
    const Case cases[] = {
        {0, 4, "a\xC3\xA9", true},  // the euro sign does not fit
        {0, 6, "a\xC3\xA9\xE2\x82\xAC", true},
        {3, 4, "\xE2\x82\xAC", true},  // the emoji needs four more
        {6, 4, "\xF0\x9F\x98\x80", true},
        {10, 4, "", true},   // at the end: nothing, not refused
        {2, 4, "", false},   // inside the second character
        {11, 4, "", false},  // past the end
        {0, 65536, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
    };
    for (const auto* text : {&utf8, &wide}) {
        for (const auto& c : cases) {
            const auto chunk = fv::read_value_chunk(*text, c.offset, c.size);
            ASSERT_EQ(chunk.has_value(), c.ok) << text->utf16 << " at " << c.offset;
            if (!chunk) continue;
            EXPECT_EQ(chunk->text, c.text) << text->utf16 << " at " << c.offset << " size " << c.size;
            EXPECT_EQ(chunk->total, 10u);
        }
    }
    // Broken UTF-16: a lone surrogate, an odd length.
    EXPECT_FALSE(fv::read_value_chunk({true, utf16({0x0061, 0xD83D})}, 0, 16));
    EXPECT_FALSE(fv::read_value_chunk({true, utf16({0xDE00, 0x0061})}, 0, 16));
    EXPECT_FALSE(fv::read_value_chunk({true, std::string("\x00", 1)}, 0, 16));
    // The offset saturates instead of wrapping.
    EXPECT_EQ(fv::read_value_chunk(utf8, 6, UINT64_MAX)->text, "\xF0\x9F\x98\x80");
}

TEST(FullValueSelections, EachFormAndItsRefusal) {
    struct Case {
        const char* selection;
        int form;  // 0 reference, 1 container, 2 watch, -1 refused
        const char* refusal;
    };
    const Case cases[] = {
        {R"({"variablesReference":7})", 0, ""},
        {R"({"containerReference":7,"name":"QTY"})", 1, ""},
        {R"({"containerReference":7,"name":"QTY","evaluateName":"QTY"})", 1, ""},
        {R"({"watchExpression":"REC"})", 2, ""},
        {R"({"watchExpression":"REC","name":"ID","evaluateName":"REC.ID"})", 2, ""},
        {R"([])", -1, "invalid full-value selection"},
        {R"({"variablesReference":0})", -1, "invalid native DAP reference"},
        {R"({"variablesReference":2147483648})", -1, "invalid native DAP reference"},
        {R"({"containerReference":7})", -1, "invalid value selector"},
        {R"({"containerReference":7,"name":""})", -1, "invalid value selector"},
        {R"({"watchExpression":"REC","evaluateName":"X"})", -1, "missing value child name"},
        {R"({"watchExpression":"REC","other":1})", -1, "invalid full-value selection"},
        {R"({"name":"QTY"})", -1, "invalid full-value selection"},
    };
    for (const auto& c : cases) {
        const auto parsed = fv::parse_value_selection(json::parse(c.selection));
        if (c.form < 0) {
            ASSERT_FALSE(parsed) << c.selection;
            EXPECT_EQ(parsed.error().display(), c.refusal) << c.selection;
        } else {
            ASSERT_TRUE(parsed) << c.selection << " " << parsed.error().display();
            EXPECT_EQ(static_cast<int>(parsed->index()), c.form) << c.selection;
        }
    }
    const auto long_name = std::string(R"({"watchExpression":")") + std::string(4097, 'A') + "\"}";
    EXPECT_FALSE(fv::parse_value_selection(json::parse(long_name)));
}

}  // namespace
}  // namespace full_value_test
