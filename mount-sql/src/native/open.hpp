#pragma once
// Opening one native SQL connection on the mount an agent chose: the mount
// is found again unchanged, its permission checked, its SQL-MCP pipe reached
// and its server checked (this user, the mount's own process), the mount
// greeted and its greeting checked, the channel's reader started, and "open"
// sent and its acknowledgement checked. Nothing here is retried; a channel
// whose "open" was not acknowledged is closed before the error is returned.

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"
#include "mount-sql/src/native/connection.hpp"
#include "mount-sql/src/native/discovery/discovery.hpp"
#include "mount-sql/src/tools/definitions/arguments.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

namespace mount_sql::native {
class NativeBackend;
}

namespace mount_sql::native::open {

// The mount's permission for SQL through MCP, checked in order: a usable
// permission record, SQL allowed, an endpoint named.
std::expected<void, mcp::server::ToolErrorData> mcp_sql_permitted(const discovery::MountDescriptor& mount);

// The greeting's checks in order; false at the first that fails.
bool greeting_matches(const boost::json::value& greeting, const discovery::MountDescriptor& mount);

// The largest execution version 1-5 among `executionVersions`, written as
// plain integers; none when there is none.
std::optional<std::uint32_t> execution_version(const boost::json::value& acknowledgement);

// The connect to the mount's SQL-MCP pipe within `limit` of its start: the
// connected socket; "Mount SQL connection timed out" once the limit has
// passed (the connect is then given up, and a connect that ends with an
// error of its own as the limit passes counts as timed out); "Mount SQL
// endpoint is unavailable or not owned by this user" for any failure before.
base::async::Awaitable<Outcome<platform::local_pipe::Socket>> connect_within(
    base::async::Clock& clock, base::async::Duration limit,
    base::async::Awaitable<base::Result<platform::local_pipe::Socket>> connect);

base::async::Awaitable<Outcome<std::unique_ptr<NativeSqlChannel>>> open_connection(
    NativeBackend& backend, discovery::MountDescriptor mount, tools::Mode mode);

}  // namespace mount_sql::native::open
