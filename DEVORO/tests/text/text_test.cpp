/*
 * Checks how SQL text is cut into lines and how byte offsets are converted to line and character
 * positions and back. LF, CR and CR LF each count as one line break, and characters are counted in
 * UTF-16 units. The two conversion tables share many of their texts, so a change to one direction
 * normally needs the same change in the other.
 */
#include "DEVORO/src/text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace devoro::text {
namespace {

constexpr auto kInvalid = SqlTextError::InvalidPosition;

// Each expected pair is the byte offset where a line starts and its text without the break. A
// break at the end opens one more empty line, and empty text still has one line. In "\n\r\n\r" the
// middle two bytes are a single break, so lines start at 0, 1, 3 and 4.
TEST(Text, LineIterator) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::uint64_t, std::string>> lines;
    };
    const std::vector<Case> cases = {
        {"", {{0, ""}}},
        {"a", {{0, "a"}}},
        {"a\n", {{0, "a"}, {2, ""}}},
        {"a\r\nb", {{0, "a"}, {3, "b"}}},
        {"a\rb", {{0, "a"}, {2, "b"}}},
        {"\n\r\n\r", {{0, ""}, {1, ""}, {3, ""}, {4, ""}}},
        {"a\n\rb", {{0, "a"}, {2, ""}, {3, "b"}}},
    };
    for (const auto& c : cases) {
        LineCursor cursor(c.text);
        std::vector<std::pair<std::uint64_t, std::string>> got;
        while (auto line = next_line(cursor)) got.emplace_back(line->start, std::string(line->text));
        EXPECT_EQ(got, c.lines) << c.text;
        EXPECT_TRUE(cursor.finished);
        // Asking again after the last line has to stay harmless and give nothing.
        EXPECT_FALSE(next_line(cursor));
    }
}

// Offset 2 in "a\r\nb" falls between CR and LF and is invalid, while 1, the end of the line, is
// valid. The four bytes of U+1F600 count as two characters, so offset 4 is character 2 and offset
// 2, inside the sequence, is refused.
TEST(Text, OffsetToPosition) {
    struct Case {
        std::string text;
        std::uint64_t offset;
        std::expected<TextPosition, SqlTextError> want;
    };
    const std::string astral = "\xF0\x9F\x98\x80x";  // U+1F600 then x
    const std::vector<Case> cases = {
        {"a\r\nb", 3, TextPosition{1, 0}},        {"a\r\nb", 1, TextPosition{0, 1}},
        {"a\r\nb", 2, std::unexpected(kInvalid)}, {"a\r\nb", 4, TextPosition{1, 1}},
        {"a\r\nb", 5, std::unexpected(kInvalid)}, {"a\rb", 2, TextPosition{1, 0}},
        {"a\n", 2, TextPosition{1, 0}},           {"", 0, TextPosition{0, 0}},
        {"", 1, std::unexpected(kInvalid)},       {"\xC3\xA9", 1, std::unexpected(kInvalid)},
        {"\xC3\xA9", 2, TextPosition{0, 1}},      {astral, 4, TextPosition{0, 2}},
        {astral, 2, std::unexpected(kInvalid)},   {astral, 5, TextPosition{0, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(offset_to_position(c.text, c.offset), c.want) << c.text << " @" << c.offset;
    }
}

TEST(Text, PositionToOffset) {
    struct Case {
        std::string text;
        std::uint32_t line;
        std::uint32_t character;
        std::expected<std::uint64_t, SqlTextError> want;
    };
    const std::string astral = "\xF0\x9F\x98\x80x";
    const std::vector<Case> cases = {
        {"a\n", 1, 0, 2},
        {"a\n", 2, 0, std::unexpected(kInvalid)},
        {"a\n", 0, 2, std::unexpected(kInvalid)},
        {"a\n", 0, 1, 1},
        {"", 0, 0, 0},
        {"a\r\nbc", 1, 2, 5},
        {astral, 0, 2, 4},
        {astral, 0, 1, std::unexpected(kInvalid)},
        {astral, 0, 3, 5},
        {astral, 0, 4, std::unexpected(kInvalid)},
        {"\xC3\xA9x", 0, 1, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(position_to_offset(c.text, c.line, c.character), c.want)
            << c.text << " " << c.line << ":" << c.character;
    }
}

TEST(Text, RangesWithinOneLine) {
    const std::string text = "a\nb\nc\nSELECT x\n'ab\ncd'";
    EXPECT_EQ(position_at(text, 6, 12), (TextRange{{3, 0}, {3, 6}}));
    EXPECT_EQ(position_at(text, 15, 21), std::unexpected(kInvalid));
    EXPECT_EQ(position_at(text, 6, 99), std::unexpected(kInvalid));
    EXPECT_TRUE(contains_line_break("a\rb"));
    EXPECT_TRUE(contains_line_break("a\nb"));
    EXPECT_FALSE(contains_line_break("a b"));
}

}  // namespace
}  // namespace devoro::text
