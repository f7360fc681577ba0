#pragma once
// Small token and text tests shared by the keyword providers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "DEVORO/src/tokenizer/unicode.hpp"

namespace devoro::syntax::detail {

inline bool is_word(const SqlToken* t) { return t->is_word(); }
inline bool is_char(const SqlToken* t, char32_t c) { return t->is_character(c); }
inline bool is_kw(const SqlToken* t, std::string_view text, std::string_view keyword) {
    return tokenizer::is_keyword(*t, text, keyword);
}
template <class... K>
bool is_any_kw(const SqlToken* t, std::string_view text, K... keywords) {
    return (is_kw(t, text, keywords) || ...);
}

inline std::string_view slice(std::string_view text, std::uint64_t start, std::uint64_t end) {
    if (start > text.size()) start = text.size();
    if (end > text.size()) end = text.size();
    if (end < start) end = start;
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

inline std::string_view token_text(const SqlToken* t, std::string_view text) { return slice(text, t->start, t->end); }

// Every character is Unicode White_Space (line breaks included); true when empty.
inline bool all_white_space(std::string_view s) { return tokenizer::is_white_space_only(s); }

// Some character of the text is Unicode White_Space.
bool has_white_space(std::string_view s);

// The character starting at `offset` is White_Space; false at or past the end.
bool white_space_at(std::string_view text, std::uint64_t offset);

// The character ending just before `offset` is White_Space; false at the start.
bool white_space_before(std::string_view text, std::uint64_t offset);

inline bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

inline char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// ASCII letters upper-cased, every other byte kept.
inline std::string upper_ascii_copy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upper_ascii(c);
    return out;
}

inline bool has_line_break(std::string_view s) {
    return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

// Number of tokens that end at or before `offset` (tokens are in text order).
template <class Tokens>
std::size_t count_ending_by(const Tokens& tokens, std::uint64_t offset) {
    std::size_t n = 0;
    while (n < tokens.size() && tokens[n]->end <= offset) ++n;
    return n;
}

// The blank that follows an inserted keyword: none when the character at `end`
// is already white space, one blank otherwise (also at the end of the text).
inline std::string_view blank_suffix(std::string_view text, std::uint64_t end) {
    return white_space_at(text, end) ? std::string_view{} : std::string_view{" "};
}

}  // namespace devoro::syntax::detail
