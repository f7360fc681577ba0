#pragma once
// One connection that carries one request/reply exchange at a time. A request
// marks the exchange pending; only a completely read reply frame clears it, so
// a connection whose exchange was left incomplete refuses every later request.

#include "ZEZUZ/src/connection/transport.hpp"

#include "base/secure_buffer.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace zezuz::framing {

template <class T>
using IoResult = std::expected<T, base::IoError>;

// Log target of the host-server exchanges.
inline constexpr std::string_view kLogTarget = "zezuz::command";

inline constexpr std::string_view kIncompleteExchange =
    "session has an incomplete exchange; reconnect before issuing another request";

struct FramedConnection {
    explicit FramedConnection(connection::HostTransport t) : transport(std::move(t)) {}
    connection::HostTransport transport;
    bool exchange_pending = false;
};

// Sets the pending mark, or fails with ConnectionAborted kIncompleteExchange.
IoResult<void> begin_exchange(FramedConnection& connection);

// Writes one whole request and flushes. The request is wiped over its whole
// capacity on every path. `label` and `sensitive` go to the log only.
boost::asio::awaitable<IoResult<void>> send_packet(FramedConnection& connection, base::SecureBuffer request,
                                                   std::string_view label, bool sensitive);

// Reads one frame (20 bytes to 16 MiB, refused otherwise with InvalidData
// "invalid ZID i packet length N", after which the transport is shut down).
boost::asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_packet(FramedConnection& connection);

}  // namespace zezuz::framing
