#pragma once
// The debugger hub: its endpoint, and (below) the handshake, the
// authentication with a password substitute and the handover to the debug
// server.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zoredidaruv::debugger::hub {

// The client name the debugger announces to the hub.
inline constexpr std::string_view kClientName = "ZEZUZ";

struct DebuggerHubEndpoint {
    std::string host;
    std::string client_name{kClientName};
    std::uint16_t port = 0;
};

// An endpoint on `host` and `port`: InvalidInput "invalid debugger hub
// endpoint" when the host is empty, is not UTF-8 or holds a white-space or
// control character, or when the port is 0. Opens nothing.
Result<DebuggerHubEndpoint> new_hub_endpoint(std::string_view host, std::uint16_t port);

}  // namespace zoredidaruv::debugger::hub
