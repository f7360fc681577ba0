#pragma once
// What the reader, the writer and the rewriter of this folder share; not for
// use outside it.

#include "base/json/reader.hpp"

#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base::json::detail {

#if defined(__x86_64__)
// Whether this processor runs the 32-byte (AVX2) scans of string literals.
inline const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// The bytes of `v` at which a string literal's plain run stops: quotes,
// backslashes, control bytes and bytes from 0x80 (a signed compare puts
// those below the space).
__attribute__((target("avx2"))) inline __m256i literal_stops32(__m256i v) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                           _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
                           _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v));
}
#endif

// A string value of `mark` followed by `text` (a mark holds bytes no UTF-8
// text can, so the value can only be made here); the text after the mark of
// a value that starts with it, none for every other value.
boost::json::value marked_value(std::string_view mark, std::string_view text, boost::json::storage_ptr storage = {});
std::optional<std::string_view> marked_text(const boost::json::value& value, std::string_view mark);

// The parser settings every reader uses: strict JSON within the depth bound.
boost::json::parse_options parse_options_of(const ReadOptions& options);

// The refusal of a text longer than `options.max_bytes`.
JsonError too_large(std::size_t size, const ReadOptions& options);

// The refusal, if any, of a text of `size` bytes that the parser stopped on
// after `used` bytes with `ec`: `failure` is a handler's own refusal, which
// tells more than the parser's code; `complete` says that a whole value was
// read.
std::optional<JsonError> refusal(const std::optional<JsonError>& failure, boost::json::error_code ec,
                                 std::size_t used, std::size_t size, bool complete, const ReadOptions& options);

// The length of the leading run of `text` that a string literal holds as it
// is: no quote, backslash or control character, and with `AsciiOnly` no byte
// from 0x80 either (so that its UTF-8 can be checked apart). Inline: the
// readers call it once per run, and runs between escapes are short.
template <bool AsciiOnly>
inline std::size_t plain_run(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a long string is mostly one run.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i last_control = _mm_set1_epi8(0x1F);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        if constexpr (AsciiOnly) {
            // A signed compare: bytes from 0x80 are negative, so below 0x20 too.
            stop = _mm_or_si128(stop, _mm_cmplt_epi8(v, space));
        } else {
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
        }
        const int mask = _mm_movemask_epi8(stop);
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < n; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (b < 0x20 || b == '"' || b == '\\' || (AsciiOnly && b >= 0x80)) break;
    }
    return i;
}

// The one scan quickly_accepted_literal tries first on a literal's body
// (what lies between its quotes): printable ASCII with two-byte escapes
// only, a block at a time (`wide`: 32 bytes with AVX2 where the processor
// has it, else 16). Whether that body is the writer's text of the string
// (no escaped slash); none when it holds anything else (a \u escape, a byte
// from 0x80, a control byte, a quote no backslash escapes, another escape,
// a backslash escaping the closing quote), which the full pass decides.
std::optional<bool> ascii_literal_body(std::string_view body, bool wide = true);

// Appends the escape of one byte that a string literal cannot hold as it is
// (a quote, a backslash or a control character).
void append_escape(std::string& out, unsigned char c);

// The text the writer gives for a double (see writer.hpp), in `text`.
inline constexpr std::size_t kDoubleTextBytes = 64;
std::string_view double_text(double d, char (&text)[kDoubleTextBytes]);

// Appends the body of a string literal (no quotes) for text already known to
// be UTF-8: only quotes, backslashes and control characters are escaped.
void append_escaped(std::string& out, std::string_view utf8);

}  // namespace base::json::detail
