#pragma once
// Binds the ports of every registered server (plain, and TLS when the host has
// a TLS identity) and the control port, and accepts connections on them.

#include "host-sim/src/net/host.hpp"

#include <expected>
#include <map>
#include <string>

namespace hostsim::net {

struct BoundPorts {
    std::map<std::string, std::uint16_t> plain;
    std::map<std::string, std::uint16_t> tls;
    std::uint16_t control = 0;
};

// Binds everything before returning, so the ports are final; the accept loops
// run on the host's io_context.
std::expected<BoundPorts, std::string> start_listeners(Host& host);

// The one JSON line printed on standard output when the host is ready.
std::string ready_line(const BoundPorts& ports);

}  // namespace hostsim::net
