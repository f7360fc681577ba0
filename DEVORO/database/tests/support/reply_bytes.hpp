#pragma once
// Database-server replies built byte by byte for tests: a header and template
// of the reply layout, then LL/CP sections, and an SQLCA with chosen fields.

#include "base/bytes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace devoro::sql::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<std::uint16_t>(v));
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}
inline std::uint16_t get16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Upper-case hexadecimal digits of bytes.
inline std::string hex(std::span<const std::uint8_t> bytes) { return base::to_hex(bytes, base::HexCase::Upper); }

// The display text of a failed result, "<ok>" for a success.
template <class R>
std::string error_text(const R& result) {
    return result ? std::string("<ok>") : result.error().display();
}

struct Section {
    std::uint16_t code_point;
    Bytes data;
};

// A statement reply: id 0x2800, the handle and function words as given.
inline Bytes statement_reply(std::uint32_t correlation, std::uint16_t function, std::uint16_t handle,
                             const std::vector<Section>& sections = {}, std::uint16_t error_class = 0,
                             std::int32_t return_code = 0) {
    Bytes b(40, 0);
    put16(b, 6, 0xE004);
    put32(b, 12, correlation);
    put16(b, 16, 20);
    put16(b, 18, 0x2800);
    put16(b, 28, handle);
    put16(b, 30, function);
    put16(b, 32, function);
    put16(b, 34, error_class);
    put32(b, 36, static_cast<std::uint32_t>(return_code));
    for (const auto& s : sections) {
        Bytes head(6);
        put32(head, 0, static_cast<std::uint32_t>(6 + s.data.size()));
        put16(head, 4, s.code_point);
        b.insert(b.end(), head.begin(), head.end());
        b.insert(b.end(), s.data.begin(), s.data.end());
    }
    put32(b, 0, static_cast<std::uint32_t>(b.size()));
    return b;
}

// EBCDIC (CCSID 37) bytes of letters, digits, space and - . : _ (anything else as '?').
inline Bytes ebcdic(std::string_view text) {
    Bytes out;
    for (char c : text) {
        if (c >= 'A' && c <= 'I') out.push_back(static_cast<std::uint8_t>(0xC1 + (c - 'A')));
        else if (c >= 'J' && c <= 'R') out.push_back(static_cast<std::uint8_t>(0xD1 + (c - 'J')));
        else if (c >= 'S' && c <= 'Z') out.push_back(static_cast<std::uint8_t>(0xE2 + (c - 'S')));
        else if (c >= '0' && c <= '9') out.push_back(static_cast<std::uint8_t>(0xF0 + (c - '0')));
        else if (c == ' ') out.push_back(0x40);
        else if (c >= 'a' && c <= 'i') out.push_back(static_cast<std::uint8_t>(0x81 + (c - 'a')));
        else if (c >= 'j' && c <= 'r') out.push_back(static_cast<std::uint8_t>(0x91 + (c - 'j')));
        else if (c >= 's' && c <= 'z') out.push_back(static_cast<std::uint8_t>(0xA2 + (c - 's')));
        else if (c == '-') out.push_back(0x60);
        else if (c == '.') out.push_back(0x4B);
        else if (c == ':') out.push_back(0x7A);
        else if (c == '_') out.push_back(0x6D);
        else out.push_back(0x6F);  // '?'
    }
    return out;
}

// An SQLCA of `length` bytes with SQLCODE, SQLSTATE (CCSID 37) and the word at 112.
inline Bytes sqlca(std::int32_t sqlcode, std::string_view sqlstate, std::size_t length = 136,
                   std::uint32_t position = 0, std::uint8_t byte6 = 0) {
    Bytes b(length, 0);
    if (length > 6) b[6] = byte6;
    if (length >= 16) put32(b, 12, static_cast<std::uint32_t>(sqlcode));
    if (length >= 116) put32(b, 112, position);
    if (length >= 136) {
        const Bytes state = ebcdic(sqlstate);
        std::copy(state.begin(), state.end(), b.begin() + 131);
    }
    return b;
}

}  // namespace devoro::sql::testing

namespace devoro::sql::testing {

// The data of reply parameter 0x3804: two leading bytes, then the attributes.
struct Attributes {
    std::uint16_t date_format = 5, date_separator = 1, time_format = 2, time_separator = 1;
    std::uint16_t naming = 0, commitment = 0, ccsid = 37;
    std::string_view release = "V7R5M00000";
    std::string_view job = "QZDASOINITQUSER     123456";
    std::size_t length = 2 + 114;

    Bytes bytes() const {
        Bytes b(std::max<std::size_t>(length, 2 + 114), 0);
        const std::size_t a = 2;
        put16(b, a + 0, date_format);
        put16(b, a + 2, date_separator);
        put16(b, a + 4, time_format);
        put16(b, a + 6, time_separator);
        put16(b, a + 10, naming);
        put16(b, a + 14, commitment);
        put16(b, a + 19, ccsid);
        const Bytes r = ebcdic(release);
        std::copy(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(r.size(), 10)),
                  b.begin() + a + 50);
        const Bytes j = ebcdic(job);
        std::copy(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(j.size(), 26)),
                  b.begin() + a + 88);
        b.resize(length);
        return b;
    }
};

// A start-up reply: id, correlation 0, the return code at 20, then `rest`.
inline Bytes startup_reply(std::uint16_t id, std::uint32_t rc, const Bytes& rest = {}) {
    Bytes b(24, 0);
    b.reserve(24 + rest.size());  // g++ 12 at link time warns of the insert's growth path otherwise
    put16(b, 6, 0xE004);
    put16(b, 18, id);
    put32(b, 20, rc);
    b.insert(b.end(), rest.begin(), rest.end());
    put32(b, 0, static_cast<std::uint32_t>(b.size()));
    return b;
}

}  // namespace devoro::sql::testing
