// The upgrade handlers of the four WebSocket routes: each logs its request,
// takes the upgrade and starts its connection body on a strand of its own
// (the body, its reader and its forwarder share it). /agent admits only a
// page that names a connected web client.
#include "desktop/src/subsystems/yvo/server/http/admission.hpp"
#include "desktop/src/subsystems/yvo/server/ws/bodies.hpp"

#include "base/log/log.hpp"
#include "base/uuid.hpp"

#include <boost/asio/strand.hpp>

namespace quovanta::yvo::ws {

namespace {

constexpr const char* kUpgradeLog = "quovanta_lib::subsystems::yvo::server::ws";

base::async::Executor body_strand(server::ServerState& state) {
    return boost::asio::make_strand(state.executor);
}

}  // namespace

Awaitable<std::optional<http::Response>> ws_upgrade(http::Context& ctx, beast::tcp_stream& stream) {
    QV_INFO(kUpgradeLog, "WS_HANDLER: upgrade requested");
    auto socket = co_await accept_socket(ctx, stream, ctx.state.config.limits.ws_message);
    if (socket) base::async::spawn(body_strand(ctx.state), handle_ws_socket(ctx.shared, socket));
    co_return std::nullopt;
}

Awaitable<std::optional<http::Response>> mcp_upgrade(http::Context& ctx, beast::tcp_stream& stream) {
    QV_INFO(kUpgradeLog, "MCP_HANDLER: upgrade requested");
    auto socket = co_await accept_socket(ctx, stream, ctx.state.config.limits.mcp_message);
    if (socket) base::async::spawn(body_strand(ctx.state), handle_mcp_socket(ctx.shared, socket));
    co_return std::nullopt;
}

Awaitable<std::optional<http::Response>> ready_upgrade(http::Context& ctx, beast::tcp_stream& stream) {
    QV_INFO(kUpgradeLog, "READY_HANDLER: upgrade requested");
    auto socket = co_await accept_socket(ctx, stream, ctx.state.config.limits.mcp_message);
    if (socket) base::async::spawn(body_strand(ctx.state), handle_ready_socket(ctx.shared, socket));
    co_return std::nullopt;
}

Awaitable<std::optional<http::Response>> agent_upgrade(http::Context& ctx, beast::tcp_stream& stream) {
    QV_INFO(kUpgradeLog, "AGENT_HANDLER: upgrade requested");
    std::optional<std::string> uuid_text;
    for (auto& [name, value] : models::parse_query(ctx.query)) {
        if (name != "uuid") continue;
        if (uuid_text) co_return http::query_refusal("duplicate field `uuid`");
        uuid_text = std::move(value);
    }
    if (!uuid_text) co_return http::query_refusal("missing field `uuid`");
    auto uuid = base::uuid::parse(*uuid_text);
    if (!uuid) co_return http::query_refusal("UUID parsing failed: invalid UUID `" + *uuid_text + "`");
    const std::string client = uuid->hyphenated();
    if (!ctx.state.registries.ws_clients.contains(client)) {
        QV_WARN(kUpgradeLog, "AGENT_HANDLER: refused connection; uuid not found in registry", {"uuid", client});
        co_return http::text_reply(http::bhttp::status::unauthorized, "missing or unknown websocket uuid");
    }
    subsystems::protocol::AgentRequestContext context;
    auto header = [&](http::bhttp::field f) -> std::optional<std::string_view> {
        auto it = ctx.request.find(f);
        if (it == ctx.request.end()) return std::nullopt;
        return std::string_view(it->value().data(), it->value().size());
    };
    context.server_url = http::server_url_from_origin(header(http::bhttp::field::origin));
    context.cookie = http::session_cookie_from_header(header(http::bhttp::field::cookie));
    context.client_uuid = client;
    auto socket = co_await accept_socket(ctx, stream, ctx.state.config.limits.ws_message);
    if (socket) base::async::spawn(body_strand(ctx.state), handle_agent_socket(ctx.shared, socket, std::move(context)));
    co_return std::nullopt;
}

}  // namespace quovanta::yvo::ws
