#pragma once
// The HTTP side of the environment manager's server: the route table, what a
// handler sees of its request, the replies the handlers share, and the
// reading of JSON bodies and query strings into their records with the
// refusals the pages know (415, 413, 400, 422).

#include "desktop/src/subsystems/yvo/server/server.hpp"

#include "product-mcp/src/json/value.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quovanta::yvo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;
using base::async::Awaitable;

struct Context {
    server::ServerState& state;
    std::shared_ptr<server::ServerState> shared;
    const Request& request;
    std::string path;   // decoded from the target
    std::string query;  // raw, without "?"
    std::string route_parameter;  // the {artifact} segment, percent-decoded
    std::optional<std::string> origin;  // an allowed Origin of the request
    // The connection's socket, for work that gives up once the client has
    // gone: polled for the client's end only, never read or closed here.
    int client_socket = -1;
    // The connection's place among the server's connections: an upgraded
    // connection keeps it for as long as it lives.
    std::shared_ptr<void> connection_place = {};
};

using Handler = std::function<Awaitable<Response>(Context&)>;
// Upgrades the connection (the stream is taken) and answers none, or
// answers a refusal (the stream is left as it was).
using UpgradeHandler = std::function<Awaitable<std::optional<Response>>(Context&, beast::tcp_stream& stream)>;

struct Route {
    bhttp::verb method = bhttp::verb::get;
    std::string path;  // exact; with `segment`, the prefix of one more segment
    bool segment = false;
    bool needs_body = false;
    // Served without the access token.
    bool open = false;
    Handler handler;
    UpgradeHandler upgrade;
};

// The route table, in order.
const std::vector<Route>& route_table();

// ---- Replies ----

inline constexpr const char* kPlainText = "text/plain; charset=utf-8";

Response text_reply(bhttp::status status, std::string body);
Response json_reply(bhttp::status status, std::string body);
Response empty_reply(bhttp::status status);
Response bytes_reply(std::string content_type, std::string body);
// "callback(" + {"success":...,"message":...} + ")".
Response callback_reply(bool success, const std::string& message);
std::string callback_reply_to_json(bool success, const std::string& message);

// ---- Bodies and queries ----

// application/json, or application/<x>+json (parameters aside).
bool json_media_type(std::string_view content_type);

template <class T>
using Reader = std::function<std::expected<T, std::string>(const mcp::json::Value&)>;

// The body read into its record, or the refusal to send.
template <class T>
std::expected<T, Response> read_json_body(const Request& request, const Reader<T>& reader);

std::expected<mcp::json::Value, Response> parse_json_body(const Request& request);
Response deserialize_refusal(const std::string& message);
Response query_refusal(const std::string& message);

template <class T>
std::expected<T, Response> read_json_body(const Request& request, const Reader<T>& reader) {
    auto value = parse_json_body(request);
    if (!value) return std::unexpected(std::move(value.error()));
    auto record = reader(*value);
    if (!record) return std::unexpected(deserialize_refusal(record.error()));
    return std::move(*record);
}

// A header's value as text (visible ASCII and tabs), none otherwise.
std::optional<std::string> header_value(const Request& request, bhttp::field field);
std::optional<std::string> header_value(const Request& request, std::string_view name);

}  // namespace quovanta::yvo::http
