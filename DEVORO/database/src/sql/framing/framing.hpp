#pragma once
// Reads one reply frame of the database server: the 4-byte length, checked
// against the bounds before anything is allocated, then exactly the rest.

#include "ZEZUZ/src/connection/transport.hpp"
#include "ZEZUZ/src/host_service/frame_buffer.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string_view>

namespace devoro::sql::framing {

// A length below 20 or above `max_length` is InvalidData "invalid <label> packet
// length N"; the stream ending inside the frame is UnexpectedEof "early eof".
boost::asio::awaitable<std::expected<zezuz::host_service::FrameBuffer, base::IoError>> read_reply_frame(
    zezuz::connection::HostTransport& connection, std::string_view label, std::size_t max_length);

}  // namespace devoro::sql::framing
