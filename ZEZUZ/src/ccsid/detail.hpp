#pragma once
// Internal helpers of the CCSID module.

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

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
