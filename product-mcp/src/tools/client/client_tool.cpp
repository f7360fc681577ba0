// client: one request to the web interface's tabs through the environment
// manager's /mcp WebSocket, one connection per call.
#include "product-mcp/src/json/text.hpp"
#include "product-mcp/src/tools/registry.hpp"
#include "product-mcp/src/tools/shared/http.hpp"
#include "product-mcp/src/tools/shared/paths.hpp"
#include "product-mcp/src/tools/shared/schema.hpp"

#include "base/json/writer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <cstdlib>

namespace quovanta_mcp::tools {

using namespace mcp;
using namespace mcp::tools;
using namespace mcp::tools::shared;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::array<std::string_view, 10> kActions = {"get_tabs",     "get_active_tab", "get_meta",      "get_value",
                                                       "get_range",    "set_value",      "insert_value",  "replace_value",
                                                       "query_component", "start_app"};

struct ClientBridgeArgs {
    std::size_t action = 0;
    std::optional<json::Value> tab;
};

json::DecodeResult decode_client(const json::Value& v, ClientBridgeArgs& a) {
    const std::array<json::Field, 2> fields{{
        {"action", json::Presence::Required, [&](const json::Value& x) { return json::read_enum(x, kActions, a.action); }},
        {"tab", json::Presence::Optional,
         [&](const json::Value& x) -> json::DecodeResult {
             a.tab = x;
             return std::nullopt;
         }},
    }};
    return json::decode_record(v, {.name = "ClientBridgeArgs", .min_array = 2}, fields);
}

// A setting of the client tool: none when the variable is not set or empty,
// else its value, which must be a whole number from `lowest` to `highest`.
Fallible<std::optional<std::uint64_t>> number_setting(const char* variable, std::uint64_t lowest, std::uint64_t highest,
                                                      std::string_view what) {
    const char* raw = std::getenv(variable);
    if (!raw || trim_unicode(raw).empty()) return std::optional<std::uint64_t>();
    auto n = parse_u64(trim_unicode(raw));
    if (n && *n >= lowest && *n <= highest) return std::optional<std::uint64_t>(*n);
    std::string message = "environment variable " + std::string(variable) + " must be " + std::string(what);
    if (base::json::is_valid_utf8(raw)) message += ", not '" + std::string(raw) + "'";
    return std::unexpected(message);
}

// The bridge's port: 4875 unless QUOVANTA_CLIENT_BRIDGE_PORT names another.
Fallible<std::string> bridge_port() {
    auto n = number_setting("QUOVANTA_CLIENT_BRIDGE_PORT", 1, 65535, "a port number from 1 to 65535");
    if (!n) return std::unexpected(n.error());
    return std::to_string(n->value_or(4875));
}

std::string base_url(const std::string& port) { return "ws://127.0.0.1:" + port + "/mcp"; }

// The reply wait: 30 s unless QUOVANTA_CLIENT_REPLY_TIMEOUT_MS names another.
Fallible<std::uint64_t> reply_timeout_ms() {
    auto n = number_setting("QUOVANTA_CLIENT_REPLY_TIMEOUT_MS", 1, std::uint64_t(1) << 40,
                            "a whole number of milliseconds above 0");
    if (!n) return std::unexpected(n.error());
    return n->value_or(30000);
}

std::string timeout_text(std::uint64_t ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
    return std::to_string(ms) + " milliseconds";
}

ToolDescriptor client_definition() {
    const std::string url = base_url(bridge_port().value_or("4875"));
    json::Object action;
    action.set("type", "string");
    action.set("description", "Client action to request from the remote client bridge. The outgoing websocket payload "
                              "uses this value as payload.action.");
    action.set("enum", json::Array{"get_active_tab", "get_tabs", "get_meta", "get_value", "get_range", "set_value",
                                   "insert_value", "replace_value", "query_component", "start_app"});
    json::Value schema = object_schema(
        {{"action", action},
         {"tab", property("object", "Optional raw JSON object forwarded as payload.tab. Include any fields needed by "
                                    "the selected action. For start_app, send the application config object directly. "
                                    "For query_component, include id, query, and optional regex. For get_range, "
                                    "include position.")}},
        {"action"}, true);
    auto position = [](int a, int b, int c, int d) {
        return json::object({{"startLineNumber", a}, {"startColumn", b}, {"endLineNumber", c}, {"endColumn", d}});
    };
    const std::string panel = "orders-grid-panel-1042";
    schema.as_object().set(
        "examples",
        json::Array{
            json::object({{"action", "get_tabs"}}),
            json::object({{"action", "get_active_tab"}}),
            json::object({{"action", "get_meta"}, {"tab", json::object({{"id", "tab-1"}, {"name", "Home"}})}}),
            json::object({{"action", "get_value"}, {"tab", json::object({{"id", "field-1"}, {"name", "Age"}})}}),
            json::object({{"action", "get_range"}, {"tab", json::object({{"id", panel}, {"position", position(66, 1, 90, 1)}})}}),
            json::object({{"action", "set_value"},
                          {"tab", json::object({{"id", "field-7"}, {"name", "Username"}, {"value", "Maria"}})}}),
            json::object({{"action", "insert_value"},
                          {"tab", json::object({{"id", "field-8"}, {"name", "Notes"}, {"value", "hello"}, {"position", position(10, 3, 10, 3)}})}}),
            json::object({{"action", "replace_value"},
                          {"tab", json::object({{"id", "field-9"}, {"name", "Status"}, {"value", "active"}, {"position", position(12, 4, 12, 9)}})}}),
            json::object({{"action", "query_component"},
                          {"tab", json::object({{"id", panel}, {"query", "editor"}, {"regex", false}})}}),
            json::object({{"action", "query_component"},
                          {"tab", json::object({{"id", panel}, {"query", "editor.*"}, {"regex", true}})}}),
            json::object({{"action", "start_app"},
                          {"tab", json::object({{"text", "Work with Spooled Files"},
                                                {"properties",
                                                 json::object({{"appConfig", json::object({{"func", "WRKSPLF"}})},
                                                               {"appFolder", "/tavrik/app"},
                                                               {"appName", "App.{uuid}.WRKSPLF"},
                                                               {"main", "Tavrik.view.Main"},
                                                               {"packages", json::object({{"Tavrik", "/tavrik/app"}})},
                                                               {"requires", json::Array{"Tavrik.view.Main"}}})}})}})});
    return ToolDescriptor{
        "client", "Bridge to client",
        "Open a websocket connection to the client websocket at " + url +
            " with the CLIENT_UUID environment value as the id query parameter, then send this exact payload shape: { "
            "\"type\": \"client/request\", \"client_uuid\": \"...\", \"payload\": { \"action\": \"get_tabs\" } }. The "
            "payload can also carry a generic tab object, a query string, a regex flag, and for start_app the tab "
            "object itself is forwarded directly as payload.tab. For value actions, the payload can also carry a "
            "value. Wait for one response and return it back to the agent.",
        std::move(schema), ToolAnnotations{"Client bridge", false, false, false, false}};
}

std::optional<std::string> validate_arguments(const ClientBridgeArgs& a) {
    const std::string_view action = kActions[a.action];
    const bool has_tab = a.tab && !a.tab->is_null();
    if (action == "get_tabs" || action == "get_active_tab") return std::nullopt;
    if (!has_tab) return "tab is required when action is " + std::string(action);
    if (action == "get_range" && !(a.tab->is_object() && a.tab->as_object().contains("position")))
        return std::string("tab.position is required when action is get_range");
    if (action == "query_component" && !(a.tab->is_object() && a.tab->as_object().contains("query")))
        return std::string("tab.query is required when action is query_component");
    return std::nullopt;
}

// Runs `io` until its work is over; the client's notifications/cancelled for
// this call cancels the socket's work under way, unless `over()` says it has
// ended already, and sets `cancelled`.
template <typename Over>
void run_until_over_or_cancelled(asio::io_context& io, beast::tcp_stream& stream, Over over, bool& cancelled) {
    std::optional<CallCancellation::Registration> registration;
    if (auto* c = current_cancellation()) {
        registration.emplace(c->on_cancel([&] {
            asio::post(io, [&] {
                if (over()) return;
                cancelled = true;
                beast::error_code ignored;
                stream.socket().cancel(ignored);
            });
        }));
    }
    io.restart();
    io.run();
    registration.reset();
    // A cancellation that came after the work ended left its (now idle)
    // handler queued: run it while what it looks at still lives.
    io.restart();
    io.poll();
}

// The reply, or the failure message (false).
std::pair<bool, std::string> await_response(websocket::stream<beast::tcp_stream, false>& ws, asio::io_context& io,
                                            std::uint64_t timeout_ms) {
    beast::flat_buffer buffer;
    bool timed_out = false, done = false;
    beast::error_code result;
    asio::steady_timer timer(io);
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    timer.async_wait([&](beast::error_code ec) {
        if (ec || done) return;
        timed_out = true;
        beast::get_lowest_layer(ws).socket().cancel();
    });
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
        done = true;
        result = ec;
        timer.cancel();
    });
    // The client's notifications/cancelled for this call ends the wait.
    bool cancelled = false;
    run_until_over_or_cancelled(io, beast::get_lowest_layer(ws), [&] { return done || timed_out; }, cancelled);
    if (cancelled) return {false, "the request was cancelled by the client"};
    if (timed_out) return {false, "timed out waiting for websocket response after " + timeout_text(timeout_ms)};
    if (result == websocket::error::closed) {
        const auto& reason = ws.reason();
        if (reason.code == websocket::close_code::none) return {false, "websocket closed before a response was received"};
        return {false, "websocket closed before a response was received: " + std::to_string(static_cast<unsigned>(reason.code)) +
                           " " + std::string(reason.reason.c_str())};
    }
    if (result) return {false, "failed to read websocket response: " + result.message()};
    std::string text = beast::buffers_to_string(buffer.data());
    if (ws.got_binary() && !base::json::is_valid_utf8(text))
        return {false, "websocket response was not valid utf-8: invalid utf-8 sequence"};
    return {true, std::move(text)};
}

