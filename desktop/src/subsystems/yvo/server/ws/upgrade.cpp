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

using Body = Awaitable<void> (*)(std::shared_ptr<server::ServerState>, std::shared_ptr<Socket>);

// Takes the upgrade and starts the connection's body.
Awaitable<std::optional<http::Response>> upgrade_to(http::Context& ctx, beast::tcp_stream& stream, const char* event,
                                                    std::size_t message_limit, Body body) {
    QV_INFO(kUpgradeLog, std::string(event) + ": upgrade requested");
    auto socket = co_await accept_socket(ctx, stream, message_limit);
    if (socket) base::async::spawn(body_strand(ctx.state), body(ctx.shared, socket));
    co_return std::nullopt;
}

}  // namespace

Awaitable<std::optional<http::Response>> ws_upgrade(http::Context& ctx, beast::tcp_stream& stream) {
    const std::size_t limit = ctx.state.config.limits.ws_message;
    co_return co_await upgrade_to(ctx, stream, "WS_HANDLER", limit, &handle_ws_socket);
}

Awaitable<std::optional<http::Response>> mcp_upgrade(http::Context& ctx, beast::tcp_stream& stream) {
    const std::size_t limit = ctx.state.config.limits.mcp_message;
    co_return co_await upgrade_to(ctx, stream, "MCP_HANDLER", limit, &handle_mcp_socket);
}

Awaitable<std::optional<http::Response>> ready_upgrade(http::Context& ctx, beast::tcp_stream& stream) {
    const std::size_t limit = ctx.state.config.limits.mcp_message;
    co_return co_await upgrade_to(ctx, stream, "READY_HANDLER", limit, &handle_ready_socket);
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
    // The address this connection came to is the one the server listens on.
    boost::system::error_code ec;
    const auto local = stream.socket().local_endpoint(ec);
    if (!ec) context.artifact_base_url = "http://" + server::address_text(local) + "/api/artifacts";
    auto socket = co_await accept_socket(ctx, stream, ctx.state.config.limits.ws_message);
    if (socket) base::async::spawn(body_strand(ctx.state), handle_agent_socket(ctx.shared, socket, std::move(context)));
    co_return std::nullopt;
}

}  // namespace quovanta::yvo::ws
