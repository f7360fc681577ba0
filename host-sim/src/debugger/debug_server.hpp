#pragma once
// The debug server: after the hub's handover it serves one debug session on
// the same connection, native frames both ways (a 4-byte kind, a 4-byte
// length with its top bit clear, the payload).

#include "host-sim/src/net/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace hostsim {
struct Host;
}

namespace hostsim::debugger {

struct DebugLink {
    std::uint32_t session = 0;  // number of the session in the world's log
    std::string user;           // the authenticated user profile
    double version = 0;         // the debug server's data version
};

// `link` is copied before the first suspension; the caller keeps it alive
// while it awaits.
boost::asio::awaitable<void> serve_debug_server(Host& host, net::Connection& conn, const DebugLink& link);

}  // namespace hostsim::debugger
