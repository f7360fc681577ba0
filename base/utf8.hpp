#pragma once
// A Unicode scalar value appended to a string (or written at a pointer) as
// UTF-8: the one encoder the components share (JSON escapes, UTF-16 text,
// case-mapped names).
//
//   std::string s;
//   base::append_utf8(s, 0x20AC);  // "\xE2\x82\xAC"
//
// The caller gives a scalar value (a surrogate half or a value above U+10FFFF
// is written as the same bit pattern would be, not refused).

#include <cstdint>
#include <string>

namespace base {

// The same written at `to` (room for four bytes there): the end of what was
// written.
inline char* write_utf8(char* to, std::uint32_t code) {
    if (code < 0x80) {
        *to++ = static_cast<char>(code);
    } else if (code < 0x800) {
        *to++ = static_cast<char>(0xC0 | (code >> 6));
        *to++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *to++ = static_cast<char>(0xE0 | (code >> 12));
        *to++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *to++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *to++ = static_cast<char>(0xF0 | (code >> 18));
        *to++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *to++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *to++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return to;
}

inline void append_utf8(std::string& out, std::uint32_t code) {
    char bytes[4];
    out.append(bytes, static_cast<std::size_t>(write_utf8(bytes, code) - bytes));
}

}  // namespace base
