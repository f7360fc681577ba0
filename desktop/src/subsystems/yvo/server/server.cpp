#include "desktop/src/subsystems/yvo/server/server.hpp"

#include "desktop/src/subsystems/yvo/server/http/admission.hpp"
#include "desktop/src/subsystems/yvo/server/http/router.hpp"
#include "desktop/src/subsystems/yvo/server/http/unread.hpp"

#include "base/async/erased_stream.hpp"
#include "base/async/select.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "platform/src/folders/folders.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"
#include "platform/src/net/socket_owner.hpp"

#include "base/random.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <limits>

namespace quovanta::yvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using base::async::Awaitable;

namespace {

constexpr const char* kServerLog = "quovanta_lib::subsystems::yvo::server";
constexpr const char* kHttpLog = "quovanta_lib::subsystems::yvo::server::http";

std::string pid_text() { return std::to_string(::getpid()); }

void set_cloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

std::string address_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

ServerState::ServerState(Config c, subsystems::protocol::SharedPendingRoutes r, base::async::Executor ex)
    : config(std::move(c)), routes(std::move(r)), executor(base::async::unstranded(ex)) {}

base::Result<std::string> ServerState::data_subdir(std::string_view name) const {
    if (!config.data_dir.empty()) return config.data_dir + "/" + std::string(name);
    return platform::folders::quovanta_data_subdir(name);
}

std::string new_access_token() {
    // A token nobody can guess or none at all.
    auto token = base::random_hex(32);
    if (!token) std::abort();
    return *token;
}

base::Result<std::string> access_token_file() {
    auto dir = platform::local_pipe::runtime_directory();
    if (!dir) return dir;
    return *dir + "/yvo-access-token";
}

base::Result<std::string> write_access_token_file(std::string_view token) {
    auto path = access_token_file();
    if (!path) return path;
    const std::string temp = *path + ".partial";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::make_shared<const base::IoError>(base::IoError::from_errno(errno)));
    const std::string line = std::string(token) + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const int error = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path->c_str()) != 0) {
        const int e = ok ? errno : error;
        ::unlink(temp.c_str());
        return std::unexpected(std::make_shared<const base::IoError>(base::IoError::from_errno(e)));
    }
    return path;
}

namespace {

bool valid_token(std::string_view t) {
    if (t.size() != 64) return false;
    for (char c : t)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

Config config_from_environment(bool* generated) {
    Config c;
    const char* token = std::getenv("YVO_ACCESS_TOKEN");
    if (token && valid_token(token)) {
        c.token = token;
        if (generated) *generated = false;
    } else {
        c.token = new_access_token();
        if (generated) *generated = true;
    }
    if (const char* origins = std::getenv("YVO_ALLOWED_ORIGINS")) c.allowed_origins = http::parse_allowed_origins(origins);
    return c;
}

base::Result<tcp::endpoint> parse_bind_address(std::string_view text) {
    auto invalid = [] { return std::unexpected(base::io_error(base::IoErrorKind::Other, "invalid socket address syntax")); };
    std::string_view host, port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return invalid();
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.find(':');
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return invalid();
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5) return invalid();
    unsigned long p = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return invalid();
        p = p * 10 + static_cast<unsigned long>(c - '0');
    }
    if (p > 65535) return invalid();
    boost::system::error_code ec;
    asio::ip::address address;
    if (text.starts_with('[')) {
        address = asio::ip::make_address_v6(std::string(host), ec);
    } else {
        // Four dotted decimal numbers, nothing else (no names, no blanks).
        int dots = 0;
        for (char c : host) {
            if (c == '.') ++dots;
            else if (c < '0' || c > '9') return invalid();
        }
        if (dots != 3) return invalid();
        address = asio::ip::make_address_v4(std::string(host), ec);
    }
    if (ec) return invalid();
    const bool loopback = address.is_v4() ? (address.to_v4().to_uint() >> 24) == 127 : address.to_v6() == asio::ip::address_v6::loopback();
    if (!loopback) return std::unexpected(base::io_error(base::IoErrorKind::Other, "YVO must listen on a loopback address"));
    return tcp::endpoint(address, static_cast<unsigned short>(p));
}