// Opens the connection (connect and opening handshake) on `io`. Nothing
// bounds it in time, but the client's notifications/cancelled for this call
// ends it as it ends the reply wait: a bridge that accepts the connection and
// never answers its handshake would otherwise hold this server, and every
// request behind the call, for good. Sets `cancelled` when it was cancelled.
beast::error_code open_connection(websocket::stream<beast::tcp_stream, false>& ws, asio::io_context& io,
                                  const tcp::resolver::results_type& endpoints, const std::string& host,
                                  const std::string& target, bool& cancelled) {
    beast::error_code result;
    bool done = false;
    beast::get_lowest_layer(ws).async_connect(endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
        if (ec || cancelled) {
            done = true;
            result = ec ? ec : beast::error_code(asio::error::operation_aborted);
            return;
        }
        ws.async_handshake(host, target, [&](beast::error_code handshake) {
            done = true;
            result = handshake;
        });
    });
    run_until_over_or_cancelled(io, beast::get_lowest_layer(ws), [&] { return done; }, cancelled);
    return result;
}

ToolCallResult client_call(ClientBridgeArgs args) {
    auto uuid = required_env("CLIENT_UUID");
    if (!uuid) return tool_error_result(uuid.error());
    if (auto err = validate_arguments(args)) return tool_error_result(*err);
    auto port = bridge_port();
    if (!port) return tool_error_result(port.error());
    auto timeout_ms = reply_timeout_ms();
    if (!timeout_ms) return tool_error_result(timeout_ms.error());
    json::Object payload;
    payload.set("action", kActions[args.action]);
    if (args.tab && !args.tab->is_null()) payload.set("tab", *args.tab);
    json::Object message;
    message.set("client_uuid", *uuid);
    message.set("payload", std::move(payload));
    message.set("type", "client/request");
    const std::string url = base_url(*port) + "?id=" + http::form_urlencode(*uuid);

    asio::io_context io;
    websocket::stream<beast::tcp_stream, false> ws(io);
    beast::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve("127.0.0.1", *port, ec);
    // The environment manager admits only clients with the run's access
    // token, which its supervisor gives every subsystem (and so this server).
    if (const char* token = std::getenv("YVO_ACCESS_TOKEN"); token && *token) {
        const std::string bearer = std::string("Bearer ") + token;
        ws.set_option(websocket::stream_base::decorator(
            [bearer](websocket::request_type& req) { req.set(beast::http::field::authorization, bearer); }));
    }
    bool cancelled = false;
    if (!ec)
        ec = open_connection(ws, io, endpoints, "127.0.0.1:" + *port, "/mcp?id=" + http::form_urlencode(*uuid),
                             cancelled);
    if (cancelled) return tool_error_result("the request was cancelled by the client");
    if (ec) return tool_error_result("failed to connect to websocket " + url + ": " + ec.message());
    // The closing handshake is bounded; the reply wait has its own deadline.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(5);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.text(true);
    ws.write(asio::buffer(json::write_compact(message)), ec);
    if (ec) return tool_error_result("failed to send websocket request: " + ec.message());
    auto [ok, text] = await_response(ws, io, *timeout_ms);
    if (ws.is_open()) {
        ws.close(websocket::close_reason{}, ec);
        if (ec) mcp::stderr_log()("client bridge: failed to close websocket cleanly: " + ec.message());
    }
    return ok ? tool_text_result(std::move(text)) : tool_error_result(std::move(text));
}

}  // namespace

std::unique_ptr<McpTool> client_tool() {
    return make_tool<ClientBridgeArgs>("client", client_definition, decode_client, client_call);
}

}  // namespace quovanta_mcp::tools
