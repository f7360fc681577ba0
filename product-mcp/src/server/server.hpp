#pragma once
// The MCP request loop both servers run: JSON-RPC records, dispatch of
// initialize, ping, tools/list and tools/call, and the loop over the
// transport. The server's name, version and tools are parameters.
//
// Replies: -32700 for text that is not JSON, -32600 for JSON that is no
// request, -32601 for an unknown method, -32602 for tools/call problems.
// Notifications (no id) are never answered, nor are requests the client
// cancelled (notifications/cancelled). Messages are handled one after
// another: read, handle to the end, write and flush, then the next; each
// leaves one short line in the log (`event_line`).

#include "product-mcp/src/json/text.hpp"
#include "product-mcp/src/json/value.hpp"
#include "product-mcp/src/tools/shared/tool.hpp"
#include "product-mcp/src/transport/stdio.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mcp::server {

// null, text or integer.
using RequestId = std::variant<std::monostate, std::string, std::int64_t>;

struct JsonRpcRequest {
    std::optional<RequestId> id;  // none for absent or null
    std::string method;
    json::Value params;
};

std::expected<JsonRpcRequest, std::string> decode_request(const json::Value& message);

struct JsonRpcError {
    std::int64_t code;
    std::string message;
};

struct JsonRpcResponse {
    RequestId id;
    std::variant<json::Value, JsonRpcError> outcome;

    static JsonRpcResponse success(RequestId id, json::Value result) { return {std::move(id), std::move(result)}; }
    static JsonRpcResponse error(RequestId id, std::int64_t code, std::string message) {
        return {std::move(id), JsonRpcError{code, std::move(message)}};
    }
};

// Members in the order jsonrpc, id, result or error.
std::string encode_response(const JsonRpcResponse& response);

// Protocol versions this server speaks, newest first.
inline const std::vector<std::string> kSupportedProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                     "2024-11-05"};
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";

struct ServerIdentity {
    std::string name;
    std::string version;
};

struct Server {
    ServerIdentity identity;
    tools::ToolFactory tools;
    Log log;
};

// The client's version when this server speaks it, else the newest one.
json::Value initialize_result(const ServerIdentity& identity, const json::Value& params);

std::optional<JsonRpcResponse> dispatch_request(const Server& server, const transport::Incoming& message);

// The one diagnostic line the loop writes for a message it handled: the
// method (and tool), the id and the outcome with the reply's size, never a
// message's body; names the client chose are cut short.
std::string event_line(const transport::Incoming& message, const std::optional<JsonRpcResponse>& reply,
                       std::size_t reply_bytes);
JsonRpcResponse handle_tools_call(const Server& server, RequestId id, const json::Value& params);

// Until end of input (success) or the first transport error.
std::expected<void, transport::TransportError> run_stdio_loop(transport::StdioTransport& transport,
                                                              const Server& server);

}  // namespace mcp::server
