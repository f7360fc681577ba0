#pragma once
// Short JSON string texts that need no escape and no UTF-8 check: what the
// writer (and a writer of its own, such as a page of rows) can copy between
// two quotes as they are.

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::json {

namespace detail {
// Whether the eight bytes of `word` are all printable ASCII other than the
// quote and the backslash, tested together.
constexpr bool plain_word(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const auto zero_byte = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
    // With no byte from 0x80, a byte below 0x20 borrows into its high bit.
    const std::uint64_t below_space = (word - 0x20 * kOnes) & ~word & kHigh;
    return ((word & kHigh) | below_space | zero_byte(word ^ ('"' * kOnes)) | zero_byte(word ^ ('\\' * kOnes))) == 0;
}

// The same for one byte.
constexpr bool plain_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
}

// Unaligned loads and stores of the words the checks above take.
inline std::uint64_t load64(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}
inline std::uint64_t load32(const char* at) {
    std::uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}
inline void store64(char* at, std::uint64_t word) { std::memcpy(at, &word, sizeof word); }

#if defined(__SSE2__)
// Which of sixteen bytes are plain (plain_byte), one bit each.
inline unsigned plain_bytes16(__m128i bytes) {
    // Signed: a byte from 0x80 is below the space as well.
    const __m128i fine = _mm_andnot_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
        _mm_cmpgt_epi8(bytes, _mm_set1_epi8(0x1F)));
    return static_cast<unsigned>(_mm_movemask_epi8(fine));
}
#endif
}  // namespace detail

// Whether a text of at most 16 bytes is all printable ASCII other than the
// quote and the backslash, so that its literal is the text between two
// quotes, read a word or two at a time: names and values of a page of
// variables are mostly a few such bytes each, and the general pass costs
// more per call than they have bytes. False for a longer text.
inline bool short_plain_text(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    // Overlapping loads cover the ends: a byte looked at twice is still plain or not.
    if (n >= 8 && n <= 16)
        return detail::plain_word(detail::load64(p)) && detail::plain_word(detail::load64(p + n - 8));
    if (n >= 4 && n < 8) return detail::plain_word(detail::load32(p) | (detail::load32(p + n - 4) << 32));
    if (n >= 4) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!detail::plain_byte(p[i])) return false;
    }
    return true;
}

// The same for a text of any length, eight bytes at a time (the last word
// overlapping the one before it).
inline bool plain_text(std::string_view text) {
    if (text.size() <= 16) return short_plain_text(text);
    const char* p = text.data();
    const std::size_t n = text.size();
    for (std::size_t i = 0; i + 8 < n; i += 8)
        if (!detail::plain_word(detail::load64(p + i))) return false;
    return detail::plain_word(detail::load64(p + n - 8));
}

// The text copied to `to` (room for it there) when it is plain, checked with
// the loads that copy it; the end of the copy, or null for a text that is
// not plain (what was written then means nothing). A page of rows is
// written this way without a pass over its texts before.
inline char* copy_plain_text(char* to, std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            const auto word = detail::load64(p + i);
            if (!detail::plain_word(word)) return nullptr;
            detail::store64(to + i, word);
        }
        const auto last = detail::load64(p + n - 8);
        if (!detail::plain_word(last)) return nullptr;
        detail::store64(to + n - 8, last);
        return to + n;
    }
    if (n >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        if (!detail::plain_word(first | (static_cast<std::uint64_t>(last) << 32))) return nullptr;
        std::memcpy(to, &first, 4);
        std::memcpy(to + n - 4, &last, 4);
        return to + n;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!detail::plain_byte(p[i])) return nullptr;
        to[i] = p[i];
    }
    return to + n;
}

// copy_plain_text for a text of at most 15 bytes that is the first `n` of
// 16 readable bytes at `sixteen` (a short text kept in an object of its
// own, as a variable node keeps its texts): the 16 bytes checked together
// and copied in one store. The room at `to` holds 16 bytes whatever `n` is;
// past the text's end it holds what came after it in those 16 (the caller
// writes over them).
inline char* copy_plain_short(char* to, const char* sixteen, std::size_t n) {
#if defined(__SSE2__)
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sixteen));
    const unsigned wanted = (1u << n) - 1;
    if ((detail::plain_bytes16(c) & wanted) != wanted) return nullptr;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), c);
    return to + n;
#else
    std::memcpy(to, sixteen, 16);
    return copy_plain_text(to, std::string_view(sixteen, n));
#endif
}

}  // namespace base::json
