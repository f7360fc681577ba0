// The route table and the HTTP handlers: each reads its query or JSON body
// into its record, calls the work and writes its reply.
#include "desktop/src/subsystems/yvo/server/http/router.hpp"
#include "desktop/src/subsystems/yvo/server/logic/logic.hpp"
#include "desktop/src/subsystems/yvo/server/ws/bodies.hpp"

#include "base/log/log.hpp"

#include <unistd.h>

namespace quovanta::yvo::http {

namespace json = mcp::json;
using bhttp::status;

namespace {

constexpr const char* kRoutesLog = "quovanta_lib::subsystems::yvo::server::http";

Response message_refusal(const std::string& message) {
    json::Object o;
    o.set("message", message);
    return json_reply(status::bad_request, json::write_compact(json::Value(std::move(o))));
}

Response read_refusal(const logic::ReadFailure& f) {
    using K = logic::ReadFailure::Kind;
    switch (f.kind) {
        case K::NotFound: return text_reply(status::not_found, f.message);
        case K::TooLarge: return text_reply(status::payload_too_large, f.message);
        case K::NotText: return text_reply(status::unprocessable_entity, f.message);
        // Given up at the stop, or because the client has gone: the exchange
        // is answered as it ends (a client that only ended its sending side
        // still reads it).
        case K::Stopped: return text_reply(status::service_unavailable, f.message);
        // The request named no file the system can look for: the caller's fault.
        case K::BadName: return text_reply(status::bad_request, f.message);
        case K::Io: break;
    }
    return text_reply(status::internal_server_error, f.message);
}

Awaitable<Response> debug_ping(Context&) {
    const auto pid = ::getpid();
    QV_INFO(kRoutesLog, "HTTP_DEBUG: /debug/ping pid=" + std::to_string(pid));
    co_return json_reply(status::ok, "{\"ok\":true,\"pid\":" + std::to_string(pid) + "}");
}

Awaitable<Response> get_pco(Context& ctx) {
    auto info = models::read_info_query(ctx.query);
    if (!info) co_return query_refusal(info.error());
    // The page's own Cookie header, never the query's.
    info->cookie = header_value(ctx.request, bhttp::field::cookie);
    std::optional<std::string> no_connection;
    auto outcome = co_await logic::run_pc_command(ctx.state, std::move(*info), std::move(no_connection));
    co_return callback_reply(outcome.success, outcome.message);
}

Awaitable<Response> get_file(Context& ctx) {
    auto query = models::read_file_query_query(ctx.query);
    if (!query) co_return query_refusal(query.error());
    logic::HostHeaders headers{header_value(ctx.request, bhttp::field::host), header_value(ctx.request, bhttp::field::referer),
                               header_value(ctx.request, bhttp::field::cookie)};
    auto outcome = co_await logic::open_host_file(ctx.state, std::move(*query), std::move(headers));
    if (!outcome) co_return text_reply(status::internal_server_error, outcome.error());
    co_return callback_reply(outcome->success, outcome->message);
}

Awaitable<Response> get_ready(Context& ctx) {
    auto info = models::read_info_query(ctx.query);
    if (!info) co_return query_refusal(info.error());
    const std::size_t n = ws::notify_ready_waiters(ctx.state.registries);
    co_return callback_reply(n != 0, "Notified " + std::to_string(n) + " ready waiter(s)");
}

Awaitable<Response> post_call(Context& ctx) {
    auto call = read_json_body<models::CallRequest>(ctx.request, models::read_call_request);
    if (!call) co_return std::move(call.error());
    std::string message = "{\"id\":null,\"value\":";
    json::append_compact(message, call->message);
    message += "}";
    auto offered = ctx.state.registries.ws_clients.with(
        call->conn_id, [&](ws::OutgoingSender& s) { return s.offer(ws::text_message(std::move(message))); });
    if (!offered) co_return text_reply(status::not_found, "Connection " + call->conn_id + " not found");
    if (*offered != ws::Offer::Queued) co_return text_reply(status::internal_server_error, "Failed to send message");
    co_return empty_reply(status::ok);
}

Awaitable<Response> post_ifs(Context& ctx) {
    auto post = read_json_body<models::IfsPost>(ctx.request, models::read_ifs_post);
    if (!post) co_return std::move(post.error());
    auto nodes = co_await logic::browse_local_files(ctx.state, std::move(*post));
    co_return json_reply(status::ok, models::ifs_nodes_to_http_json(nodes));
}

Awaitable<Response> post_ifs_file(Context& ctx) {
    auto post = read_json_body<models::IfsPost>(ctx.request, models::read_ifs_post);
    if (!post) co_return std::move(post.error());
    // The client's end gives the read up (named: GCC 12 destroys an aggregate
    // built inside a co_await twice).
    logic::Asker asker{{}, ctx.client_socket};
    auto text = co_await logic::read_local_text(ctx.state, std::move(*post), std::move(asker));
    if (!text) co_return read_refusal(text.error());
    co_return bytes_reply(kPlainText, std::move(*text));
}

Awaitable<Response> post_ifs_bin(Context& ctx) {
    auto post = read_json_body<models::IfsPost>(ctx.request, models::read_ifs_post);
    if (!post) co_return std::move(post.error());
    logic::Asker asker{{}, ctx.client_socket};
    auto bytes = co_await logic::read_local_bytes(ctx.state, std::move(*post), std::move(asker));
    if (!bytes) co_return read_refusal(bytes.error());
    co_return bytes_reply("application/octet-stream", std::move(*bytes));
}

Awaitable<Response> post_ifs_download(Context& ctx) {
    auto download = read_json_body<models::IfsDownload>(ctx.request, models::read_ifs_download);
    if (!download) co_return std::move(download.error());
    auto failure = co_await logic::read_stream_file(ctx.state, std::move(*download));
    if (failure) co_return text_reply(status::not_acceptable, *failure);
    co_return empty_reply(status::ok);
}

Awaitable<Response> post_ifs_open(Context& ctx) {
    auto post = read_json_body<models::IfsPost>(ctx.request, models::read_ifs_post);
    if (!post) co_return std::move(post.error());
    auto failure = co_await logic::open_local_path(ctx.state, std::move(*post));
    if (failure) co_return message_refusal(*failure);
    co_return empty_reply(status::ok);
}

Awaitable<Response> post_ifs_save(Context& ctx) {
    auto save = read_json_body<models::IfsSave>(ctx.request, models::read_ifs_save);
    if (!save) co_return std::move(save.error());
    auto failure = co_await logic::save_local_file(ctx.state, std::move(*save));
    if (failure) co_return message_refusal(*failure);
    co_return empty_reply(status::ok);
}

Awaitable<Response> post_ifs_save_raw(Context& ctx) {
    auto save = read_json_body<models::IfsSave>(ctx.request, models::read_ifs_save);
    if (!save) co_return std::move(save.error());
    auto failure = co_await logic::save_raw_value(ctx.state, std::move(*save));
    if (failure) co_return message_refusal(*failure);
    co_return empty_reply(status::ok);
}

Awaitable<Response> post_ifs_remove(Context& ctx) {
    auto remove = read_json_body<models::IfsRemove>(ctx.request, models::read_ifs_remove);
    if (!remove) co_return std::move(remove.error());
    auto failure = co_await logic::remove_local_path(ctx.state, std::move(*remove));
    if (failure) co_return message_refusal(*failure);
    co_return empty_reply(status::ok);
}

Awaitable<Response> get_artifact(Context& ctx) {
    std::string name = ctx.route_parameter;
    auto a = co_await logic::get_artifact(ctx.state, std::move(name));
    Response r{static_cast<status>(a.status), 11};
    r.set(bhttp::field::content_type, a.content_type);
    r.body() = std::move(a.body);
    r.prepare_payload();
    co_return r;
}

Route route(bhttp::verb method, std::string path, Handler handler, bool body = false, bool open = false) {
    Route r;
    r.method = method;
    r.path = std::move(path);
    r.handler = std::move(handler);
    r.needs_body = body;
    r.open = open;
    return r;
}

Route upgrade(std::string path, UpgradeHandler handler) {
    Route r;
    r.path = std::move(path);
    r.upgrade = std::move(handler);
    return r;
}

}  // namespace

const std::vector<Route>& route_table() {
    using V = bhttp::verb;
    static const std::vector<Route> table = [] {
        std::vector<Route> t;
        t.push_back(route(V::get, "/debug/ping", debug_ping, false, true));
        t.push_back(route(V::get, "/api/pco", get_pco));
        t.push_back(route(V::get, "/api/file", get_file));
        t.push_back(route(V::get, "/api/ready", get_ready));
        t.push_back(route(V::post, "/api/call", post_call, true));
        t.push_back(route(V::post, "/api/ifs", post_ifs, true));
        t.push_back(route(V::post, "/api/ifs/file", post_ifs_file, true));
        t.push_back(route(V::post, "/api/ifs/bin", post_ifs_bin, true));
        t.push_back(route(V::post, "/api/ifs/download", post_ifs_download, true));
        t.push_back(route(V::post, "/api/ifs/open", post_ifs_open, true));
        t.push_back(route(V::post, "/api/ifs/save", post_ifs_save, true));
        t.push_back(route(V::post, "/api/ifs/save_raw", post_ifs_save_raw, true));
        t.push_back(route(V::post, "/api/ifs/remove", post_ifs_remove, true));
        // With the token, as every route but the ping: any local user could
        // otherwise read any session's artifacts.
        Route artifacts = route(V::get, "/api/artifacts/", get_artifact);
        artifacts.segment = true;
        t.push_back(std::move(artifacts));
        t.push_back(upgrade("/ws", ws::ws_upgrade));
        t.push_back(upgrade("/agent", ws::agent_upgrade));
        t.push_back(upgrade("/mcp", ws::mcp_upgrade));
        t.push_back(upgrade("/ready", ws::ready_upgrade));
        return t;
    }();
    return table;
}

}  // namespace quovanta::yvo::http
