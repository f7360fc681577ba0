#pragma once
// Whole frames over a host connection for the file service: writing one
// request datastream and reading one reply frame (20 bytes to 16 MiB) with the
// service's own label in its errors. The exchange bookkeeping (which reply ends
// a chain) belongs to the caller.

#include "ZEZUZ/src/framing/framing.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace rudiv::framing {

template <class T>
using IoResult = std::expected<T, base::IoError>;

// Writes every byte (a write that takes none fails with WriteZero), then flushes.
boost::asio::awaitable<IoResult<void>> write_frame(zezuz::connection::HostTransport& transport,
                                                   std::span<const std::uint8_t> bytes);

// Reads one frame: a 4-byte length between 20 and 16 MiB (otherwise InvalidData
// "invalid <service> packet length N"), then the rest. End of stream before the
// end is UnexpectedEof. An InvalidData failure shuts the transport down first.
boost::asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_frame(zezuz::connection::HostTransport& transport,
                                                                       std::string_view service_label);

}  // namespace rudiv::framing
