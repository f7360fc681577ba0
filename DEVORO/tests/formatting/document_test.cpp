// Formatting requests: options, ranges, limits, line endings and LSP positions.

#include <gtest/gtest.h>

#include <string>

#include "DEVORO/tests/formatting/format_support.hpp"
#include "DEVORO/tests/support/sql_scripts.hpp"

namespace devoro::formatting {
namespace {

using test_support::format_text;

std::expected<std::vector<TextEdit>, FormatFailure> edits_of(std::string_view text, std::optional<TextRange> range = {},
                                                             std::uint32_t tab = 4, bool spaces = true) {
    return format_document(text, range, tab, spaces);
}

TEST(DocumentOptions, TabSize) {
    for (std::uint32_t bad : {0u, 17u}) {
        auto r = edits_of("SELECT a FROM t", {}, bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), FormatFailure::InvalidOptions);
    }
    EXPECT_EQ(*format_text("SELECT a FROM t", {16, true}), "SELECT\n" + std::string(16, ' ') + "a\nFROM t");
    EXPECT_EQ(*format_text("SELECT a FROM t", {16, false}), "SELECT\n\ta\nFROM t");
    EXPECT_EQ(*format_text("SELECT a FROM t WHERE x IN (SELECT b FROM u)", {2, false}),
              "SELECT\n\ta\nFROM t\nWHERE\n\tx IN (\n\t\tSELECT\n\t\t\tb\n\t\tFROM u\n\t)");
    // A statement the formatter does not lay out moves with its block; its
    // continuation keeps its distance in tabs (and spaces beyond a whole tab).
    EXPECT_EQ(*format_text("BEGIN\n\t\tFETCH c\n\t\t\t  INTO x;\nEND", {4, false}),
              "BEGIN\n\tFETCH c\n\t\t  INTO x;\nEND");
}

TEST(DocumentEdits, NothingToChange) {
    for (std::string_view text : {"", "   \n\t\n", "-- only a comment\n", "SELECT\n    a\nFROM t"}) {
        auto r = edits_of(text);
        ASSERT_TRUE(r.has_value()) << text;
        EXPECT_TRUE(r->empty()) << text;
    }
}

TEST(DocumentEdits, StatementsAndIndentation) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"SELECT 1; SELECT 2", "SELECT\n    1;\nSELECT\n    2"},
        {"    SELECT a FROM t", "    SELECT\n        a\n    FROM t"},
        {"x;\n  SELECT a FROM t", "x;\n  SELECT\n      a\n  FROM t"},
        {"SELECT a,\vb FROM t", "SELECT a,\vb FROM t"},
        {"SELECT a FROM t\rWHERE b = 1 AND c = 2", "SELECT\r    a\rFROM t\rWHERE\r    b = 1\r    AND c = 2"},
        {"SELECT a\r\nFROM t WHERE b = 1", "SELECT\r\n    a\r\nFROM t\r\nWHERE\r\n    b = 1"},
        {"SELECT a\n\n   FROM t", "SELECT\n    a\n\nFROM t"},
        {"/* lead */ SELECT a FROM t", "/* lead */\nSELECT\n    a\nFROM t"},
    };
    for (const Case& c : cases) {
        auto r = format_text(c.input);
        ASSERT_TRUE(r.has_value()) << c.input;
        EXPECT_EQ(*r, c.expected) << c.input;
    }
}

TEST(DocumentEdits, PositionsAreUtf16) {
    // The emoji counts two UTF-16 units; the edit before FROM is on line 0 after it.
    auto r = edits_of("SELECT '\xF0\x9F\x98\x80' FROM t");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[1].range, (TextRange{{0, 11}, {0, 12}}));
    EXPECT_EQ((*r)[1].new_text, "\n");
}

TEST(DocumentRange, Resolution) {
    const std::string text = "SELECT a FROM t;\nSELECT b FROM u";
    auto empty = edits_of(text, TextRange{{0, 3}, {0, 3}});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    for (TextRange bad : {TextRange{{0, 5}, {0, 3}}, TextRange{{0, 0}, {0, 99}}, TextRange{{5, 0}, {5, 1}}}) {
        auto r = edits_of(text, bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), FormatFailure::Invalid);
    }
    // Part of a statement: unchanged.
    auto part = edits_of(text, TextRange{{0, 0}, {0, 10}});
    ASSERT_TRUE(part.has_value());
    EXPECT_TRUE(part->empty());
    // The second statement only.
    auto second = format_text(text, {}, TextRange{{1, 0}, {1, 15}});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, "SELECT a FROM t;\nSELECT\n    b\nFROM u");
    // A range over the whole text formats like no range.
    EXPECT_EQ(*format_text(text, {}, TextRange{{0, 0}, {1, 15}}), *format_text(text));
}