base::Result<tcp::endpoint> bind_address_from_environment() {
    const char* text = std::getenv("YVO_BIND_ADDRESS");
    if (!text || !base::json::is_valid_utf8(text)) return parse_bind_address("127.0.0.1:4875");
    return parse_bind_address(text);
}

// ---- Shutdown ----

void request_shutdown(ServerState& state) {
    QV_INFO(kServerLog, "YVO_SERVER_SHUTDOWN: requested pid=" + pid_text());
    if (state.shutdown_signal) state.shutdown_signal->send(true);
    drain_connections(state);
}

void drain_connections(ServerState& state) {
    if (state.drained.exchange(true)) return;
    QV_INFO(kServerLog, "YVO_SERVER_SHUTDOWN: draining connections");
    state.reads_stop.set();
    ws::close_all_connections(state.registries);
}

Awaitable<void> wait_for_server_completion(ServerState& state) {
    if (!state.completion_signal) {
        QV_WARN(kServerLog, "YVO_SERVER_TASK: completion signal not configured");
        co_return;
    }
    auto rx = state.completion_signal->subscribe();
    if (rx.borrow()) co_return;
    if (!co_await rx.changed()) QV_WARN(kServerLog, "YVO_SERVER_TASK: completion channel closed unexpectedly");
}

// ---- One HTTP connection ----

namespace {

// The budget of the connection's current phase, watched by one task: when
// it passes, or the server drains while the connection waits for a request,
// the socket is cut on the connection's own strand. A deadline earlier than
// the one the task sleeps until wakes it (after a handler without a budget
// it sleeps for ever), a later one is seen when it wakes.
struct Watch {
    using Rep = base::async::TimePoint::rep;
    std::atomic<Rep> deadline{0};
    // What the task sleeps until; the largest value while it reads `deadline`.
    std::atomic<Rep> sleeping_until{std::numeric_limits<Rep>::max()};
    base::async::Notify moved_earlier;
    std::atomic<bool> idle{true};
    std::atomic<bool> done{false};
    base::async::Executor strand;
    beast::tcp_stream* stream = nullptr;  // touched on `strand` only

