#include "DEVORO/tests/formatting/format_support.hpp"

#include <stdexcept>

#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::formatting::test_support {

std::string apply_edits(std::string_view text, const std::vector<TextEdit>& edits) {
    std::string out(text);
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
        auto a = text::position_to_offset(text, it->range.start);
        auto b = text::position_to_offset(text, it->range.end);
        if (!a || !b || *b < *a) throw std::runtime_error("edit range not in the text");
        out.replace(*a, *b - *a, it->new_text);
    }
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
        if (!t || !t->has_value()) break;
        out.emplace_back((*t)->text(text));
    }
    return out;
}

}  // namespace devoro::formatting::test_support
