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

// For each pair of four-bit sets (units from U+0080 in the low four bits,
// units from U+0800 in the high four), the bytes of four 32-bit places that
// hold one-, two- or three-byte UTF-8 forms in order, then 0x80, and in the
// last place how many bytes that is.
inline constexpr std::array<std::array<std::uint8_t, 16>, 256> kKeptForms = [] {
    std::array<std::array<std::uint8_t, 16>, 256> out{};
    for (unsigned sets = 0; sets < 256; ++sets) {
        unsigned k = 0;
        for (unsigned lane = 0; lane < 4; ++lane) {
            const unsigned length = 1 + ((sets >> lane) & 1) + ((sets >> (lane + 4)) & 1);
            for (unsigned b = 0; b < length; ++b) out[sets][k++] = static_cast<std::uint8_t>(4 * lane + b);
        }
        for (unsigned rest = k; rest < 15; ++rest) out[sets][rest] = 0x80;
        out[sets][15] = static_cast<std::uint8_t>(k);
    }
    return out;
}();

// Four units (zero-extended into 32-bit places) to their one- to three-byte
// UTF-8 forms at `w`: writes sixteen bytes and moves `w` past the text.
__attribute__((target("ssse3,popcnt"))) inline void four_bmp_units_to_utf8(__m128i c, char*& w) {
    const __m128i from_80 = _mm_cmpgt_epi32(c, _mm_set1_epi32(0x7F));
    const __m128i from_800 = _mm_cmpgt_epi32(c, _mm_set1_epi32(0x7FF));
    const __m128i low6 = _mm_set1_epi32(0x3F);
    const __m128i cont_last = _mm_or_si128(_mm_and_si128(c, low6), _mm_set1_epi32(0x80));
    const __m128i cont_mid = _mm_or_si128(_mm_and_si128(_mm_srli_epi32(c, 6), low6), _mm_set1_epi32(0x80));
    const __m128i two = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(c, 6), _mm_set1_epi32(0xC0)),
                                     _mm_slli_epi32(cont_last, 8));
    const __m128i three =
        _mm_or_si128(_mm_or_si128(_mm_srli_epi32(c, 12), _mm_set1_epi32(0xE0)),
                     _mm_or_si128(_mm_slli_epi32(cont_mid, 8), _mm_slli_epi32(cont_last, 16)));
    const __m128i forms = _mm_or_si128(
        _mm_andnot_si128(from_80, c),
        _mm_or_si128(_mm_and_si128(from_800, three), _mm_and_si128(_mm_andnot_si128(from_800, from_80), two)));
    const unsigned sets = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(from_80))) |
                          static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(from_800))) << 4;
    const __m128i places = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeptForms[sets].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(forms, places));
    w += kKeptForms[sets][15];
}

// Eight UTF-16 units (in the processor's order) to UTF-8 at `w` when none is
// a surrogate: one- to three-byte forms, four units at a time. Writes at
// most 28 bytes (24 of text) and moves `w` past the text; false, moving
// nothing, when a unit is a surrogate (the caller's general step pairs or
// refuses it).
__attribute__((target("ssse3,popcnt"))) inline bool bmp_units_to_utf8(__m128i u, char*& w) {
    const __m128i surrogate = _mm_cmpeq_epi16(_mm_and_si128(u, _mm_set1_epi16(static_cast<short>(0xF800))),
                                              _mm_set1_epi16(static_cast<short>(0xD800)));
    if (_mm_movemask_epi8(surrogate) != 0) return false;
    const __m128i zero = _mm_setzero_si128();
    four_bmp_units_to_utf8(_mm_unpacklo_epi16(u, zero), w);
    four_bmp_units_to_utf8(_mm_unpackhi_epi16(u, zero), w);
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
