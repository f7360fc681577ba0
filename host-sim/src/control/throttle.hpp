#pragma once
// The byte-rate throttle: a server's replies leave at no more than a set
// number of bytes per second, as from a host on a slow line, while every
// exchange still completes. Set through the control endpoint:
//   {"throttle":{"server":"file","bytesPerSecond":1048576}}   0 lifts it
// The answer holds the rate now in force. Only the file server's replies are
// throttled.

#include "host-sim/src/net/connection.hpp"
#include "host-sim/src/wire/bytes.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace hostsim::control {

// The rate in force for `server`'s replies; 0 when none.
std::uint64_t throttle_rate(std::string_view server);

// Writes `bytes` on the connection at the server's rate (at once without
// one); false when the peer has gone.
boost::asio::awaitable<bool> write_throttled(net::Connection& conn, std::string_view server, wire::ByteView bytes);

}  // namespace hostsim::control
