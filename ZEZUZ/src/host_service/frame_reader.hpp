#pragma once
// Reads length-prefixed frames from a host connection through a receive
// buffer. One receive call takes in as much as the connection has ready (up to
// the buffer), so a chain of small replies (listing entries, messages) costs
// one receive for many frames instead of two per frame; a large frame is read
// straight into its destination, past the buffer. Frames are never zero-filled
// before they are read into. The reader knows the 4-byte length prefix and the
// frame limits, nothing else of the datastream.

#include "ZEZUZ/src/connection/transport.hpp"
#include "ZEZUZ/src/host_service/frame_buffer.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zezuz::host_service {

template <class T>
using IoResult = std::expected<T, base::IoError>;

class FrameReader {
public:
    static constexpr std::size_t kBufferSize = 64 * 1024;

    // Reads one whole frame into `into`, whose storage is reused. A length below
    // 20 or above 16 MiB is refused with InvalidData "invalid <frame_name> packet
    // length N"; end of stream before the frame ends is UnexpectedEof "early
    // eof". After an InvalidData failure the transport is shut down. A failed
    // or abandoned read leaves the reader out of step with the stream: the
    // connection must not be read again.
    boost::asio::awaitable<IoResult<void>> read_frame(connection::HostTransport& transport, FrameBuffer& into,
                                                      std::string_view frame_name);

    // Bytes received beyond the frames handed out so far.
    std::size_t buffered() const { return end_ - begin_; }

private:
    // Receives until at least `n` (at most kBufferSize) bytes are buffered.
    boost::asio::awaitable<IoResult<void>> fill(connection::HostTransport& transport, std::size_t n);
    void take(std::uint8_t* out, std::size_t n);

    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace zezuz::host_service
