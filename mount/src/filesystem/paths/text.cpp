/*
 * Decodes UTF-8 one character at a time and builds the white-space tests and Unicode lowering on
 * that step. The ASCII helpers work on bytes instead and accept text that is not valid UTF-8.
 */
#include "mount/src/filesystem/paths/text.hpp"

#include "base/json/writer.hpp"
#include "base/utf8.hpp"

#include <unicode/uchar.h>

namespace voduzo::filesystem::paths {

std::optional<char32_t> take_code_point(std::string_view& text) {
    const std::size_t length = base::json::utf8_sequence_length(text);
    if (length == 0) return std::nullopt;
    // The step through unsigned char keeps bytes from 0x80 up from being sign-extended where char
    // is signed.
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
    char32_t c = 0;
    switch (length) {
        case 1:
            c = byte(0);
            break;
        case 2:
            // The lead byte's length bits are masked off and each continuation byte adds six bits:
            // C3 A9 gives (3 << 6) | 0x29 = U+00E9.
            c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
            break;
        case 3:
            c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
            break;
        default:
            c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
            break;
    }
    text.remove_prefix(length);
    return c;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool starts_with_white_space(std::string_view text) {
    const auto c = take_code_point(text);
    return c && is_white_space(*c);
}

bool ends_with_white_space(std::string_view text) {
    // The last character starts at the last byte that is no continuation byte.
    std::size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    // Empty text, or text made of continuation bytes alone, has no character to test.
    if (start == 0) return false;
    std::string_view last = text.substr(start - 1);
    const auto c = take_code_point(last);
    // The decoded character must reach the end of the text: in 20 80 the space decodes but a stray
    // byte remains, so the answer is false.
    return c && last.empty() && is_white_space(*c);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Lowering keeps the length, so differing sizes settle the answer without making the copies.
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::optional<std::string> unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto c = take_code_point(text);
        // One invalid sequence discards what has been lowered so far; no partial text is returned.
        if (!c) return std::nullopt;
        const auto lower = static_cast<std::uint32_t>(u_tolower(static_cast<UChar32>(*c)));
        // The encoded length may change, so the reserved size is only an estimate: U+023A takes
        // two bytes, its lower case U+2C65 three.
        base::append_utf8(out, lower);
    }
    return out;
}

}  // namespace voduzo::filesystem::paths
