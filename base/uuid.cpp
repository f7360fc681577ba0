/*
 * Turns UUIDs into text and back, and makes random version 4 ones. parse picks the form by length
 * alone, strips any wrapper and leaves the digits to parse_digits, which parse_hyphenated also
 * uses. new_v4 passes random bytes through v4_from_bytes, which overwrites the version and variant
 * bits. Malformed text and a failed random fill both come back as an empty optional.
 */
#include "base/uuid.hpp"

#include "base/random.hpp"

#include <cerrno>

namespace base::uuid {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads two digits per byte, so "7f" gives 7 * 16 + 15 = 127. With hyphens set, one must stand
// before bytes 4, 6, 8 and 10, at text positions 8, 13, 18 and 23, and anywhere else it fails as a
// digit.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphens) {
    Uuid out;
    std::size_t at = 0;
    for (std::size_t byte = 0; byte < 16; ++byte) {
        if (hyphens && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
            if (at >= text.size() || text[at] != '-') return std::nullopt;
            ++at;
        }
        if (at + 2 > text.size()) return std::nullopt;
        const int hi = hex_value(text[at]);
        const int lo = hex_value(text[at + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.bytes[byte] = static_cast<std::uint8_t>(hi * 16 + lo);
        at += 2;
    }
    if (at != text.size()) return std::nullopt;
    return out;
}

}  // namespace

std::string Uuid::simple() const {
    std::string out;
    out.reserve(32);
    for (const auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::string Uuid::hyphenated() const {
    const std::string s = simple();
    return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

bool Uuid::is_nil() const {
    for (const auto b : bytes)
        if (b != 0) return false;
    return true;
}

Uuid v4_from_bytes(std::array<std::uint8_t, 16> bytes) {
    // Only the high bits change: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid{bytes};
}

std::optional<Uuid> new_v4() {
    std::array<std::uint8_t, 16> bytes{};
    if (!fill_random(bytes)) return std::nullopt;
    return v4_from_bytes(bytes);
}

std::optional<Uuid> parse(std::string_view text) {
    switch (text.size()) {
        case 32:
            return parse_digits(text, false);
        case 36:
            return parse_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            // Dropping the braces leaves 36 characters.
            return parse_digits(text.substr(1, 36), true);
        case 45:
            if (!text.starts_with("urn:uuid:")) return std::nullopt;
            return parse_digits(text.substr(9), true);
        default:
            return std::nullopt;
    }
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    return parse_digits(text, true);
}

}  // namespace base::uuid
