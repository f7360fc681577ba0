#pragma once
// Short JSON string texts that need no escape and no UTF-8 check: what the
// writer (and a writer of its own, such as a page of rows) can copy between
// two quotes as they are.

#include <cstdint>
#include <cstring>
#include <string_view>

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
}  // namespace detail

// Whether a text of at most 16 bytes is all printable ASCII other than the
// quote and the backslash, so that its literal is the text between two
// quotes, read a word or two at a time: names and values of a page of
// variables are mostly a few such bytes each, and the general pass costs
// more per call than they have bytes. False for a longer text.
inline bool short_plain_text(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    const auto load64 = [](const char* at) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        return word;
    };
    const auto load32 = [](const char* at) {
        std::uint32_t word;
        std::memcpy(&word, at, sizeof word);
        return static_cast<std::uint64_t>(word);
    };
    // Overlapping loads cover the ends: a byte looked at twice is still plain or not.
    if (n >= 8 && n <= 16) return detail::plain_word(load64(p)) && detail::plain_word(load64(p + n - 8));
    if (n >= 4 && n < 8) return detail::plain_word(load32(p) | (load32(p + n - 4) << 32));
    if (n >= 4) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') return false;
    }
    return true;
}

// The same for a text of any length, eight bytes at a time (the last word
// overlapping the one before it).
inline bool plain_text(std::string_view text) {
    if (text.size() <= 16) return short_plain_text(text);
    const char* p = text.data();
    const std::size_t n = text.size();
    const auto load64 = [](const char* at) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        return word;
    };
    for (std::size_t i = 0; i + 8 < n; i += 8)
        if (!detail::plain_word(load64(p + i))) return false;
    return detail::plain_word(load64(p + n - 8));
}

}  // namespace base::json
