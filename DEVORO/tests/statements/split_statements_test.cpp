/*
 * Checks how a cursor or a selection in a SQL document is turned into the statements to run and
 * the range of the statement after them. The first test pins the step from line and character
 * positions to byte offsets. The two split tests feed tables of cases through one runner, which
 * compares the error, or else the statements and then the next range. The last test starts from
 * hand-written spans, so it covers trimming and the next range without any splitting. Positions
 * are zero-based and range ends are exclusive.
 */
#include "DEVORO/src/statements/statements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace devoro::statements {
namespace {

using E = SqlStatementError;

// Joins n copies with nothing between them, so a piece must bring its own semicolon; n = 0 gives
// an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

// Arguments go line, character, line, character. Nothing is reordered or checked, which lets a
// case build a reversed range on purpose.
TextRange range(std::uint32_t l1, std::uint32_t c1, std::uint32_t l2, std::uint32_t c2) {
    return TextRange{{l1, c1}, {l2, c2}};
}

TEST(ResolveSelection, CursorAndSelection) {
    // Local to this test, where the wanted value is a ResolvedSelection; the split tests share a
    // different Case at namespace scope.
    struct Case {
        std::string name;
        std::string text;
        TextPosition cursor;
        std::optional<TextRange> selection;
        std::expected<ResolvedSelection, SqlStatementError> want;
    };
    const std::string doc = "SELECT 1;\nSELECT 2";
    const std::vector<Case> cases = {
        {"cursor only", doc, {1, 3}, std::nullopt, ResolvedSelection{13, 13, 13}},
        {"cursor at selection end", doc, {0, 5}, range(0, 2, 0, 5), ResolvedSelection{5, 2, 5}},
        {"cursor at selection start", doc, {0, 2}, range(0, 2, 0, 5), ResolvedSelection{2, 2, 5}},
        {"empty selection", doc, {0, 4}, range(0, 4, 0, 4), ResolvedSelection{4, 4, 4}},
        {"cursor inside selection", doc, {0, 3}, range(0, 2, 0, 5), std::unexpected(E::InvalidSelection)},
        {"reversed selection", doc, {0, 2}, range(0, 5, 0, 2), std::unexpected(E::InvalidSelection)},
        {"cursor past line end", doc, {0, 10}, std::nullopt, std::unexpected(E::InvalidPosition)},
        {"selection past last line", doc, {0, 0}, range(0, 0, 2, 0), std::unexpected(E::InvalidPosition)},
        {"document limit", std::string(262145, ' '), {0, 0}, std::nullopt, std::unexpected(E::DocumentLimit)},
        {"largest document", std::string(262144, ' '), {0, 0}, std::nullopt, ResolvedSelection{0, 0, 0}},
    };
    for (const auto& c : cases) {
        // Compares the whole expected object, so a value where an error is wanted, or a different
        // error, fails as well.
        EXPECT_EQ(resolve_selection(c.text, c.cursor.line, c.cursor.character, c.selection), c.want) << c.name;
    }
}

struct Want {
    std::vector<SelectedStatement> statements;
    // Empty optional when no next statement is reported. That differs from an empty range, which
    // marks the blank tail behind the last statement.
    std::optional<TextRange> next;
};

struct Case {
    std::string name;
    std::string text;
    TextPosition cursor;
    std::optional<TextRange> selection;
    std::expected<Want, SqlStatementError> want;
};

// Shared runner for both split tests. The ASSERT macros return from this function, so a failure
// there also skips the remaining cases of the table; the EXPECT ones let it go on.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto got = split_statements(c.text, c.cursor.line, c.cursor.character, c.selection);
        if (!c.want) {
            // Has to come first: error() may only be read when there is no value.
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.want.error()) << c.name << ": " << to_string(got.error());
            continue;
        }
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // touched on a result that holds a value.
        ASSERT_TRUE(got.has_value()) << c.name << ": " << to_string(got.error());
        // Equal sizes are required before the loop, which uses one index for both vectors.
        ASSERT_EQ(got->statements.size(), c.want->statements.size()) << c.name;
        for (std::size_t i = 0; i < got->statements.size(); ++i) {
            const auto& g = got->statements[i];
            const auto& w = c.want->statements[i];
            EXPECT_EQ(g.text, w.text) << c.name << " #" << i;
            EXPECT_EQ(g.start, w.start) << c.name << " #" << i;
            EXPECT_EQ(g.end, w.end) << c.name << " #" << i;
        }
        EXPECT_EQ(got->next_statement, c.want->next) << c.name;
    }
}

