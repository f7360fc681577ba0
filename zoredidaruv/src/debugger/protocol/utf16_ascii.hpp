#pragma once
// Sixteen UTF-16BE characters taken at once: the debug server's texts are
// UTF-16BE and nearly all ASCII, and a window's decoder checks and narrows
// them sixteen characters (32 bytes) a step.

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace zoredidaruv::debugger::protocol {

// The low bytes of the sixteen characters at `in` (32 bytes readable): the
// characters themselves where they are ASCII.
inline __m128i low_bytes16(const std::uint8_t* in) {
    const __m128i low_half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i high_half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    // Read little-endian, each character is its high byte, then its low one.
    return _mm_packus_epi16(_mm_srli_epi16(low_half, 8), _mm_srli_epi16(high_half, 8));
}

}  // namespace zoredidaruv::debugger::protocol
#endif
