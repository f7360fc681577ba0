#pragma once
// The environment manager's side of the subsystem protocol: the control
// lines it reads on standard input (the stop command, routed messages and
// the supervisor's notices about them) and the events it writes.

#include "desktop/src/subsystems/protocol/pending_routes.hpp"

#include "base/async/core.hpp"
#include "base/error.hpp"
#include "product-mcp/src/json/value.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quovanta::yvo_subsystem {

// The event of a control line: an object's `event` text (other members
// ignored), or a JSON array of exactly one text.
std::expected<std::string, std::string> read_subsystem_command(const mcp::json::Value& value);

enum class ControlAction { Nothing, Stop };

// One line of standard input (without its line ending): routed lines go
// into the pending routes; "stop" stops; everything else is logged.
ControlAction read_control_line(std::string_view line, subsystems::protocol::PendingRouteTable& routes);
// The same for a line of a run: its payload, if routed by its members, is
// gathered into `run` (delivered with the run's flush); a line handled any
// other way finds the run delivered first. A line not yet checked for UTF-8
// (`utf8_checked` false) that is not UTF-8 is dropped with its warning, as
// its reader would have dropped it (and the run is not delivered for it):
// checked only when the line's JSON check refuses it, which a line that is
// not UTF-8 never passes.
ControlAction read_control_line(std::string_view line, subsystems::protocol::RouteRun& run, bool utf8_checked = true);

// Writes one event line (logged), and waits until it is out.
base::async::Awaitable<base::Result<void>> write_event_line(mcp::json::Value event);
// {"event":"error","fatal":true,"message":...}
base::async::Awaitable<base::Result<void>> write_error_event(std::string message);

}  // namespace quovanta::yvo_subsystem
