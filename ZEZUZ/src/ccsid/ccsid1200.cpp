// UTF-16 (CCSID 1200) and UTF-8 (CCSID 1208) conversion.
#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/src/ccsid/detail.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(ZEZUZ_CCSID_SSSE3)
#include <immintrin.h>
#endif

namespace zezuz::ccsid {

namespace detail {

char* put_utf8(char* w, char32_t c) {
    if (c < 0x80) {
        *w++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *w++ = static_cast<char>(0xC0 | (c >> 6));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (c >> 12));
        *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (c >> 18));
        *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return w;
}

namespace {

// The well-formed two- and three-byte UTF-8 forms at `p` (with `left` bytes
// from there): the code point and the length, or length 0 for anything else
// (four-byte forms, errors, a cut-off end), which the caller then hands to
// next_utf8. Keeps the common Latin and BMP characters out of the general step.
struct ShortForm {
    char32_t c;
    std::size_t length;
};

inline ShortForm short_form(const std::uint8_t* p, std::size_t left) {
    const std::uint8_t b0 = p[0];
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left >= 2 && (p[1] & 0xC0) == 0x80) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
        return {0, 0};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3) {
        const std::uint8_t b1 = p[1];
        const std::uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const std::uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
        if (b1 >= lo && b1 <= hi && (p[2] & 0xC0) == 0x80)
            return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (p[2] & 0x3F)), 3};
    }
    return {0, 0};
}

}  // namespace

}  // namespace detail

void append_utf8(std::string& out, char32_t c) {
    char form[4];
    out.append(form, detail::put_utf8(form, c));
}

namespace detail {

Utf8Step next_utf8(std::string_view text, std::size_t pos) {
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::size_t left = text.size() - pos;
    const std::uint8_t b0 = at(pos);
    if (b0 < 0x80) return {b0, 1, 0, false};
    auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2) return {0, 0, 0, true};
        if (!cont(at(pos + 1))) return {0, 0, 1, false};
        return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(pos + 1) & 0x3F)), 2, 0, false};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 2) return {0, 0, 0, true};
        const std::uint8_t b1 = at(pos + 1);
        const std::uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const std::uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
        if (b1 < lo || b1 > hi) return {0, 0, 1, false};
        if (left < 3) return {0, 0, 0, true};
        if (!cont(at(pos + 2))) return {0, 0, 2, false};
        return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (at(pos + 2) & 0x3F)), 3, 0, false};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 2) return {0, 0, 0, true};
        const std::uint8_t b1 = at(pos + 1);
        const std::uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
        const std::uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (b1 < lo || b1 > hi) return {0, 0, 1, false};
        if (left < 3) return {0, 0, 0, true};
        if (!cont(at(pos + 2))) return {0, 0, 2, false};
        if (left < 4) return {0, 0, 0, true};
        if (!cont(at(pos + 3))) return {0, 0, 3, false};
        return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((at(pos + 2) & 0x3F) << 6) |
                                      (at(pos + 3) & 0x3F)),
                4, 0, false};
    }
    return {0, 0, 1, false};
}

std::optional<std::string> validate_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (pos + 8 <= text.size()) {
            const std::size_t run = ascii_run(text.data() + pos);
            pos += run;
            if (run == 8) continue;
        }
        const Utf8Step step = next_utf8(text, pos);
        if (step.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(pos);
        if (step.length == 0)
            return "invalid utf-8 sequence of " + std::to_string(step.error_length) + " bytes from index " +
                   std::to_string(pos);
        pos += step.length;
    }
    return std::nullopt;
}

namespace {

bool is_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDFFF; }
bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

constexpr std::string_view kLoneSurrogate = "invalid UTF-16 data: invalid utf-16: lone surrogate found";

}  // namespace

#if defined(ZEZUZ_CCSID_SSSE3)
namespace {

// For each set of eight 16-bit places (a bit each), the bytes of the places
// that are set in order, then 0x80: gathers the kept units of eight to the
// front.
constexpr std::array<std::array<std::uint8_t, 16>, 256> kKeptUnits = [] {
    std::array<std::array<std::uint8_t, 16>, 256> out{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned k = 0;
        for (unsigned j = 0; j < 8; ++j) {
            if (!(mask & (1u << j))) continue;
            out[mask][k++] = static_cast<std::uint8_t>(2 * j);
            out[mask][k++] = static_cast<std::uint8_t>(2 * j + 1);
        }
        for (; k < 16; ++k) out[mask][k] = 0x80;
    }
    return out;
}();

// Eight UTF-16 big-endian units at a time to UTF-8 while none is a
// surrogate (one- to three-byte forms; the shorter step while all are below
// U+0800), from unit `i` while the output has 32 bytes of room before
// `limit`; returns the unit where it stopped.
__attribute__((target("ssse3,popcnt"))) std::size_t utf16be_chunks_to_utf8(const std::uint8_t* in,
                                                                           std::size_t units, std::size_t i,
                                                                           char*& out, const char* limit) {
    char* w = out;
    while (i + 8 <= units && w + 32 <= limit) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        const __m128i u = _mm_or_si128(_mm_slli_epi16(raw, 8), _mm_srli_epi16(raw, 8));
        if (!small_units_to_utf8(u, w) && !bmp_units_to_utf8(u, w)) break;
        i += 8;
    }
    out = w;
    return i;
}

