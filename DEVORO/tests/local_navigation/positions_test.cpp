// The two position passes of local navigation: UTF-16 columns, line rules
// for names and occurrences, and all-or-nothing failure.

#include "DEVORO/src/local_navigation/positions.hpp"

#include <gtest/gtest.h>

namespace devoro::local_navigation {
namespace {

TEST(NavigationPositions, EmptyListsGiveEmptyResults) {
    std::uint8_t slot = 0;
    auto d = position_declarations({}, "SELECT 1", slot);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->empty());
    EXPECT_EQ(slot, kNoFailure);
    auto o = position_occurrences({}, "SELECT 1", slot);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->empty());
}

TEST(NavigationPositions, DeclarationOverManyLinesWithNameOnOneLine) {
    // Lines 0..9; the full range runs from line 2 to line 9, the name is on line 3.
    const std::string text = "l0\nl1\nWITH\n  cte AS (\nx\nx\nx\nx\nx\n) SELECT";
    const std::uint64_t name = text.find("cte");
    std::vector<NavigationDeclaration> in{{.name = "cte",
                                           .key = 7,
                                           .nameStart = name,
                                           .nameEnd = name + 3,
                                           .fullStart = text.find("WITH"),
                                           .fullEnd = text.size(),
                                           .kind = 1}};
    std::uint8_t slot = 0;
    auto out = position_declarations(std::move(in), text, slot);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    const auto& d = (*out)[0];
    EXPECT_EQ(d.fullRange, (TextRange{{2, 0}, {9, 8}}));
    EXPECT_EQ(d.nameRange, (TextRange{{3, 2}, {3, 5}}));
    EXPECT_EQ(d.name, "cte");
    EXPECT_EQ(d.key, 7u);
    EXPECT_EQ(d.nameStart, name);
    EXPECT_EQ(d.kind, 1);
    EXPECT_EQ(slot, kNoFailure);
}

TEST(NavigationPositions, OccurrenceOffsets) {
    // "é" is two UTF-8 bytes and one UTF-16 unit; U+1F600 is four bytes and two units.
    const std::string text = "ab\r\ncd\xC3\xA9x\xF0\x9F\x98\x80y\nz\n";
    struct Case {
        std::uint64_t start, end;
        bool ok;
        TextRange range;
    };
    const Case cases[] = {
        {0, 2, true, {{0, 0}, {0, 2}}},    // end at the CR: just after the line's last character
        {4, 4, true, {{1, 0}, {1, 0}}},    // first byte of a line
        {6, 9, true, {{1, 2}, {1, 4}}},    // after é the column grows by one
        {9, 14, true, {{1, 4}, {1, 7}}},   // a character above U+FFFF counts two
        {17, 17, true, {{3, 0}, {3, 0}}},  // the text length: the empty line after the last break
        {3, 3, false, {}},                 // the LF of a CR LF pair
        {7, 9, false, {}},                 // inside a two-byte character
        {10, 14, false, {}},               // inside a four-byte character
        {18, 18, false, {}},               // one past the end
        {1, 5, false, {}},                 // spans two lines
    };
    for (const auto& c : cases) {
        std::uint8_t slot = 0;
        auto out = position_occurrences({{c.start, c.end, 3}}, text, slot);
        ASSERT_EQ(out.has_value(), c.ok) << c.start << ".." << c.end;
        if (c.ok) {
            EXPECT_EQ((*out)[0].range, c.range) << c.start << ".." << c.end;
            EXPECT_EQ((*out)[0].key, 3u);
        } else {
            EXPECT_EQ(out.error(), kPositionFailure);
            EXPECT_EQ(slot, kPositionFailure);
        }
    }
}

TEST(NavigationPositions, OneBadItemFailsTheWholePass) {
    const std::string text = "aa bb\ncc dd\nee";
    std::vector<NavigationDeclaration> in;
    for (std::uint64_t i = 0; i < 5; ++i)
        in.push_back({.name = "n", .key = i, .nameStart = 0, .nameEnd = 2, .fullStart = 0, .fullEnd = 5});
    in[2].nameStart = 4;  // the last character of line 0 ...
    in[2].nameEnd = 7;    // ... to line 1
    std::uint8_t slot = 0;
    auto out = position_declarations(std::move(in), text, slot);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), kPositionFailure);

    std::vector<NavigationDeclaration> full{{.name = "n", .nameStart = 0, .nameEnd = 1, .fullStart = 0, .fullEnd = 99}};
    EXPECT_FALSE(position_declarations(std::move(full), text, slot));
    EXPECT_EQ(slot, kPositionFailure);
}

TEST(NavigationPositions, StepsReportExhaustion) {
    std::deque<NavigationOccurrence> input{{0, 1, 0}};
    std::uint8_t slot = kNoFailure;
    EXPECT_TRUE(std::holds_alternative<PositionedOccurrence>(position_occurrence(input, "ab", slot)));
    EXPECT_TRUE(std::holds_alternative<StepExhausted>(position_occurrence(input, "ab", slot)));
    std::deque<NavigationDeclaration> declarations{{.name = "x", .nameStart = 5}};
    EXPECT_TRUE(std::holds_alternative<StepStopped>(position_declaration(declarations, "ab", slot)));
    EXPECT_TRUE(declarations.empty());
}

}  // namespace
}  // namespace devoro::local_navigation
