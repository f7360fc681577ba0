#pragma once
// One CL command run through a mount's command pipe ("mcpCapture"): checked
// again against a fresh discovery, sent once, and its report returned as the
// mount gave it. A failure after the request may have reached the mount says
// so (`outcomeUnknown`); nothing is ever sent twice.

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/watch.hpp"
#include "mount-sql/src/mcp/server/tool_error.hpp"
#include "mount-sql/src/native/discovery/discovery.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace mount_sql::native::commands {

inline constexpr std::size_t MAX_REQUEST_TEXT_BYTES = 65'535;
inline constexpr std::size_t MAX_RESULT_FRAME_BYTES = 2'097'152;
inline constexpr std::uint64_t MAX_RETURN_CODE = 65'535;

// Whether `reply` has one of the report's shapes: a refusal before
// submission, a completed command, or an unknown outcome.
bool read_command_result(const boost::json::value& reply, std::string_view command);

struct CommandLimits {
    base::async::Clock* clock = &base::async::steady_clock();
    // Once `stopping` turns true, the result is awaited this long more.
    base::async::Duration after_stop = std::chrono::seconds(60);
};

// Sends the command to `mount` (already found by `discovered`) and reads its
// report. `socket_directory` holds the mount's pipe sockets. A mount that had
// no place for the connection (it says so, or refuses the connect as full)
// is "mountBusy": nothing ran.
base::async::Awaitable<std::expected<boost::json::value, mcp::server::ToolErrorData>> send_command(
    const discovery::MountDescriptor& mount, std::string command, std::string socket_directory,
    base::async::WatchReceiver<bool> stopping, CommandLimits limits);

// Whether what `send_command` came to shows the mount's run changed or gone
// (nobody serves its pipe, or it refused the instance as not its own).
bool shows_mount_changed(const std::expected<boost::json::value, mcp::server::ToolErrorData>& report);

}  // namespace mount_sql::native::commands