TEST(DocumentLimits, SizesAndNesting) {
    auto big = edits_of(std::string(262'145, ' '));
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error(), FormatFailure::Limit);
    auto at_limit = edits_of(std::string(262'144, ' '));
    ASSERT_TRUE(at_limit.has_value());

    std::string nested = "SELECT " + std::string(33, '(') + "1" + std::string(33, ')');
    auto deep = edits_of(nested);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), FormatFailure::Limit);
    std::string ok = "SELECT " + std::string(32, '(') + "1" + std::string(32, ')');
    EXPECT_TRUE(edits_of(ok).has_value());
}

TEST(DocumentLimits, LayoutLevels) {
    // Each subquery in an ON condition lies three levels deeper than its query;
    // a layout that would need a level above 66 fails the request.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "SELECT 1 FROM a JOIN b ON x IN (";
        s += "SELECT 1 FROM t";
        for (int i = 0; i < depth; ++i) s += ")";
        return s;
    };
    EXPECT_TRUE(edits_of(nested(20)).has_value());
    auto deep = edits_of(nested(23));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), FormatFailure::Limit);
}

TEST(DocumentLimits, EditCountAndOutputSize) {
    // Every statement needs two edits: a script of one tokenized range changes in every gap it may.
    auto statements = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "SELECT a FROM t;";
        return s;
    };
    const auto many = edits_of(statements(1'600));
    ASSERT_TRUE(many.has_value());
    EXPECT_GT(many->size(), 4'000u);

    // Output above 262,144 bytes: the indentation added to a document at the size limit.
    std::string text = "SELECT a FROM t /*";
    text += std::string(262'144 - text.size() - 2, 'x');
    text += "*/";
    auto grown = edits_of(text);
    ASSERT_FALSE(grown.has_value());
    EXPECT_EQ(grown.error(), FormatFailure::Limit);
}

// Scripts of every size up to the document bound are formatted, and their
// joined edits (one per changed statement, or one in all when many change)
// have the effect of the gap-by-gap ones.
TEST(DocumentEdits, JoinedEditsAtEverySize) {
    const std::vector<std::pair<std::string, std::string>> scripts = {
        {"250 lines", devoro::test_support::ordinary_script(250)},
        {"1,000 lines", devoro::test_support::ordinary_script(1'000)},
        {"5,000 lines", devoro::test_support::ordinary_script(5'000)},
        {"200,000 bytes", devoro::test_support::ordinary_script_of_bytes(200'000)},
        {"one statement", "select a,   b from t"},
        {"a range", devoro::test_support::ordinary_script(40)},
    };
    for (const auto& [name, text] : scripts) {
        std::optional<TextRange> range;
        if (name == "a range") range = TextRange{{9, 0}, {30, 0}};
        const auto minimal = format_document(text, range, 4, true);
        ASSERT_TRUE(minimal.has_value()) << name;
        ASSERT_FALSE(minimal->empty()) << name;
        const auto joined = format_document(text, range, 4, true, nullptr, EditShape::Joined);
        ASSERT_TRUE(joined.has_value()) << name;
        EXPECT_LE(joined->size(), kMaxJoinedEdits) << name;
        const auto expected = test_support::apply_edits(text, *minimal);
        EXPECT_TRUE(test_support::apply_edits(text, *joined) == expected) << name;
        if (name == "one statement") {
            EXPECT_EQ(joined->size(), 1u);
        }
    }
    // A script at the document bound whose formatting would outgrow it, as one formatted whole.
    const auto grown = format_document(devoro::test_support::ordinary_script_of_bytes(kMaxDocumentBytes), {}, 4, true);
    ASSERT_FALSE(grown.has_value());
    EXPECT_EQ(grown.error(), FormatFailure::Limit);

    const auto formatted = format_text("select a,   b from t;");
    ASSERT_TRUE(formatted.has_value());
    EXPECT_EQ(format_document(*formatted, {}, 4, true, nullptr, EditShape::Joined)->size(), 0u);
}

}  // namespace
}  // namespace devoro::formatting
