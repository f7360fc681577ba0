#pragma once
// Carrying out the broker's tools for one client session.

#include "base/async/core.hpp"
#include "mount-sql/src/broker/session.hpp"
#include "mount-sql/src/mcp/server/tool_error.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <string>

namespace mount_sql::broker::dispatch {

// The session gate, the screening of the arguments, then the tool.
base::async::Awaitable<std::expected<boost::json::value, mcp::server::ToolErrorData>> call_tool(
    std::shared_ptr<McpClientSession> session, std::string name, boost::json::value arguments);

}  // namespace mount_sql::broker::dispatch