// The positions enclose the trimmed text without its terminator: "SELECT 1" at the start of a
// document is 0, 0, 0, 8.
SelectedStatement stmt(std::string text, std::uint32_t l1, std::uint32_t c1, std::uint32_t l2, std::uint32_t c2) {
    return SelectedStatement{std::move(text), {l1, c1}, {l2, c2}};
}

TEST(SplitStatements, Cursor) {
    // Columns to keep in mind: first statement 0-8, its semicolon at 8, a blank at 9, second
    // statement 10-18, its semicolon at 18, end of text 19. Cursor 8 therefore still picks the
    // first statement and cursor 9 the second.
    const std::string two = "SELECT 1; SELECT 2;";
    // A fault behind the cursor's statement does not spoil the result, it only leaves the next
    // range empty; a fault before the cursor is an error. Columns count UTF-16 units: the
    // four-byte emoji takes two columns, which puts the second SELECT at column 13 although it is
    // at byte 15. The statement limit is 65536 bytes: 7 for "SELECT " plus 65529 letters fits, one
    // letter more does not.
    const std::vector<Case> cases = {
        {"inside the second", two, {0, 12}, std::nullopt, Want{{stmt("SELECT 2", 0, 10, 0, 18)}, range(0, 19, 0, 19)}},
        {"blank tail runs the last",
         two,
         {0, 19},
         std::nullopt,
         Want{{stmt("SELECT 2", 0, 10, 0, 18)}, range(0, 19, 0, 19)}},
        {"just before a semicolon",
         two,
         {0, 8},
         std::nullopt,
         Want{{stmt("SELECT 1", 0, 0, 0, 8)}, range(0, 10, 0, 18)}},
        {"just after a semicolon",
         two,
         {0, 9},
         std::nullopt,
         Want{{stmt("SELECT 2", 0, 10, 0, 18)}, range(0, 19, 0, 19)}},
        {"blank line belongs to the next",
         "SELECT 1;\n\nSELECT 2\nFROM T",
         {1, 0},
         std::nullopt,
         Want{{stmt("SELECT 2\nFROM T", 2, 0, 3, 6)}, range(3, 6, 3, 6)}},
        {"trailing comment", "SELECT 1; -- done", {0, 17}, std::nullopt, Want{{}, std::nullopt}},
        {"empty document", "", {0, 0}, std::nullopt, Want{{}, std::nullopt}},
        {"only blanks", "   ", {0, 1}, std::nullopt, Want{{}, std::nullopt}},
        {"leading comment kept, blanks trimmed",
         "  /* c */ SELECT 1  ;",
         {0, 12},
         std::nullopt,
         Want{{stmt("/* c */ SELECT 1", 0, 2, 0, 18)}, range(0, 21, 0, 21)}},
        {"later faults are not scanned",
         "SELECT 1; SELECT (",
         {0, 0},
         std::nullopt,
         Want{{stmt("SELECT 1", 0, 0, 0, 8)}, std::nullopt}},
        {"later unclosed string is not scanned",
         "SELECT 1; SELECT 'x",
         {0, 3},
         std::nullopt,
         Want{{stmt("SELECT 1", 0, 0, 0, 8)}, std::nullopt}},
        {"fault before the cursor",
         "SELECT (1; SELECT 2",
         {0, 14},
         std::nullopt,
         std::unexpected(E::UnsupportedDelimiter)},
        {"UTF-16 columns",
         "SELECT '\xF0\x9F\x98\x80'; SELECT 2",
         {0, 13},
         std::nullopt,
         Want{{stmt("SELECT 2", 0, 13, 0, 21)}, range(0, 21, 0, 21)}},
        {"under a custom terminator",
         "--#SET TERMINATOR @\nSELECT 1@\nSELECT 2@",
         {2, 2},
         std::nullopt,
         Want{{stmt("SELECT 2", 2, 0, 2, 8)}, range(2, 9, 2, 9)}},
        {"statement limit",
         "SELECT " + std::string(65530, 'A'),
         {0, 0},
         std::nullopt,
         std::unexpected(E::StatementLimit)},
        {"largest statement",
         "SELECT " + std::string(65529, 'A'),
         {0, 0},
         std::nullopt,
         Want{{stmt("SELECT " + std::string(65529, 'A'), 0, 0, 0, 65536)}, range(0, 65536, 0, 65536)}},
        {"document limit", std::string(262145, ' '), {0, 0}, std::nullopt, std::unexpected(E::DocumentLimit)},
        {"invalid cursor", "SELECT 1", {1, 0}, std::nullopt, std::unexpected(E::InvalidPosition)},
    };
    run(cases);
}

