/*
 * Edits UTF-8 text byte by byte, without a locale. Trimming decodes one code point at a time from
 * both ends and returns a view into the caller's bytes, which must outlive it. The case and
 * replacement helpers return strings of their own.
 */
#include "desktop/src/subsystems/ai/text.hpp"

#include <cstdint>

namespace quovanta::subsystems::ai {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
           c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point starting at `at` and its length; a byte that starts no
// valid sequence counts as itself (not white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
    // The lead byte gives the length, and a stray continuation byte or a sequence cut off by the
    // end yields U+FFFD with length 1, so callers still advance.
    const auto b = static_cast<unsigned char>(s[at]);
    if (b < 0x80) return {b, 1};
    std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    if (n == 1 || at + n > s.size()) return {0xfffd, 1};
    // The mask keeps the lead byte's payload bits. For E2 80 89, n is 3 and the mask 0x0f, giving
    // 2, then 0x80, then 0x2009, a thin space.
    char32_t c = b & (0x3f >> (n - 1));
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3f);
    return {c, n};
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, n] = decode_at(text, begin);
        if (!is_white_space(c)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        auto [c, n] = decode_at(text, start);
        // The decoded length must reach exactly to `end`; with a space followed by a stray 0x80 it
        // does not, and trimming stops there.
        if (start + n != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return ascii_lower(a) == ascii_lower(b);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty `from` would match at `at` without moving it, and the loop would never end.
    if (from.empty()) return text;
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto hit = text.find(from, at);
        if (hit == std::string::npos) break;
        out.append(text, at, hit - at);
        out.append(to);
        // The search goes on after the match in the source, so inserted text is not searched
        // again: "aaa" with "aa" to "b" gives "ba".
        at = hit + from.size();
    }
    out.append(text, at, std::string::npos);
    return out;
}

}  // namespace quovanta::subsystems::ai
