#pragma once
// The fault knobs of the debugger hub and the debug server. They are set on
// the fault board like every other knob, with server "debughub" (or "*") and
// a request point naming the step they hit:
//   hub-reply, hub-result        the hub's handshake reply and its result word
//   server-reply, server-result  the same of the debug server after the handover
//   heartbeat                    the answer to a heartbeat
//   started                      the Started receipt of a start request
//   an event kind ("1509")       the next event of that kind ("*": any event)
// See host-sim/README.md for the table of knobs.

#include "host-sim/src/net/host.hpp"

#include <optional>
#include <string_view>

namespace hostsim::debugger {

inline constexpr std::string_view kHubServer = "debughub";

// Takes a knob of the debug server: its value (or `fallback` when it has
// none), or nothing when no such knob is set for the point.
std::optional<std::int64_t> knob(Host& host, std::string_view point, std::string_view name,
                                 std::int64_t fallback = 0);

// A data version given as a knob value: hundred-thousandths (760001 is
// 7.60001), 999999999 infinity and 999999998 not a number.
double version_from_knob(std::int64_t value);

}  // namespace hostsim::debugger
