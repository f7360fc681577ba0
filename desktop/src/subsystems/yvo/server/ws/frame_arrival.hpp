#pragma once
// Where the peer's WebSocket frames begin and end in the bytes read from it,
// followed without keeping them (RFC 6455 5.2: two bytes, the extended
// length, the masking key, then the payload). The connection's reads use it
// to bound how long a begun frame may take to arrive. Pure: no I/O.
//
// A header the WebSocket layer refuses (reserved bits, an unmasked client
// frame, a length with its top bit set) is followed all the same: the layer
// fails that connection anyway.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quovanta::yvo::ws {

class FrameArrival {
public:
    // The next bytes read from the peer.
    void arrived(std::string_view bytes) {
        while (!bytes.empty()) {
            if (payload_left_ > 0) {
                const auto take = std::min<std::uint64_t>(payload_left_, bytes.size());
                payload_left_ -= take;
                bytes.remove_prefix(static_cast<std::size_t>(take));
                if (payload_left_ == 0) ++whole_;
                continue;
            }
            header_byte(static_cast<unsigned char>(bytes.front()));
            bytes.remove_prefix(1);
        }
    }

    // Part of a frame has arrived, not all of it.
    bool within_frame() const { return header_have_ > 0 || payload_left_ > 0; }
    // The frames that have arrived whole.
    std::uint64_t whole() const { return whole_; }

private:
    void header_byte(unsigned char byte) {
        ++header_have_;
        if (header_have_ == 1) return;
        if (header_have_ == 2) {
            const unsigned short_length = byte & 0x7f;
            const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
            header_need_ = 2 + extended + ((byte & 0x80) ? 4 : 0);
            length_ = extended == 0 ? short_length : 0;
            length_bytes_left_ = extended;
        } else if (length_bytes_left_ > 0) {
            length_ = (length_ << 8) | byte;
            --length_bytes_left_;
        }
        if (header_have_ < header_need_) return;
        header_have_ = 0;
        payload_left_ = length_;
        if (payload_left_ == 0) ++whole_;
    }

    std::size_t header_have_ = 0;
    std::size_t header_need_ = 2;
    std::size_t length_bytes_left_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t payload_left_ = 0;
    std::uint64_t whole_ = 0;
};

}  // namespace quovanta::yvo::ws
