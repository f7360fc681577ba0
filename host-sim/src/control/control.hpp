#pragma once
// The control endpoint: a loopback TCP port speaking JSON lines, through which
// tests set and clear faults and look at the host's jobs while it runs.
//
//   {"fault":"hang","server":"signon","request":"connect","once":true,"value":1}
//   {"clearFaults":true}      {"listFaults":true}      {"jobs":true}
//   {"killConnections":true}  ends every server connection (like a network cut)
// Each line gets one answer line: {"ok":true,...} or {"ok":false,"error":"..."}.

#include "host-sim/src/net/host.hpp"

#include <boost/json/object.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace hostsim::control {

// The longest control request line: a member edit of a few thousand lines
// fits, as the configuration itself does (4 MiB).
inline constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

// A control request added from the file that serves it: an object holding
// `key` goes to `handler`, whose object is the answer (with "ok" added).
using ControlHandler =
    std::function<std::expected<boost::json::object, std::string>(Host&, const boost::json::object&)>;
struct ControlRegistrar {
    ControlRegistrar(std::string key, ControlHandler handler);
};

// Answers one control line.
std::string handle_line(Host& host, std::string_view line);

boost::asio::awaitable<void> serve(Host& host, net::tcp::socket socket);

}  // namespace hostsim::control
