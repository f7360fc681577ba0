/*
 * White-space tests on UTF-8 text that decode whole characters through the tokenizer, so
 * multi-byte blanks are found as well as ASCII ones.
 */
#include "DEVORO/src/syntax/token_text.hpp"

namespace devoro::syntax::detail {

bool has_white_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = tokenizer::decode_utf8(s, i);
        if (tokenizer::is_white_space(c.value)) return true;
        i += c.length;
    }
    return false;
}

bool white_space_at(std::string_view text, std::uint64_t offset) {
    if (offset >= text.size()) return false;
    return tokenizer::is_white_space(tokenizer::decode_utf8(text, static_cast<std::size_t>(offset)).value);
}

// For offset 3 after the three-byte blank U+3000, `start` goes from 2 back to 0, where decoding
// sees the whole character.
bool white_space_before(std::string_view text, std::uint64_t offset) {
    if (offset == 0 || offset > text.size()) return false;
    std::size_t start = static_cast<std::size_t>(offset) - 1;
    // Step back over UTF-8 continuation bytes to the character's first byte.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && offset - start < 4) --start;
    return tokenizer::is_white_space(tokenizer::decode_utf8(text, start).value);
}

}  // namespace devoro::syntax::detail
