#pragma once
// The header of the WebSocket frame a server sends a text in: the page's
// frames are made where their texts are decoded (FrameTexts) and by the
// connection's held writes, byte for byte as the WebSocket layer makes them.

#include <cstddef>
#include <cstdint>

namespace quovanta::subsystems::protocol {

inline constexpr std::size_t kMaxTextFrameHeader = 10;

// The header of a final, unmasked text frame of `size` bytes (RFC 6455 5.2:
// FIN and the text opcode, then the length in its shortest form), into
// `out`; its length (2, 4 or 10).
constexpr std::size_t text_frame_header(std::size_t size, unsigned char (&out)[kMaxTextFrameHeader]) {
    out[0] = 0x81;
    if (size <= 125) {
        out[1] = static_cast<unsigned char>(size);
        return 2;
    }
    if (size <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(size >> 8);
        out[3] = static_cast<unsigned char>(size);
        return 4;
    }
    out[1] = 127;
    for (int k = 0; k < 8; ++k) out[2 + k] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * k));
    return 10;
}

}  // namespace quovanta::subsystems::protocol
