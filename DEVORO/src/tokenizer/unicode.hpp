#pragma once
// UTF-8 decoding and the Unicode properties the SQL scanner tests (White_Space,
// Alphabetic, numeric general categories), from ICU.

#include <cstdint>
#include <string_view>

namespace devoro::tokenizer {

// One character decoded at an offset. Malformed UTF-8 decodes as U+FFFD one byte
// long, so a scan always moves forward.
struct DecodedChar {
    char32_t value = 0;
    std::uint32_t length = 0;
};

// The character starting at `offset`; `offset` must be below `text.size()`.
DecodedChar decode_utf8(std::string_view text, std::size_t offset);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric_category(char32_t c);

// True when every character of the text is White_Space (the empty text is true).
bool is_white_space_only(std::string_view text);

// UTF-16 code units of a character: 2 above U+FFFF, else 1.
constexpr std::uint32_t utf16_units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// The Unicode version of the property data, "major.minor" (for example "15.0").
std::string_view unicode_version();

}  // namespace devoro::tokenizer
