// Random token soups built from SQL words and punctuation: every request ends
// with edits or a limit, never with an inconsistent plan, and the edits change
// only whitespace.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "DEVORO/src/formatting/segments/segments.hpp"
#include "DEVORO/tests/formatting/format_support.hpp"

namespace devoro::formatting {
namespace {

// Formats thousands of random token sequences and checks that the formatter either reports a limit
// or changes nothing but whitespace. `soup` draws pieces from this list, and the test formats the
// result, splits both texts into tokens again and compares them pairwise. Most soups are not valid
// SQL, which exercises the paths for broken and half-open constructs.
const std::vector<std::string> kPieces = {"SELECT",    "FROM",
                                          "WHERE",     "AND",
                                          "OR",        "NOT",
                                          "CASE",      "WHEN",
                                          "THEN",      "ELSE",
                                          "END",       "BEGIN",
                                          "IF",        "ELSEIF",
                                          "WHILE",     "DO",
                                          "LOOP",      "REPEAT",
                                          "UNTIL",     "FOR",
                                          "DECLARE",   "HANDLER",
                                          "CONTINUE",  "SET",
                                          "CALL",      "INSERT",
                                          "INTO",      "VALUES",
                                          "UPDATE",    "DELETE",
                                          "CREATE",    "PROCEDURE",
                                          "FUNCTION",  "TABLE",
                                          "VIEW",      "AS",
                                          "WITH",      "UNION",
                                          "ALL",       "JOIN",
                                          "LEFT",      "ON",
                                          "GROUP",     "ORDER",
                                          "BY",        "OVER",
                                          "PARTITION", "RETURN",
                                          "RETURNS",   "LANGUAGE",
                                          "SQL",       "ATOMIC",
                                          "BETWEEN",   "IN",
                                          "EXISTS",    "a",
                                          "b",         "t",
                                          "l1",        "1",
                                          "2",         "'s'",
                                          "\"Q\"",     "(",
                                          ")",         "(",
                                          ")",         ",",
                                          ",",         ";",
                                          ";",         ":",
                                          ".",         "=",
                                          "<",         ">",
                                          "+",         "*",
                                          "/",         "-- c\n",
                                          "/* c */",   "--#SET TERMINATOR @\n",
                                          "@",         "\n",
                                          "\n  ",      "  ",
                                          "\t"};

std::string soup(std::mt19937& rng) {
    // Both bounds are inclusive, hence the minus one. The draw is over positions, so parentheses,
    // commas and semicolons, listed twice, come up twice as often as other pieces.
    std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
    // At least one piece is drawn, so the text is never empty.
    std::uniform_int_distribution<int> length(1, 60);
    std::string text;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) {
        text += kPieces[pick(rng)];
        // The space keeps neighbouring pieces apart: "<" and "=" stay two tokens. Line comments
        // carry their own newline in the list, otherwise they would swallow the pieces after them.
        text += ' ';
    }
    return text;
}

TEST(Soup, NeverInconsistentAndWhitespaceOnly) {
    // A fixed seed repeats the same soups on every run with one standard library. The
    // distributions may map the numbers differently in another, so keep the printed text to
    // reproduce a failure.
    std::mt19937 rng(20261216);
    for (int round = 0; round < 3000; ++round) {
        const std::string text = soup(rng);
        auto formatted = test_support::format_text(text);
        if (!formatted) {
            // Running into a limit is a legitimate answer for a soup. Any other failure, such as
            // `Invalid` from conflicting edits, fails the test.
            ASSERT_EQ(formatted.error(), FormatFailure::Limit) << text;
            continue;
        }
        WorkCounter c1, c2;
        // The segments themselves are not compared; the builder is used here for its token lists.
        auto before = segments::build_segments(text, c1);
        auto after = segments::build_segments(*formatted, c2);
        ASSERT_TRUE(before && after) << text;
        // Equal counts must be established first, because the loop uses one index for both lists.
        ASSERT_EQ(before->tokens.size(), after->tokens.size()) << text;
        // Each token is read from its own text, as positions shift when gaps change. A token that
        // was split, merged or altered shows up here.
        for (std::size_t i = 0; i < before->tokens.size(); ++i)
            ASSERT_EQ(before->tokens[i].text(text), after->tokens[i].text(*formatted)) << text;
    }
}

}  // namespace
}  // namespace devoro::formatting
