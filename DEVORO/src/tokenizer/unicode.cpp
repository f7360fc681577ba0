/*
 * Decodes UTF-8 by hand and classifies characters, settling ASCII with plain comparisons and
 * asking ICU's property tables about the rest. The class tests take decoded characters, not bytes,
 * so a caller decodes first and then advances by the returned length, as is_white_space_only does.
 */
#include "DEVORO/src/tokenizer/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <string>

namespace devoro::tokenizer {

DecodedChar decode_utf8(std::string_view text, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const unsigned char b0 = bytes[offset];
    if (b0 < 0x80) return {b0, 1};

    std::uint32_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        value = b0 & 0x1F;
        minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        value = b0 & 0x0F;
        minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        value = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    // Subtracting keeps the check free of overflow, since offset is below size. A sequence cut off
    // by the end of the text yields one replacement character per byte.
    if (size - offset < length) return {0xFFFD, 1};
    for (std::uint32_t i = 1; i < length; ++i) {
        const unsigned char b = bytes[offset + i];
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        value = (value << 6) | (b & 0x3F);
    }
    // The lead byte alone doesn't rule out overlong forms or surrogates: E0 80 AF decodes to 0x2F,
    // below the three-byte minimum 0x800, and ED A0 80 gives 0xD800.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {0xFFFD, 1};
    }
    return {value, length};
}

bool is_white_space(char32_t c) {
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphabetic(char32_t c) {
    // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61, while '@' (0x40)
    // becomes 0x60, just below 'a'.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric_category(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    if (c > 0x10FFFF) return false;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space_only(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto ch = decode_utf8(text, offset);
        // A malformed byte decodes as U+FFFD, which is not white space, so it makes the answer
        // false.
        if (!is_white_space(ch.value)) return false;
        offset += ch.length;
    }
    return true;
}

std::string_view unicode_version() {
    // Built once on the first call; being static, it keeps the returned view valid afterwards.
    static const std::string version = [] {
        UVersionInfo info;
        u_getUnicodeVersion(info);
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%u.%u", static_cast<unsigned>(info[0]), static_cast<unsigned>(info[1]));
        return std::string(buffer);
    }();
    return version;
}

}  // namespace devoro::tokenizer
