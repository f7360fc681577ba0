#pragma once
// Call-program replies as the remote-command server sends them, for parser tests.

#include <cstdint>
#include <string_view>
#include <vector>

namespace qsys_test {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

struct Output {
    Bytes data;
    std::uint32_t length;  // declared output length
    std::uint16_t usage = 12;
};

// Header (length, server id 0xE008, reply id, return code) and the outputs.
inline Bytes call_reply(const std::vector<Output>& outputs, std::uint16_t return_code = 0,
                        std::uint16_t reply_id = 0x8003) {
    Bytes b(24, 0);
    put16(b, 6, 0xE008);
    put16(b, 18, reply_id);
    put16(b, 20, return_code);
    for (const auto& o : outputs) {
        const std::size_t at = b.size();
        b.resize(at + 12 + o.data.size());
        put32(b, at, static_cast<std::uint32_t>(12 + o.data.size()));
        put16(b, at + 4, 0x1103);
        put32(b, at + 6, o.length);
        put16(b, at + 10, o.usage);
        std::copy(o.data.begin(), o.data.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 12));
    }
    put32(b, 0, static_cast<std::uint32_t>(b.size()));
    return b;
}

// EBCDIC (CCSID 37) of ASCII letters, digits, blank and a few symbols.
inline std::uint8_t ebcdic(char c) {
    if (c >= 'A' && c <= 'I') return static_cast<std::uint8_t>(0xC1 + (c - 'A'));
    if (c >= 'J' && c <= 'R') return static_cast<std::uint8_t>(0xD1 + (c - 'J'));
    if (c >= 'S' && c <= 'Z') return static_cast<std::uint8_t>(0xE2 + (c - 'S'));
    if (c >= 'a' && c <= 'i') return static_cast<std::uint8_t>(0x81 + (c - 'a'));
    if (c >= 'j' && c <= 'r') return static_cast<std::uint8_t>(0x91 + (c - 'j'));
    if (c >= 's' && c <= 'z') return static_cast<std::uint8_t>(0xA2 + (c - 's'));
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(0xF0 + (c - '0'));
    switch (c) {
        case '*':
            return 0x5C;
        case '-':
            return 0x60;
        case '.':
            return 0x4B;
        case '!':
            return 0x5A;
        case '\t':
            return 0x05;
        default:
            return 0x40;
    }
}

inline void put_text(Bytes& b, std::size_t at, std::string_view text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) b[at + i] = i < text.size() ? ebcdic(text[i]) : 0x40;
}

}  // namespace qsys_test