// Sixteen bytes of UTF-8 at a time to UTF-16 while they hold only one-, two-
// and three-byte forms, from `pos` while 18 bytes of text are left; returns
// where it stopped (at sixteen bytes it does not take: a four-byte form or
// anything malformed, which the caller's general step then reports). The
// form of all sixteen bytes is checked at once, each byte's character is
// worked out as if it started one, and the units of the bytes that do start
// one are gathered by a shuffle: no branch per character.
__attribute__((target("ssse3,popcnt"))) std::size_t utf8_chunks_to_utf16(const std::uint8_t* in, std::size_t n,
                                                                         std::size_t pos, char16_t*& out) {
    char16_t* w = out;
    const __m128i zero = _mm_setzero_si128();
    while (pos + 18 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos));
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (high == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 8), _mm_unpackhi_epi8(v, zero));
            w += 16;
            pos += 16;
            continue;
        }
        const __m128i cont_v = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xC0))),
                                              _mm_set1_epi8(static_cast<char>(0x80)));
        const __m128i past_c2 = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(0xC2)));
        const __m128i lead2_v = _mm_cmpeq_epi8(_mm_min_epu8(past_c2, _mm_set1_epi8(0x1D)), past_c2);
        const __m128i lead3_v = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xF0))),
                                               _mm_set1_epi8(static_cast<char>(0xE0)));
        const auto cont = static_cast<unsigned>(_mm_movemask_epi8(cont_v));
        auto lead2 = static_cast<unsigned>(_mm_movemask_epi8(lead2_v));
        auto lead3 = static_cast<unsigned>(_mm_movemask_epi8(lead3_v));
        if ((high & ~(cont | lead2 | lead3)) != 0) break;
        // A character that does not end within the sixteen is left for the
        // next.
        unsigned taken = 0xFFFF;
        std::size_t taken_bytes = 16;
        if ((lead2 | lead3) & 0x8000) {
            taken = 0x7FFF;
            taken_bytes = 15;
        } else if (lead3 & 0x4000) {
            taken = 0x3FFF;
            taken_bytes = 14;
        }
        lead2 &= taken;
        lead3 &= taken;
        if ((cont & taken) != ((((lead2 | lead3) << 1) | (lead3 << 2)) & taken)) break;
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos + 1));
        const unsigned starts = ~cont & taken;
        __m128i low;
        __m128i high_units;
        if (lead3 == 0) {
            // Latin and other two-byte forms only (the usual case).
            auto units_of = [&](__m128i b0, __m128i b1, __m128i m2) {
                const __m128i two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, _mm_set1_epi16(0x1F)), 6),
                                                 _mm_and_si128(b1, _mm_set1_epi16(0x3F)));
                return _mm_or_si128(_mm_and_si128(m2, two), _mm_andnot_si128(m2, b0));
            };
            low = units_of(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(next, zero),
                           _mm_unpacklo_epi8(lead2_v, lead2_v));
            high_units = units_of(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(next, zero),
                                  _mm_unpackhi_epi8(lead2_v, lead2_v));
        } else {
            // E0 must be followed by A0-BF (no overlong form), ED by 80-9F
            // (no surrogate).
            const auto e0 = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE0)))));
            const auto ed = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xED)))));
            const auto next_low = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_min_epu8(next, _mm_set1_epi8(static_cast<char>(0x9F))), next)));
            if (((e0 & next_low) | (ed & ~next_low)) & lead3) break;
            const __m128i next2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos + 2));
            auto units_of = [&](__m128i b0, __m128i b1, __m128i b2, __m128i m2, __m128i m3) {
                const __m128i t1 = _mm_and_si128(b1, _mm_set1_epi16(0x3F));
                const __m128i t2 = _mm_and_si128(b2, _mm_set1_epi16(0x3F));
                const __m128i two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, _mm_set1_epi16(0x1F)), 6), t1);
                const __m128i three =
                    _mm_or_si128(_mm_or_si128(_mm_slli_epi16(b0, 12), _mm_slli_epi16(t1, 6)), t2);
                return _mm_or_si128(_mm_or_si128(_mm_and_si128(m2, two), _mm_and_si128(m3, three)),
                                    _mm_andnot_si128(_mm_or_si128(m2, m3), b0));
            };
            low = units_of(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(next, zero), _mm_unpacklo_epi8(next2, zero),
                           _mm_unpacklo_epi8(lead2_v, lead2_v), _mm_unpacklo_epi8(lead3_v, lead3_v));
            high_units = units_of(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(next, zero),
                                  _mm_unpackhi_epi8(next2, zero), _mm_unpackhi_epi8(lead2_v, lead2_v),
                                  _mm_unpackhi_epi8(lead3_v, lead3_v));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                         _mm_shuffle_epi8(low, _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                   kKeptUnits[starts & 0xFF].data()))));
        w += _mm_popcnt_u32(starts & 0xFF);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                         _mm_shuffle_epi8(high_units, _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                          kKeptUnits[starts >> 8].data()))));
        w += _mm_popcnt_u32(starts >> 8);
        pos += taken_bytes;
    }
    out = w;
    return pos;
}

}  // namespace
#endif

