#pragma once
// Internal helpers of the CCSID module.

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace zezuz::ccsid::detail {

// Conversions write into a small buffer on the stack and append it to the
// result block by block: one pass over the input, no zero-filled output, and
// no room reserved beyond what the text needs.
inline constexpr std::size_t kBlock = 4096;

#if defined(__x86_64__) && defined(__GNUC__)
// Paths for processors with the byte shuffle (SSSE3) and POPCNT, chosen at
// run time: x86-64 processors of the last fifteen years have them, the
// baseline the programs are built for does not.
#define ZEZUZ_CCSID_SSSE3 1
bool has_byte_shuffle();

// For each set of eight places (a bit each), the places that are set in
// order, then 0x80 (a byte shuffle writes zero for those): gathers the
// kept bytes of eight to the front.
inline constexpr std::array<std::array<std::uint8_t, 8>, 256> kKeptPlaces = [] {
    std::array<std::array<std::uint8_t, 8>, 256> out{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned k = 0;
        for (unsigned j = 0; j < 8; ++j)
            if (mask & (1u << j)) out[mask][k++] = static_cast<std::uint8_t>(j);
        for (; k < 8; ++k) out[mask][k] = 0x80;
    }
    return out;
}();

// Eight UTF-16 units (in the processor's order) to UTF-8 at `w` when all are
// below U+0800 (one- and two-byte forms): each unit's two-byte form is built
// in place and the second byte dropped for units below U+0080, by one
// shuffle per four units. Writes at most sixteen bytes and moves `w` past
// the text; false, moving nothing, when a unit is from U+0800.
__attribute__((target("ssse3,popcnt"))) inline bool small_units_to_utf8(__m128i u, char*& w) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i small = _mm_cmpeq_epi16(_mm_and_si128(u, _mm_set1_epi16(static_cast<short>(0xF800))), zero);
    if (_mm_movemask_epi8(small) != 0xFFFF) return false;
    const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(u, _mm_set1_epi16(static_cast<short>(0xFF80))), zero);
    const __m128i first =
        _mm_or_si128(_mm_and_si128(ascii, u),
                     _mm_andnot_si128(ascii, _mm_or_si128(_mm_srli_epi16(u, 6), _mm_set1_epi16(0xC0))));
    const __m128i second = _mm_or_si128(_mm_and_si128(u, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
    const __m128i forms = _mm_or_si128(first, _mm_slli_epi16(second, 8));
    const unsigned keep = 0x5555u | (~static_cast<unsigned>(_mm_movemask_epi8(ascii)) & 0xAAAAu);
    const __m128i low_places = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kKeptPlaces[keep & 0xFF].data()));
    const __m128i high_places = _mm_add_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kKeptPlaces[keep >> 8].data())), _mm_set1_epi8(8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(forms, low_places));
    w += _mm_popcnt_u32(keep & 0xFF);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(forms, high_places));
    w += _mm_popcnt_u32(keep >> 8);
    return true;
}
#endif

// How many of the eight bytes at `p` come before the first byte from 0x80.
inline std::size_t ascii_run(const void* p) {
    std::uint64_t eight;
    std::memcpy(&eight, p, 8);
    const std::uint64_t high = eight & 0x8080808080808080ULL;
    if (high == 0) return 8;
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::size_t>(std::countr_zero(high)) / 8;
    else return static_cast<std::size_t>(std::countl_zero(high)) / 8;
}

// Writes the UTF-8 form of a code point (one to four bytes) at `w`; returns
// the position after it.
char* put_utf8(char* w, char32_t c);

// One step of UTF-8 decoding at `pos`: a code point and its length, or an invalid
// sequence of `error_length` bytes, or a sequence cut off by the end of the text.
struct Utf8Step {
    char32_t code_point;
    std::size_t length;        // 0 on error
    std::size_t error_length;  // bytes of the invalid sequence
    bool incomplete;
};

Utf8Step next_utf8(std::string_view text, std::size_t pos);
// The validation error text for malformed UTF-8, or nothing when valid.
std::optional<std::string> validate_utf8(std::string_view text);
std::expected<std::string, std::string> decode_utf16be(ByteSpan bytes);
// UTF-16 big-endian bytes to UTF-16 units, with the errors of decode_utf16be.
std::expected<std::u16string, std::string> utf16be_to_utf16(ByteSpan bytes);
// UTF-8 to UTF-16 units; the error is validate_utf8's text.
std::expected<std::u16string, std::string> utf8_to_utf16(std::string_view text);

}  // namespace zezuz::ccsid::detail