TEST(SplitStatements, Selection) {
    const std::string two = "SELECT 1; SELECT 2;";
    const std::string custom = "--#SET TERMINATOR @\nSELECT 1@\nSELECT 2@\n";
    // A selection may cut a statement short: columns 10-16 give just "SELECT", while the next
    // range is still looked up behind the whole statement, at 19. It may not begin or end within a
    // string, a comment or a quoted identifier. In the oversized case the second statement is 7 +
    // 65530 = 65537 bytes, one over the limit, and the selection ends at 17 + 65530 = 65547.
    const std::vector<Case> cases = {
        {"two statements",
         two,
         {0, 19},
         range(0, 0, 0, 19),
         Want{{stmt("SELECT 1", 0, 0, 0, 8), stmt("SELECT 2", 0, 10, 0, 18)}, range(0, 19, 0, 19)}},
        {"first statement only",
         two,
         {0, 0},
         range(0, 0, 0, 9),
         Want{{stmt("SELECT 1", 0, 0, 0, 8)}, range(0, 10, 0, 18)}},
        {"part of a statement",
         two,
         {0, 16},
         range(0, 10, 0, 16),
         Want{{stmt("SELECT", 0, 10, 0, 16)}, range(0, 19, 0, 19)}},
        {"starts inside a string",
         "SELECT 'abc'; SELECT 2",
         {0, 9},
         range(0, 9, 0, 20),
         std::unexpected(E::InvalidSelection)},
        {"ends inside a comment", "SELECT 1 /* x */", {0, 0}, range(0, 0, 0, 12), std::unexpected(E::InvalidSelection)},
        {"ends inside an identifier", "SELECT \"ab\"", {0, 0}, range(0, 0, 0, 9), std::unexpected(E::InvalidSelection)},
        {"after a custom terminator directive",
         custom,
         {2, 9},
         range(1, 0, 2, 9),
         Want{{stmt("SELECT 1", 1, 0, 1, 8), stmt("SELECT 2", 2, 0, 2, 8)}, range(2, 9, 2, 9)}},
        {"directive after an unterminated statement",
         "SELECT 1\n--#SET TERMINATOR @\nSELECT 2@",
         {2, 0},
         range(2, 0, 2, 9),
         std::unexpected(E::UnsupportedTerminator)},
        {"directive after a statement on its line is a comment",
         "SELECT 0; --#SET TERMINATOR @\nSELECT 1; SELECT 2",
         {0, 10},
         range(0, 10, 1, 18),
         Want{{stmt("--#SET TERMINATOR @\nSELECT 1", 0, 10, 1, 8), stmt("SELECT 2", 1, 10, 1, 18)},
              range(1, 18, 1, 18)}},
        {"semicolon in parentheses",
         "SELECT (1; 2)",
         {0, 0},
         range(0, 0, 0, 13),
         std::unexpected(E::UnsupportedDelimiter)},
        {"33 statements", repeat("SELECT 1;", 33), {0, 0}, range(0, 0, 0, 33 * 9), std::unexpected(E::StatementCount)},
        {"oversized statement in a selection",
         "SELECT 1; SELECT " + std::string(65530, 'A'),
         {0, 0},
         range(0, 0, 0, 65547),
         std::unexpected(E::StatementLimit)},
    };
    run(cases);

    // The accepted side of the count limit, next to the refused 33 above: 32 pieces of 9
    // characters end at column 288.
    auto most = split_statements(repeat("SELECT 1;", 32), 0, 0, range(0, 0, 0, 32 * 9));
    ASSERT_TRUE(most) << to_string(most.error());
    EXPECT_EQ(most->statements.size(), 32u);
    // Nothing follows the last semicolon, so the next range is empty and sits at the end of the
    // text.
    EXPECT_EQ(most->next_statement, range(0, 288, 0, 288));
}