    void set(base::async::TimePoint when, bool is_idle) {
        idle.store(is_idle);
        const Rep at = when.time_since_epoch().count();
        deadline.store(at);
        if (at < sleeping_until.load()) moved_earlier.notify_all();
    }
};

void cut(const std::shared_ptr<Watch>& w) {
    asio::post(w->strand, [w] {
        if (w->done || !w->stream) return;
        beast::error_code ec;
        w->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
        w->stream->socket().cancel(ec);
    });
}

Awaitable<void> watchdog(std::shared_ptr<Watch> w, std::shared_ptr<ServerState> state) {
    auto& clock = state->clock();
    for (;;) {
        auto waiter = state->draining_changed.register_waiter();
        auto moved = w->moved_earlier.register_waiter();
        if (w->done) co_return;
        if (state->draining && w->idle) {
            cut(w);
            co_return;
        }
        w->sleeping_until.store(std::numeric_limits<Watch::Rep>::max());
        const Watch::Rep at = w->deadline.load();
        w->sleeping_until.store(at);
        const auto deadline = base::async::TimePoint(base::async::TimePoint::duration(at));
        if (clock.now() >= deadline) {
            cut(w);
            co_return;
        }
        (void)co_await base::async::first_of(clock.sleep_until(deadline), base::async::first_of(waiter.wait(), moved.wait()));
    }
}

struct Admitted {
    http::Response refusal;
    bool refused = false;
    std::optional<std::string> origin;
};

// `acting`: the route changes or runs something (every route but the
// ready check, the artifacts and the WebSocket upgrades). A token in its query is taken
// only from a request that says where it comes from (an Origin, which the
// check above has allowed): a foreign page's <img>, no-cors fetch or GET
// form sends none, and must not act with a token it has learnt.
Admitted admit(ServerState& state, const http::Request& req, std::string_view query, bool open_route, bool acting) {
    Admitted a;
    auto refuse = [&](bhttp::status status, std::string text) {
        a.refused = true;
        a.refusal = http::text_reply(status, std::move(text));
        return a;
    };
    if (req.count(bhttp::field::host) > 1) return refuse(bhttp::status::bad_request, "bad request: more than one Host header");
    const auto host = http::header_value(req, bhttp::field::host);
    // HTTP/1.0 has no Host to send; a browser always sends one.
    const bool hostless_1_0 = req.version() < 11 && req.find(bhttp::field::host) == req.end();
    if (!hostless_1_0 && (!host || !http::host_allowed(*host, state.port.load())))
        return refuse(bhttp::status::misdirected_request, "misdirected request: the host is not this server");
    if (auto origin = req.find(bhttp::field::origin); origin != req.end()) {
        const std::string o(origin->value());
        if (!http::origin_allowed(o, state.config.allowed_origins)) return refuse(bhttp::status::forbidden, "origin not allowed");
        // Named back as it was allowed (normalised, as a browser serialises
        // an origin: no default port), not as the request spelt it.
        std::string named = http::normalize_origin(o).value_or(o);
        for (const char* default_port : {"http://", "https://"}) {
            const std::string suffix = std::string_view(default_port) == "http://" ? ":80" : ":443";
            if (named.starts_with(default_port) && named.ends_with(suffix)) named.resize(named.size() - suffix.size());
        }
        a.origin = std::move(named);
    }
    if (open_route) return a;
    http::TokenSources sources;
    std::string authorization, protocols;
    if (auto it = req.find(bhttp::field::authorization); it != req.end()) {
        authorization = std::string(it->value());
        sources.authorization = authorization;
    }
    if (auto it = req.find(bhttp::field::sec_websocket_protocol); it != req.end()) {
        protocols = std::string(it->value());
        sources.protocols = protocols;
    }
    const bool in_headers = http::token_present(sources, state.config.token);
    sources.query = query;
    if (!http::token_present(sources, state.config.token)) return refuse(bhttp::status::unauthorized, "missing or invalid access token");
    if (!in_headers && acting && !a.origin)
        return refuse(bhttp::status::unauthorized, "an access token in the query is accepted only with an Origin header");
    return a;
}

void add_cors(http::Response& res, const std::optional<std::string>& origin) {
    res.set(bhttp::field::vary, "origin, access-control-request-method, access-control-request-headers");
    if (!origin) return;
    res.set(bhttp::field::access_control_allow_origin, *origin);
    res.set(bhttp::field::access_control_expose_headers, "*");
}

http::Response preflight(const http::Request& req, const std::string& origin) {
    http::Response res = http::empty_reply(bhttp::status::ok);
    add_cors(res, origin);
    res.erase(bhttp::field::access_control_expose_headers);
    res.set(bhttp::field::access_control_allow_methods, "GET,POST,HEAD,OPTIONS");
    if (auto it = req.find(bhttp::field::access_control_request_headers); it != req.end())
        res.set(bhttp::field::access_control_allow_headers, it->value());
    return res;
}

std::string percent_decode_path(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto hex = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// A request whose client waits for "100 Continue" before it sends its body.
bool expects_continue(const http::Request& req) {
    if (req.version() < 11) return false;
    auto it = req.find(bhttp::field::expect);
    return it != req.end() && beast::iequals(it->value(), "100-continue");
}

// A client's handshake nonce: 16 bytes in base64, 24 characters with the
// padding.
bool websocket_nonce(std::string_view key) {
    if (key.size() != 24 || !key.ends_with("==")) return false;
    for (char c : key.substr(0, 22))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    return true;
}

// The WebSocket layer's own refusals of an upgrade request.
std::optional<http::Response> upgrade_refusal(const http::Request& req) {
    auto has_token = [&](bhttp::field f, std::string_view token) {
        auto it = req.find(f);
        if (it == req.end()) return false;
        std::string v(it->value());
        for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view list = v;
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view t = list.substr(0, comma);
            while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
            if (t == token) return true;
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
        return false;
    };
    if (req.method() != bhttp::verb::get) return http::text_reply(bhttp::status::method_not_allowed, "Request method must be `GET`");
    if (!has_token(bhttp::field::connection, "upgrade"))
        return http::text_reply(bhttp::status::bad_request, "Connection header did not include 'upgrade'");
    if (!has_token(bhttp::field::upgrade, "websocket"))
        return http::text_reply(bhttp::status::bad_request, "`Upgrade` header did not include 'websocket'");
    auto version = req.find(bhttp::field::sec_websocket_version);
    if (version == req.end() || version->value() != "13") {
        // The refusal names the version this server speaks.
        auto refusal = http::text_reply(bhttp::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
        refusal.set(bhttp::field::sec_websocket_version, "13");
        return refusal;
    }
    auto key = req.find(bhttp::field::sec_websocket_key);
    if (key == req.end() || key->value().empty())
        return http::text_reply(bhttp::status::bad_request, "`Sec-WebSocket-Key` header missing");
    if (!websocket_nonce(std::string_view(key->value().data(), key->value().size())))
        return http::text_reply(bhttp::status::bad_request, "`Sec-WebSocket-Key` header is not 16 bytes in base64");
    return std::nullopt;
}

// A connection's place among the server's connections and its user's,
// held while the connection lives (an upgraded one's WebSocket holds it).
struct ConnectionCount {
    ConnectionCount(std::shared_ptr<ServerState> s, std::optional<uid_t> peer) : state(std::move(s)), user(peer) {
        ++state->http_connections;
        state->http_changed.notify_all();
    }
    ~ConnectionCount() {
        if (user) {
            std::lock_guard lock(state->users_mutex);
            if (auto it = state->user_connections.find(*user); it != state->user_connections.end() && --it->second == 0)
                state->user_connections.erase(it);
        }
        --state->http_connections;
        state->http_changed.notify_all();
    }
    std::shared_ptr<ServerState> state;
    std::optional<uid_t> user;
};

// A place for a new connection from `peer` (its socket's owner, when the
// system says), or none when the server's or that user's places are taken.
std::shared_ptr<ConnectionCount> take_place(const std::shared_ptr<ServerState>& state, std::optional<uid_t> peer) {
    const auto& limits = state->config.limits;
    if (state->http_connections.load() >= limits.connections) return nullptr;
    if (peer) {
        std::lock_guard lock(state->users_mutex);
        auto& count = state->user_connections[*peer];
        if (count >= limits.connections_per_user) return nullptr;
        ++count;
    }
    return std::make_shared<ConnectionCount>(state, peer);
}

Awaitable<void> serve_connection(std::shared_ptr<ServerState> state, tcp::socket socket, std::shared_ptr<ConnectionCount> count) {
    auto& limits = state->config.limits;
    auto& clock = state->clock();
    beast::tcp_stream stream(std::move(socket));
    beast::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    auto watch = std::make_shared<Watch>();
    watch->strand = co_await asio::this_coro::executor;
    watch->stream = &stream;
    watch->set(base::async::saturating_add(clock.now(), limits.header), true);
    auto watchdog_task = base::async::spawn(state->executor, watchdog(watch, state));
    struct Finish {
        std::shared_ptr<Watch> w;
        base::async::JoinHandle<void>& task;
        ~Finish() {
            w->done = true;
            w->stream = nullptr;
            task.abort();
        }
    } finish{watch, watchdog_task};

    auto tuple = asio::as_tuple(asio::use_awaitable);
    // The HTTP reads and writes go through one erased stream: Beast's
    // operations for each message type then compile the connection's own
    // operations once, not for each of them.
    base::async::ErasedStream http_stream(stream);
    beast::flat_buffer buffer;
    const auto& routes = http::route_table();
    // Set when the connection ends before its last request was read whole.
    std::optional<base::async::TimePoint> drop_until;
    // Until its first request head is in, a connection has the short
    // header budget; between requests, the idle one.
    bool asked = false;
    for (;;) {
        if (state->draining) break;
        watch->set(base::async::saturating_add(clock.now(), asked ? limits.idle : limits.header), true);
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
        parser.body_limit(limits.body_bytes);
        auto [hec, hn] = co_await bhttp::async_read_header(http_stream, buffer, parser, tuple);
        // The parser's own bound leaves some bytes of the header uncounted:
        // the header read whole (request line to the blank line) is `hn`.
        if (!hec && hn > limits.header_bytes) hec = bhttp::error::header_limit;
        if (!hec) asked = true;
        const auto body_deadline = base::async::saturating_add(clock.now(), limits.body);
        watch->set(body_deadline, false);
        const auto started = std::chrono::steady_clock::now();
        bool declared_too_long = false;
        std::optional<http::Response> early;
        if (hec == bhttp::error::body_limit) {
            declared_too_long = true;
        } else if (hec == bhttp::error::header_limit) {
            early = http::text_reply(bhttp::status::request_header_fields_too_large, "request header fields too large");
        } else if (hec == bhttp::error::end_of_stream || hec == asio::error::operation_aborted ||
                   hec == asio::error::connection_reset || hec == asio::error::eof || hec == asio::error::broken_pipe ||
                   hec == asio::error::not_connected || hec == beast::error::timeout) {
            break;
        } else if (hec) {
            early = http::text_reply(bhttp::status::bad_request, "bad request: " + hec.message());
        } else if (parser.get().find(bhttp::field::transfer_encoding) != parser.get().end() && !parser.chunked()) {
            // Where such a body ends cannot be known: what follows would be
            // read as the next request.
            early = http::text_reply(bhttp::status::bad_request, "bad request: a transfer coding other than chunked");
        }
        if (early) {
            early->keep_alive(false);
            watch->set(base::async::saturating_add(clock.now(), limits.write), false);
            co_await bhttp::async_write(http_stream, *early, tuple);
            drop_until = body_deadline;
            break;
        }
        http::Request& req = parser.get();
        const std::string target(req.target());
        const auto qmark = target.find('?');
        // Routes match the path as sent; only the one segment parameter is
        // percent-decoded.
        http::Context ctx{*state, state, req, target.substr(0, qmark),
                          qmark == std::string::npos ? std::string() : target.substr(qmark + 1), {}, std::nullopt,
                          stream.socket().native_handle(), count};

        // The route, found before admission so that the open routes go
        // without a token.
        const http::Route* route = nullptr;
        std::vector<const http::Route*> same_path;
        for (const auto& r : routes) {
            const bool matches = r.segment ? (ctx.path.starts_with(r.path) && ctx.path.size() > r.path.size() &&
                                              ctx.path.find('/', r.path.size()) == std::string::npos)
                                           : ctx.path == r.path;
            if (!matches) continue;
            same_path.push_back(&r);
            const bool method_ok = req.method() == r.method ||
                                   (r.method == bhttp::verb::get && req.method() == bhttp::verb::head && !r.upgrade);
            if (method_ok && !route) route = &r;
        }
        const bool is_preflight = req.method() == bhttp::verb::options && req.find(bhttp::field::origin) != req.end() &&
                                  req.find(bhttp::field::access_control_request_method) != req.end();
        const bool open_route = route && route->open;
        // The ready check and the artifacts only read: a page's <img> of an
        // artifact may carry the token in its query.
        const bool acting = route && !route->upgrade && route->path != "/api/ready" && route->path != "/api/artifacts/";
        Admitted admitted = admit(*state, req, ctx.query, open_route || is_preflight, acting);
        ctx.origin = admitted.origin;
        http::Response response;
        bool close_after = !req.keep_alive() || declared_too_long;
        bool upgraded = false;
        bool continue_sent = false;
        if (admitted.refused) {
            response = std::move(admitted.refusal);
            close_after = true;
        } else if (is_preflight) {
            response = preflight(req, *admitted.origin);
        } else if (!route && same_path.empty()) {
            response = http::empty_reply(bhttp::status::not_found);
        } else if (!route) {
            std::string allow;
            for (const auto* r : same_path) {
                if (!allow.empty()) allow += ",";
                allow += std::string(bhttp::to_string(r->method));
                if (r->method == bhttp::verb::get && !r->upgrade) allow += ",HEAD";
            }
            response = http::empty_reply(bhttp::status::method_not_allowed);
            response.set(bhttp::field::allow, allow);
        } else if (route->upgrade) {
            if (auto refusal = upgrade_refusal(req)) {
                response = std::move(*refusal);
                close_after = true;
            } else {
                watch->set(base::async::saturating_add(clock.now(), limits.ws_handshake), false);
                auto answer = co_await route->upgrade(ctx, stream);
                if (!answer) {
                    upgraded = true;
                } else {
                    response = std::move(*answer);
                }
            }
        } else {
            bool ready = true;
            const bool has_body = declared_too_long || parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
            if (route->needs_body) {
                const auto type = http::header_value(req, bhttp::field::content_type);
                if (!type || !http::json_media_type(*type)) {
                    response = http::text_reply(bhttp::status::unsupported_media_type,
                                                "Expected request with `Content-Type: application/json`");
                    close_after = true;
                    ready = false;
                }
            }
            if (ready && declared_too_long) {
                response = http::text_reply(bhttp::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
                close_after = true;
                ready = false;
            }
            if (ready && has_body && expects_continue(req)) {
                // The client waits for this before it sends the body.
                bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
                auto [cec, cn] = co_await bhttp::async_write(http_stream, go_on, tuple);
                (void)cn;
                if (cec) break;
                continue_sent = true;
            }
            if (ready && has_body) {
                auto [bec, bn] = co_await bhttp::async_read(http_stream, buffer, parser, tuple);
                (void)bn;
                if (bec == bhttp::error::body_limit) {
                    response = http::text_reply(bhttp::status::payload_too_large,
                                                "Failed to buffer the request body: length limit exceeded");
                    close_after = true;
                    ready = false;
                } else if (bec) {
                    if (bec == asio::error::operation_aborted || bec == beast::error::timeout || bec == asio::error::eof ||
                        bec == bhttp::error::partial_message)
                        break;
                    response = http::text_reply(bhttp::status::bad_request, "Failed to buffer the request body: " + bec.message());
                    close_after = true;
                    ready = false;
                }
            }
            if (ready && route->segment) {
                ctx.route_parameter = percent_decode_path(ctx.path.substr(route->path.size()));
                if (!base::json::is_valid_utf8(ctx.route_parameter)) {
                    response = http::text_reply(bhttp::status::bad_request, "Invalid URL: the path parameter is not valid UTF-8");
                    ready = false;
                }
            }
            // The work itself has no budget here (a command that is waited
            // for, an edit that waits for its save).
            watch->set(base::async::TimePoint::max(), false);
            if (ready) response = co_await route->handler(ctx);
        }
        if (upgraded) {
            // The WebSocket body owns the socket now, and its place.
            co_return;
        }
        if (!close_after && !parser.is_done()) {
            // A body no handler read (a path or method that is not served, a
            // preflight) is read and dropped, so that the next request on the
            // connection starts where this one ends. A client that waits for
            // leave to send it is not asked: the connection ends instead.
            if (expects_continue(req) && !continue_sent) {
                close_after = true;
            } else {
                auto [dec, dn] = co_await bhttp::async_read(http_stream, buffer, parser, tuple);
                (void)dn;
                if (dec == asio::error::operation_aborted || dec == beast::error::timeout || dec == asio::error::eof ||
                    dec == bhttp::error::partial_message)
                    break;
                if (dec) close_after = true;
            }
        }
        // A preflight's answer has its own CORS headers.
        if (!is_preflight || admitted.refused) add_cors(response, ctx.origin);
        const unsigned status = response.result_int();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (status >= 500)
            QV_ERROR(kHttpLog, "request failed", {"method", std::string(req.method_string())},
                     {"uri", http::loggable_target(target)}, {"status", status}, {"latency_ms", ms});
        else
            QV_DEBUG(kHttpLog, "request", {"method", std::string(req.method_string())},
                     {"uri", http::loggable_target(target)}, {"status", status}, {"latency_ms", ms});
        response.keep_alive(!close_after && !state->draining);
        watch->set(base::async::saturating_add(clock.now(), limits.write), false);
        if (req.method() == bhttp::verb::head) {
            bhttp::response<bhttp::empty_body> head{response.result(), 11};
            for (const auto& f : response) head.set(f.name_string(), f.value());
            head.content_length(response.body().size());
            auto [wec, wn] = co_await bhttp::async_write(http_stream, head, tuple);
            (void)wn;
            if (wec) break;
        } else {
            auto [wec, wn] = co_await bhttp::async_write(http_stream, response, tuple);
            (void)wn;
            if (wec) break;
        }
        if (close_after || state->draining) {
            if (!parser.is_done()) drop_until = body_deadline;
            break;
        }
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (drop_until && !state->draining) {
        // Nothing is in progress: a drain cuts it as an idle connection.
        watch->set(*drop_until, true);
        // A client answered before its request was read whole (a body over
        // the bound, a refusal) may still be sending it: it is read until it
        // stops (at most 64 bodies, within the request's budget), so that
        // the reset of a close with unread data does not take the answer
        // from it before it has read it.
        (void)co_await http::drop_unread(stream.socket(), limits.body_bytes * 64, asio::as_tuple(asio::use_awaitable));
    }
    stream.close();
}

Awaitable<void> accept_loop(std::shared_ptr<ServerState> state, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(state->executor, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: the listener stays, later
            // clients are served.
            QV_WARN(kServerLog, "YVO_SERVER_INIT: accept failed", {"error", ec.message()});
            co_await state->clock().sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        set_cloexec(socket.native_handle());
        const auto peer = platform::net::tcp_peer_uid(socket.native_handle());
        auto count = take_place(state, peer);
        if (!count) {
            if (const auto log = state->refusals_logged.admit(); log.log)
                QV_WARN(kServerLog, "YVO_SERVER_INIT: connection refused; too many connections",
                        {"user", peer ? platform::net::user_name(*peer) : std::string("unknown")},
                        {"refused_before_unlogged", log.held_back});
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        base::async::spawn(state->executor, serve_connection(state, std::move(socket), std::move(count)));
    }
}

}  // namespace

Awaitable<base::Result<void>> start_yvo_server(std::shared_ptr<ServerState> state, base::async::WatchReceiver<bool> shutdown,
                                               base::async::OneshotSender<Readiness> ready) {
    QV_INFO(kServerLog, "YVO_SERVER_INIT: starting pid=" + pid_text());
    (void)http::route_table();
    auto address = state->config.bind_address.empty() ? bind_address_from_environment()
                                                      : parse_bind_address(state->config.bind_address);
    if (!address) co_return std::unexpected(address.error());
    auto acceptor = std::make_shared<tcp::acceptor>(state->executor);
    beast::error_code ec;
    auto fail = [&](const beast::error_code& e) -> base::Result<void> {
        auto error = std::make_shared<const base::IoError>(base::IoError::from_error_code(e));
        ready.send(Readiness(error->display()));
        return std::unexpected(error);
    };
    acceptor->open(address->protocol(), ec);
    if (ec) co_return fail(ec);
    set_cloexec(acceptor->native_handle());
    // The stop closes every open page and connection from this side, which
    // leaves them in TIME_WAIT on the port for a minute; without this a
    // restart in that minute could not bind. On Linux the option does not
    // let a second listener in: an address another live socket holds is
    // still refused.
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) co_return fail(ec);
    acceptor->bind(*address, ec);
    if (ec == asio::error::address_in_use) {
        // The fixed address is another program's: most likely another
        // user's desktop on this machine. Say so, and whose it is.
        std::string text = address_text(*address) + " is in use, perhaps by another user's Quovanta";
        if (const auto owner = platform::net::tcp_listener_uid(address->port())) {
            if (*owner == ::geteuid()) text = address_text(*address) + " is in use by another program of yours (perhaps Quovanta already runs)";
            else text += " (it is held by user " + platform::net::user_name(*owner) + ")";
        }
        QV_ERROR(kServerLog, "YVO_SERVER_INIT: cannot listen", {"error", text});
        ready.send(Readiness(text));
        co_return std::unexpected(base::io_error(base::IoErrorKind::Other, text));
    }
    if (ec) co_return fail(ec);
    acceptor->listen(128, ec);
    if (ec) co_return fail(ec);
    const tcp::endpoint local = acceptor->local_endpoint(ec);
    if (ec) co_return fail(ec);
    state->port = local.port();
    const std::string addr = address_text(local);
    QV_INFO(kServerLog, "YVO_SERVER_INIT: listening addr=" + addr + " pid=" + pid_text());
    ready.send(Readiness(local));

    auto accepting = base::async::spawn(state->executor, accept_loop(state, acceptor));
    // A change, or the sender gone, both count.
    (void)co_await shutdown.changed();
    QV_INFO(kServerLog, "YVO_SERVER_INIT: shutdown pid=" + pid_text());
    drain_connections(*state);
    accepting.abort();
    (void)co_await accepting.join();
    acceptor->close(ec);
    state->draining = true;
    state->draining_changed.notify_all();
    for (;;) {
        auto waiter = state->http_changed.register_waiter();
        if (state->http_connections.load() == 0) break;
        co_await waiter.wait();
    }
    QV_INFO(kServerLog, "YVO_SERVER_INIT: stopped addr=" + addr + " pid=" + pid_text());
    co_return base::Result<void>{};
}

}  // namespace quovanta::yvo::server