std::expected<std::string, std::string> decode_utf16be(ByteSpan bytes) {
    if (bytes.size() % 2 != 0) return std::unexpected(std::string("UTF-16 data has an odd byte length"));
    const std::size_t units = bytes.size() / 2;
    const std::uint8_t* in = bytes.data();
    auto unit = [&](std::size_t i) { return static_cast<char32_t>((in[2 * i] << 8) | in[2 * i + 1]); };
    std::string out;
    out.reserve(bytes.size());
    char buffer[kBlock + 16];
    char* w = buffer;
    std::size_t i = 0;
#if defined(ZEZUZ_CCSID_SSSE3)
    const bool shuffle = has_byte_shuffle();
    // Units before this go one step at a time (the chunks did not take them).
    std::size_t single_until = 0;
#endif
    while (i < units) {
        if (w + 32 > buffer + kBlock) {
            out.append(buffer, w);
            w = buffer;
        }
#if defined(ZEZUZ_CCSID_SSSE3)
        if (shuffle && i >= single_until) {
            i = utf16be_chunks_to_utf8(in, units, i, w, buffer + kBlock);
            if (i >= units) break;
            if (w + 32 > buffer + kBlock) continue;
            single_until = i + 8;
        }
#endif
#if defined(__SSE2__)
        // Sixteen units below U+0080 at a time: their high bytes are zero and
        // their low bytes are the UTF-8 text.
        // The run of such units from here; the bytes after the run are
        // written over later (the buffer keeps sixteen bytes spare).
        if (i + 16 <= units && in[2 * i] == 0 && in[2 * i + 1] < 0x80) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
            // Per unit, zero when it is ASCII.
            const __m128i not_ascii = _mm_set1_epi16(static_cast<short>(0x80FF));
            const __m128i zero = _mm_setzero_si128();
            const __m128i ascii_a = _mm_cmpeq_epi16(_mm_and_si128(a, not_ascii), zero);
            const __m128i ascii_b = _mm_cmpeq_epi16(_mm_and_si128(b, not_ascii), zero);
            const auto ascii = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(ascii_a, ascii_b)));
            const __m128i text = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), text);
            const std::size_t run = ascii == 0xFFFF ? 16 : static_cast<std::size_t>(std::countr_one(ascii));
            w += run;
            i += run;
            continue;
        }
#endif
        char32_t c = unit(i);
        if (c < 0x80) {
            *w++ = static_cast<char>(c);
            ++i;
            continue;
        }
        if (is_surrogate(c)) {
            if (!is_high_surrogate(c) || i + 1 == units || !is_low_surrogate(unit(i + 1)))
                return std::unexpected(std::string(kLoneSurrogate));
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        }
        w = put_utf8(w, c);
        ++i;
    }
    out.append(buffer, w);
    return out;
}

std::expected<std::u16string, std::string> utf16be_to_utf16(ByteSpan bytes) {
    if (bytes.size() % 2 != 0) return std::unexpected(std::string("UTF-16 data has an odd byte length"));
    auto unit = [&](std::size_t i) { return static_cast<char16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]); };
    // The size handed to the operation can be the grown capacity rather than
    // the size asked for (libstdc++ 12), so the operation keeps its own.
    const std::size_t units = bytes.size() / 2;
    bool lone = false;
    std::u16string out;
    out.resize_and_overwrite(units, [&](char16_t* p, std::size_t) {
        for (std::size_t i = 0; i < units; ++i) {
            p[i] = unit(i);
            if (!is_surrogate(p[i])) continue;
            if (!is_high_surrogate(p[i]) || i + 1 == units || !is_low_surrogate(unit(i + 1))) {
                lone = true;
                return std::size_t{0};
            }
            ++i;
            p[i] = unit(i);
        }
        return units;
    });
    if (lone) return std::unexpected(std::string(kLoneSurrogate));
    return out;
}