TEST(StatementRanges, NextStatementAndTrim) {
    const std::string text = "SELECT 1;\n  SELECT 2 ;\n";
    // Each span lists its begin, the end of its text and the end including the semicolon; the flag
    // is false for the tail, which has none. Spans touch, so the LF and two blanks at bytes 9-11
    // belong to the second one.
    const std::vector<SqlStatementSpan> spans = {{0, 8, 9, true}, {9, 21, 22, true}, {22, 23, 23, false}};
    EXPECT_EQ(trimmed_span_range(spans[1], text), (ByteRange{12, 20}));
    // A span of nothing but white space shrinks to an empty range at its begin, not at its end.
    EXPECT_EQ(trimmed_span_range(spans[2], text), (ByteRange{22, 22}));
    EXPECT_EQ(next_statement_range(text, spans, 0), range(1, 2, 1, 10));
    // Byte 8 is the semicolon and still counts as the first statement; from byte 9 on the second
    // span is current, and the tail comes next.
    EXPECT_EQ(next_statement_range(text, spans, 8), range(1, 2, 1, 10));
    EXPECT_EQ(next_statement_range(text, spans, 9), range(1, 12, 1, 12));
    EXPECT_EQ(next_statement_range(text, spans, 20), range(1, 12, 1, 12));
    // The text has 23 bytes, so 24 lies beyond even the end position.
    EXPECT_EQ(next_statement_range(text, spans, 24), std::unexpected(E::InvalidPosition));

    // The trim ends after the last character that is not White_Space, ASCII or not.
    const struct {
        std::string text;
        std::uint64_t end;
    } trims[] = {
        {"SELECT 1 \t\v\f\r\n", 8},
        {"SELECT 1\x1F ", 9},                    // a control character that is not white
        {"SELECT '\xC3\xA9'\xC2\xA0", 11},         // é kept, no-break space trimmed
        {"SELECT \xC3\xA9\xE3\x80\x80 ", 9},       // ideographic space trimmed
        {"SELECT 1\xFF  ", 9},                   // an invalid byte is not white
        {"SELECT\xC2\x85", 6},                    // next line (U+0085) is white
    };
    for (const auto& t : trims) {
        // Covers the whole string, so only the trim decides where the range ends.
        const SqlStatementSpan whole{0, t.text.size(), t.text.size(), true};
        EXPECT_EQ(trimmed_span_range(whole, t.text), (ByteRange{0, t.end})) << t.text;
    }
}

}  // namespace
}  // namespace devoro::statements
