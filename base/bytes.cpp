/*
 * Renders a failed read and a span of bytes as text, in a sentence and in hexadecimal digits.
 */
#include "base/bytes.hpp"

namespace base {

std::string BoundsError::message() const {
    return "need " + std::to_string(wanted) + " bytes at offset " + std::to_string(offset) + ", " +
           std::to_string(available) + " available";
}

std::string to_hex(ByteSpan bytes, HexCase letters) {
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const std::uint8_t b : bytes) {
        // The high four bits come first, so 0x3C becomes "3c".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace base
