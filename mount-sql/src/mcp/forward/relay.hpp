#pragma once
// The connector's relay between the agent, on the connector's standard input
// and output, and the broker's pipe: one JSON value a line in both directions
// at once. The connector adds, answers and filters nothing, but every frame is
// parsed and written again in one canonical compact form (members in byte
// order of their names, the last of repeated members kept, numbers as read),
// so a line that is not one JSON value ends the relay instead of passing.
//
// When the agent's input ends between frames, the relay half-closes its side
// of the pipe (the broker sees the end of the requests) and still relays the
// broker's replies until the broker ends its stream, within a bound: a reply
// to the agent's last request is delivered, and a broker that never ends
// cannot keep the connector running.

#include "mount-sql/src/framing/framing.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace mount_sql::mcp::forward {

using BrokerStream = boost::asio::local::stream_protocol::socket;
using AgentStream = boost::asio::posix::stream_descriptor;

// How long the broker may take to end its stream once the agent's input has
// ended.
inline constexpr std::chrono::seconds DRAIN_BUDGET{30};

struct RelayTiming {
    base::async::Clock& clock;
    base::async::Duration drain = DRAIN_BUDGET;
};

// The canonical line (with its LF) of one relayed frame: the frame read as
// exactly one JSON value (at most 127 levels deep, only white space around
// it) and written compactly; the JSON reader's error, or "Protocol response
// exceeds limit" for a text of 8 MiB or more.
base::Result<std::string> canonical_line(std::string_view frame);

// Relays until one side ends: success when the broker ends its stream between
// frames, or when the agent's input ended between frames and the broker then
// ended its stream or the drain bound passed; otherwise the error that ended
// it ("Incomplete protocol frame", "Protocol frame exceeds limit", the JSON
// reader's, a write's). `broker` holds what the handshake left buffered.
base::async::Awaitable<base::Result<void>> relay_frames(framing::BufferedReader<BrokerStream>& broker,
                                                       AgentStream& input, AgentStream& output,
                                                       const RelayTiming& timing);

}  // namespace mount_sql::mcp::forward
