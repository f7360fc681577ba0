#include "mount-sql/src/broker/dispatch.hpp"

#include "mount-sql/src/tools/definitions/definitions.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace mount_sql::broker::dispatch {

namespace bj = boost::json;
using mcp::server::tool_error;

namespace {

bool closing(const McpClientSession& session) { return !session.open.load() || session.context->stopping.load(); }

}  // namespace

base::async::Awaitable<std::expected<bj::value, mcp::server::ToolErrorData>> call_tool(
    std::shared_ptr<McpClientSession> session, std::string name, bj::value arguments) {
    if (closing(*session)) co_return std::unexpected(tool_error("unavailable", "This MCP session is closing"));
    if (auto screened = tools::allowed_argument_keys(name, arguments); !screened)
        co_return std::unexpected(screened.error());
    if (name == "list_connections") {
        bj::array entries;
        auto guard = co_await session->connections_lock.lock();
        // No connection can be opened through this broker yet: the table
        // stays empty.
        co_return bj::object{{"connections", std::move(entries)}};
    }
    co_return std::unexpected(tool_error("unavailable", "Mount access is not available in this broker"));
}

}  // namespace mount_sql::broker::dispatch
