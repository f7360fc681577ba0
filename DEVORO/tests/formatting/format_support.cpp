/*
 * Turns the formatter's edit list into a formatted text that tests can compare. The edits are
 * spliced into the unchanged source in one forward pass, and a formatter failure is handed back in
 * place of a text. An edit outside the text, or one out of order, throws and so fails the calling
 * test. A separate helper reduces a text to its token texts.
 */
#include "DEVORO/tests/formatting/format_support.hpp"

#include <stdexcept>

#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::formatting::test_support {

std::string apply_edits(std::string_view text, const std::vector<TextEdit>& edits) {
    // Line starts found once, so a script's thousands of edits cost one walk.
    std::vector<std::uint64_t> starts;
    text::LineCursor cursor(text);
    while (const auto line = text::next_line(cursor)) starts.push_back(line->start);
    const auto offset = [&](TextPosition p) {
        if (p.line >= starts.size()) throw std::runtime_error("edit range not in the text");
        const auto within = text::position_to_offset(text.substr(starts[p.line]), 0, p.character);
        if (!within) throw std::runtime_error("edit range not in the text");
        return starts[p.line] + *within;
    };
    std::string out;
    std::uint64_t at = 0;
    for (const auto& edit : edits) {
        const auto a = offset(edit.range.start);
        const auto b = offset(edit.range.end);
        // Equality is allowed in both checks: edits may touch, and an empty range inserts. On
        // "a,b" the range 2 to 2 with " " gives "a, b".
        if (b < a || a < at) throw std::runtime_error("edits out of order");
        out.append(text.substr(at, a - at));
        out.append(edit.new_text);
        at = b;
    }
    out.append(text.substr(at));
    return out;
}

std::expected<std::string, FormatFailure> format_text(std::string_view text, Options options,
                                                      std::optional<TextRange> range) {
    auto edits = format_document(text, range, options.tab_size, options.insert_spaces);
    if (!edits) return std::unexpected(edits.error());
    return apply_edits(text, *edits);
}

std::vector<std::string> token_texts(std::string_view text) {
    std::vector<std::string> out;
    std::uint64_t position = 0;
    for (;;) {
        auto t = tokenizer::next_token(text, position, false);
        // A tokenizer error ends the list just as the end of the text does, so the result then
        // holds the tokens before it.
        if (!t || !t->has_value()) break;
        out.emplace_back((*t)->text(text));
    }
    return out;
}

}  // namespace devoro::formatting::test_support
