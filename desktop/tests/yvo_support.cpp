#include "yvo_support.hpp"

#include "base/testing/python.hpp"
#include "platform/src/process/child.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/json.hpp>

#include <sys/wait.h>

#include <cstdio>

namespace quovanta_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
namespace server = quovanta::yvo::server;

std::unique_ptr<YvoServer> YvoServer::start(server::Config config, base::async::Runtime* on) {
    base::async::Runtime& rt = on ? *on : runtime();
    if (config.token.empty()) config.token = kToken;
    if (config.allowed_origins.empty()) config.allowed_origins = {kAllowedOrigin + ""};
    if (config.bind_address.empty()) config.bind_address = "127.0.0.1:0";
    auto routes = std::make_shared<quovanta::subsystems::protocol::PendingRouteTable>();
    auto out = std::unique_ptr<YvoServer>(new YvoServer());
    out->state_ = std::make_shared<server::ServerState>(std::move(config), routes, rt.executor());
    auto [shutdown_tx, shutdown_rx] = base::async::watch(false);
    out->state_->shutdown_signal.emplace(std::move(shutdown_tx));
    auto [ready_tx, ready_rx] = base::async::oneshot<server::Readiness>();
    out->task_ = rt.spawn(server::start_yvo_server(out->state_, std::move(shutdown_rx), std::move(ready_tx)));
    auto ready = run(ready_rx.recv());
    if (!ready || !std::holds_alternative<tcp::endpoint>(*ready)) {
        ADD_FAILURE() << "the server did not start";
        return nullptr;
    }
    out->port_ = std::get<tcp::endpoint>(*ready).port();
    return out;
}

base::Result<void> YvoServer::stop() {
    if (!task_) return {};
    server::request_shutdown(*state_);
    auto task = std::move(*task_);
    task_.reset();
    auto joined = run(task.join());
    // As the program does: the WebSocket bodies end after the server.
    run(quovanta::yvo::ws::wait_for_handlers_to_drain(state_->registries));
    if (!joined) return std::unexpected(base::text_error(joined.error().display()));
    return *joined;
}

YvoServer::~YvoServer() { (void)stop(); }

HttpReply parse_reply(std::string_view text) {
    HttpReply r;
    // curl -i prints every reply of a redirect chain or a 100 Continue; the last one counts.
    for (;;) {
        const auto head_end = text.find("\r\n\r\n");
        if (head_end == std::string_view::npos) return r;
        std::string_view head = text.substr(0, head_end);
        std::string_view body = text.substr(head_end + 4);
        const auto sp = head.find(' ');
        r.status = static_cast<unsigned>(std::atoi(std::string(head.substr(sp + 1, 3)).c_str()));
        r.headers.clear();
        std::size_t at = head.find("\r\n");
        while (at != std::string_view::npos) {
            const auto next = head.find("\r\n", at + 2);
            std::string_view line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name(line.substr(0, colon));
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value(line.substr(colon + 1));
                while (!value.empty() && value.front() == ' ') value.erase(value.begin());
                r.headers[name] = value;
            }
            at = next;
        }
        r.body = std::string(body);
        if (r.status == 100 && body.starts_with("HTTP/")) {
            text = body;
            continue;
        }
        return r;
    }
}

HttpReply curl(const std::vector<std::string>& args) {
    std::string command = "curl -sS -i --max-time 30";
    for (const auto& a : args) command += " " + platform::process::shell_single_quote(a);
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[65536];
    while (pipe) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
        if (n == 0) break;
        out.append(buffer, n);
    }
    if (pipe) ::pclose(pipe);
    return parse_reply(out);
}

HttpReply curl_authorized(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-H", "Authorization: Bearer " + kToken};
    all.insert(all.end(), args.begin(), args.end());
    return curl(all);
}

std::string raw_exchange(unsigned short port, std::string_view request, std::chrono::milliseconds limit) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return "connect failed: " + ec.message();
    asio::write(socket, asio::buffer(request.data(), request.size()), ec);
    std::string out;
    char buffer[4096];
    socket.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (ec) break;
        out.append(buffer, n);
    }
    return out;
}

std::expected<std::unique_ptr<WsClient>, std::string> WsClient::connect(
    unsigned short port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
    auto c = std::unique_ptr<WsClient>(new WsClient());
    boost::system::error_code ec;
    beast::get_lowest_layer(c->ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return std::unexpected("connect: " + ec.message());
    c->ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    c->ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) return std::unexpected("handshake: " + ec.message() + " (status " + std::to_string(res.result_int()) + ": " + res.body() + ")");
    auto* self = c.get();
    c->ws_.control_callback([self](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) self->pongs.emplace_back(payload);
    });
    return c;
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds limit) {
    if (closed_) return std::nullopt;
    beast::flat_buffer buffer;
    bool done = false;
    boost::system::error_code result;
    ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
        done = true;
        result = ec;
    });
    io_.restart();
    io_.run_for(limit);
    if (!done) {
        beast::get_lowest_layer(ws_).cancel();
        io_.restart();
        io_.run();
        return std::nullopt;
    }
    if (result) {
        closed_ = true;
        if (ws_.reason().code != websocket::close_code::none) close_code_ = static_cast<std::uint16_t>(ws_.reason().code);
        return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
}

void WsClient::write(const std::string& text) {
    ws_.text(true);
    boost::system::error_code ec;
    ws_.write(asio::buffer(text), ec);
}

void WsClient::write_binary(const std::string& bytes) {
    ws_.binary(true);
    boost::system::error_code ec;
    ws_.write(asio::buffer(bytes), ec);
}

void WsClient::ping(const std::string& payload) {
    boost::system::error_code ec;
    ws_.ping(websocket::ping_data(payload), ec);
}

void WsClient::close() {
    boost::system::error_code ec;
    if (ws_.is_open()) ws_.close(websocket::close_code::normal, ec);
    closed_ = true;
}

std::string init_uuid(const std::string& init) {
    boost::system::error_code ec;
    auto v = boost::json::parse(init, ec);
    if (ec || !v.is_object() || !v.as_object().contains("uuid")) return {};
    return std::string(v.as_object().at("uuid").as_string());
}

std::optional<std::string> python_canonical(const std::string& json_text) {
    TempDir dir;
    const auto input = dir.path() / "in.json";
    write_file(input, json_text);
    const std::string command =
        base::testing::python3() +
        " -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], "
        "encoding=\"utf-8\")), sort_keys=True, separators=(\",\",\":\"), ensure_ascii=False))' " +
        platform::process::shell_single_quote(input.string()) + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0) return std::nullopt;
    return out;
}

}  // namespace quovanta_test
