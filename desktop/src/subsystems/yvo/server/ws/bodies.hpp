#pragma once
// The bodies of the four WebSocket endpoints and their upgrade handlers:
//   /ws     a page of the host's web interface: requests, bridge answers;
//   /mcp    the MCP server's bridge: one request forwarded to a page;
//   /agent  an agent page, relayed to the AI subsystem through the supervisor;
//   /ready  the desktop client, waiting for "on_ready".

#include "desktop/src/subsystems/yvo/server/ws/socket.hpp"

namespace quovanta::yvo::ws {

Awaitable<std::optional<http::Response>> ws_upgrade(http::Context& ctx, beast::tcp_stream& stream);
Awaitable<std::optional<http::Response>> mcp_upgrade(http::Context& ctx, beast::tcp_stream& stream);
Awaitable<std::optional<http::Response>> ready_upgrade(http::Context& ctx, beast::tcp_stream& stream);
Awaitable<std::optional<http::Response>> agent_upgrade(http::Context& ctx, beast::tcp_stream& stream);

Awaitable<void> handle_ws_socket(std::shared_ptr<server::ServerState> state, std::shared_ptr<Socket> socket);
Awaitable<void> handle_mcp_socket(std::shared_ptr<server::ServerState> state, std::shared_ptr<Socket> socket);
Awaitable<void> handle_ready_socket(std::shared_ptr<server::ServerState> state, std::shared_ptr<Socket> socket);
Awaitable<void> handle_agent_socket(std::shared_ptr<server::ServerState> state, std::shared_ptr<Socket> socket,
                                    subsystems::protocol::AgentRequestContext context);

// One /ws request: carries it out and queues its one reply
// {"value":...,"id":...}. `gone` is set when its connection ends: a read
// of a file that has not ended (a fifo) gives up then.
Awaitable<void> dispatch_ws_payload(std::shared_ptr<server::ServerState> state, std::string id, models::WsRequest request,
                                    OutgoingSender out, std::string conn_id,
                                    std::shared_ptr<const server::StopEvent> gone = {});

// The reply text of a /ws request.
std::string ws_reply(const mcp::json::Value& value, const std::string& id);

}  // namespace quovanta::yvo::ws
