#pragma once
// Building datastream frames byte by byte, for the codec tests of this suite.

#include "base/secure_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zezuz::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(const base::SecureBuffer& b) { return Bytes(b.begin(), b.end()); }

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<std::uint16_t>(v));
}
inline void add16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void add32(Bytes& b, std::uint32_t v) {
    add16(b, static_cast<std::uint16_t>(v >> 16));
    add16(b, static_cast<std::uint16_t>(v));
}
inline void add(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A reply frame: header with the given id and server, `body` from offset 20, length fixed up.
inline Bytes reply(std::uint16_t id, const Bytes& body, std::uint16_t server = 0xE008) {
    Bytes r(20, 0);
    put16(r, 6, server);
    put16(r, 18, id);
    add(r, body);
    put32(r, 0, static_cast<std::uint32_t>(r.size()));
    return r;
}

}  // namespace zezuz::testing
