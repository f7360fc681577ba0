// Random SQL-like texts from a fixed seed: every operation answers with a value,
// and the scanner's and splitter's invariants hold.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "DEVORO/src/statements/script/script.hpp"
#include "DEVORO/src/statements/statements.hpp"
#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro {
namespace {

// Fragments are joined without regard to sense, so quotes and comments can stay open, parentheses
// need not balance, and bytes such as \xFF or a lone \xC3 make invalid UTF-8. Neighbours can also
// fuse: \r followed by \n becomes one line break of two characters.
std::string random_text(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {"SELECT",
                                                    " ",
                                                    "a",
                                                    "1",
                                                    ";",
                                                    "(",
                                                    ")",
                                                    "'",
                                                    "\"",
                                                    "--",
                                                    "/*",
                                                    "*/",
                                                    "\n",
                                                    "\r",
                                                    "\r\n",
                                                    "CASE",
                                                    "END",
                                                    "BEGIN",
                                                    "@",
                                                    "--#SET TERMINATOR @\n",
                                                    "\xC3\xA9",
                                                    "\xF0\x9F\x98\x80",
                                                    "\xE3\x80\x80",
                                                    "\xFF",
                                                    "\xC3",
                                                    ",",
                                                    "\t",
                                                    "x''y",
                                                    "--#SET TERMINATOR ;\n",
                                                    "L1:",
                                                    "DECLARE"};
    std::uniform_int_distribution<std::size_t> count(0, 40);
    // The upper bound is inclusive, hence size() - 1. The distribution's algorithm isn't fixed by
    // the standard, so the same seed can give other texts with another standard library.
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string text;
    // The count is drawn once, at the start of the loop, and may be 0, which gives the empty text.
    for (std::size_t i = count(rng); i > 0; --i) text += pieces[pick(rng)];
    return text;
}

TEST(RandomText, OperationsAnswerWithValues) {
    std::mt19937 rng(20261216);
    for (int round = 0; round < 600; ++round) {
        const std::string text = random_text(rng);

        // Tokens are ordered, non-empty, and only whitespace lies between them.
        std::uint64_t position = 0;
        // End of the last token; the text between it and the next start is the gap to check.
        std::uint64_t previous_end = 0;
        for (;;) {
            // Moves position forward with each token. A string or comment left open by the random
            // text must still give a value here, not an error.
            auto token = tokenizer::next_token(text, position, false, U'@');
            ASSERT_TRUE(token.has_value());
            if (!*token) break;
            // Together with the next check this makes each token end beyond the one before, so the
            // loop terminates, and the length given to substr can't go below zero and wrap.
            ASSERT_LT((*token)->start, (*token)->end) << text;
            ASSERT_LE(previous_end, (*token)->start);
            ASSERT_TRUE(tokenizer::is_white_space_only(
                std::string_view(text).substr(previous_end, (*token)->start - previous_end)))
                << text;
            previous_end = (*token)->end;
        }
        // The scan finishes at the end of the text, even if whitespace follows the last token.
        ASSERT_EQ(position, text.size());

        // Spans of a successful split cover the text in order.
        if (auto split = statements::script::split_script(text, U';', {}, false, std::nullopt)) {
            std::uint64_t expected = 0;
            for (const auto& span : split->spans) {
                // A span may start after expected, leaving a gap, but not before it, so spans
                // can't overlap.
                ASSERT_GE(span.start, expected) << text;
                ASSERT_LE(span.start, span.end);
                ASSERT_LE(span.end, span.terminator_end);
                expected = span.terminator_end;
            }
            // The last span must reach the end, so no tail is lost; for empty text that is 0.
            ASSERT_EQ(expected, text.size()) << text;
        }

        // Every offset that maps to a position maps back to itself.
        for (std::uint64_t offset = 0; offset <= text.size(); ++offset) {
            // Some offsets have no position and are skipped; text.size() itself is tried as well.
            auto at = text::offset_to_position(text, offset);
            if (!at) continue;
            // The two splits after this check have their results dropped, so only a crash or an
            // escaping exception would show.
            ASSERT_EQ(text::position_to_offset(text, *at), offset) << text;
            (void)statements::split_statements(text, at->line, at->character, std::nullopt);
            (void)statements::split_statements(text, at->line, at->character, TextRange{{0, 0}, *at});
        }
    }
}

}  // namespace
}  // namespace devoro