std::expected<std::u16string, std::string> utf8_to_utf16(std::string_view text) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    bool invalid = false;
    std::u16string out;
    // No text has more UTF-16 units than UTF-8 bytes. The size handed to the
    // operation can be the grown capacity (libstdc++ 12), so it keeps its own.
    out.resize_and_overwrite(n, [&](char16_t* p, std::size_t) {
        char16_t* w = p;
        std::size_t pos = 0;
#if defined(ZEZUZ_CCSID_SSSE3)
        const bool shuffle = has_byte_shuffle();
        // Bytes before this go one step at a time (the chunks did not take them).
        std::size_t single_until = 0;
#endif
        while (pos < n) {
#if defined(ZEZUZ_CCSID_SSSE3)
            if (shuffle && pos >= single_until) {
                pos = utf8_chunks_to_utf16(in, n, pos, w);
                if (pos >= n) break;
                single_until = pos + 16;
            }
#endif
            const std::uint8_t b0 = in[pos];
#if defined(__SSE2__)
            // The ASCII run from here, sixteen bytes at a time: all sixteen
            // are widened and the units after the run are written over later
            // (the output is never ahead of the input, so they have room).
            if (b0 < 0x80 && pos + 16 <= n) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos));
                const __m128i zero = _mm_setzero_si128();
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_unpacklo_epi8(v, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 8), _mm_unpackhi_epi8(v, zero));
                const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
                const std::size_t run = high == 0 ? 16 : static_cast<std::size_t>(std::countr_zero(high));
                w += run;
                pos += run;
                continue;
            }
#endif
            if (b0 < 0x80) {
                *w++ = b0;
                ++pos;
                continue;
            }
            if (const ShortForm f = short_form(in + pos, n - pos); f.length) {
                *w++ = static_cast<char16_t>(f.c);
                pos += f.length;
                continue;
            }
            const Utf8Step step = next_utf8(text, pos);
            if (step.length == 0) {
                invalid = true;
                return std::size_t{0};
            }
            if (step.code_point >= 0x10000) {
                const char32_t v = step.code_point - 0x10000;
                *w++ = static_cast<char16_t>(0xD800 + (v >> 10));
                *w++ = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
            } else {
                *w++ = static_cast<char16_t>(step.code_point);
            }
            pos += step.length;
        }
        return static_cast<std::size_t>(w - p);
    });
    if (invalid) return std::unexpected(validate_utf8(text).value_or("invalid utf-8"));
    return out;
}

}  // namespace detail

std::size_t utf16be_length(std::string_view text) {
    std::size_t bytes = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const detail::Utf8Step step = detail::next_utf8(text, pos);
        bytes += (step.length && step.code_point >= 0x10000) ? 4 : 2;
        pos += step.length ? step.length : 1;
    }
    return bytes;
}

std::size_t encode_utf16be_to(std::string_view text, std::uint8_t* out) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::uint8_t* w = out;
    auto put = [&](char32_t u) {
        w[0] = static_cast<std::uint8_t>(u >> 8);
        w[1] = static_cast<std::uint8_t>(u & 0xFF);
        w += 2;
    };
    std::size_t pos = 0;
    while (pos < n) {
#if defined(__SSE2__)
        // The ASCII run from here, sixteen bytes at a time, each with a zero
        // high byte before it; the units after the run are written over
        // later (the output never runs ahead of twice the input).
        if (in[pos] < 0x80 && pos + 16 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos));
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_unpacklo_epi8(zero, v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16), _mm_unpackhi_epi8(zero, v));
            const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
            const std::size_t run = high == 0 ? 16 : static_cast<std::size_t>(std::countr_zero(high));
            w += 2 * run;
            pos += run;
            continue;
        }
#endif
        if (in[pos] < 0x80) {
            put(in[pos]);
            ++pos;
            continue;
        }
        if (const detail::ShortForm f = detail::short_form(in + pos, n - pos); f.length) {
            put(f.c);
            pos += f.length;
            continue;
        }
        const detail::Utf8Step step = detail::next_utf8(text, pos);
        // Program text is UTF-8; a malformed byte is sent as U+FFFD rather than
        // being silently dropped. Every input byte yields at most two output
        // bytes (four for a four-byte sequence), so 2 * text.size() bounds it.
        const char32_t c = step.length ? step.code_point : U'\uFFFD';
        pos += step.length ? step.length : 1;
        if (c >= 0x10000) {
            const char32_t v = c - 0x10000;
            put(0xD800 + (v >> 10));
            put(0xDC00 + (v & 0x3FF));
        } else {
            put(c);
        }
    }
    return static_cast<std::size_t>(w - out);
}

Bytes encode_utf16be(std::string_view text) {
    Bytes out(text.size() * 2);
    out.resize(encode_utf16be_to(text, out.data()));
    return out;
}

}  // namespace zezuz::ccsid
