#include "product-mcp/testing/web_stand_in.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace mcp_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The stand-in's own form decoding (not the client's).
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::query(std::string_view name) const {
    auto q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(target).substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        if (form_decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(std::string(name))) return v;
    return std::nullopt;
}

struct WebStandIn::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<asio::ssl::context> tls;
};

WebStandIn::WebStandIn(Transport transport) : impl_(std::make_unique<Impl>()), transport_(transport) {
    if (transport == Transport::Https) {
        std::random_device rd;
        cert_dir_ = (std::filesystem::temp_directory_path() /
                     ("mcp_stand_in_" + std::to_string(::getpid()) + "_" + std::to_string(rd())))
                        .string();
        std::filesystem::create_directories(cert_dir_);
        cert_file_ = cert_dir_ + "/cert.pem";
        key_file_ = cert_dir_ + "/key.pem";
        const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key_file_ + "' -out '" +
                                cert_file_ +
                                "' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) {
            impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            impl_->tls->use_certificate_chain_file(cert_file_);
            impl_->tls->use_private_key_file(key_file_, asio::ssl::context::pem);
        } else {
            cert_file_.clear();
        }
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    install_default_routes();
    thread_ = std::thread([this] { serve(); });
}

WebStandIn::~WebStandIn() {
    stopping_ = true;
    // Wake the accept with a connection of our own.
    try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (...) {
    }
    thread_.join();
    if (!cert_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(cert_dir_, ec);
    }
}

std::string WebStandIn::base_url() const {
    return std::string(transport_ == Transport::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void WebStandIn::route(const std::string& path, std::function<Reply(const RecordedRequest&)> handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
}

void WebStandIn::override_reply(std::optional<Reply> reply) {
    std::lock_guard lock(mutex_);
    override_ = std::move(reply);
}

std::vector<RecordedRequest> WebStandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void WebStandIn::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

namespace {

template <typename Stream>
void answer(Stream& stream, const Reply& reply) {
    beast::error_code ec;
    if (reply.mode == BodyMode::DropBeforeHead) return;
    if (reply.mode == BodyMode::Whole) {
        http::response<http::string_body> res;
        res.version(11);
        res.result(reply.status);
        if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
        for (const auto& [k, v] : reply.headers) res.insert(k, v);
        res.body() = reply.body;
        res.prepare_payload();
        res.keep_alive(false);
        http::write(stream, res, ec);
        return;
    }
    // Hand-written heads for the other modes.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (reply.mode == BodyMode::Endless) {
        head += "Connection: close\r\n\r\n";  // the body runs until the connection ends
    } else {
        head += "Content-Length: " + std::to_string(reply.body.size() + (reply.mode == BodyMode::DropMidBody ? 100 : 0)) +
                "\r\nConnection: close\r\n\r\n";
    }
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return;
    if (reply.mode == BodyMode::Endless) {
        const std::string chunk(64 * 1024, 'x');
        while (!ec) asio::write(stream, asio::buffer(chunk), ec);
    } else if (reply.mode == BodyMode::Slow) {
        for (char c : reply.body) {
            asio::write(stream, asio::buffer(&c, 1), ec);
            if (ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        asio::write(stream, asio::buffer(reply.body), ec);
    }
}

}  // namespace

void WebStandIn::serve() {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket(impl_->io);
        impl_->acceptor.accept(socket, ec);
        if (stopping_) return;
        if (ec) continue;
        auto handle = [&](auto& stream) {
            beast::flat_buffer buffer;
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 << 20);
            http::read(stream, buffer, parser, ec);
            if (ec) return;
            auto& req = parser.get();
            RecordedRequest r;
            r.method = std::string(req.method_string());
            r.target = std::string(req.target());
            for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            r.body = req.body();
            Reply reply;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(r);
                if (override_) {
                    reply = *override_;
                } else if (auto it = routes_.find(r.path()); it != routes_.end()) {
                    auto handler = it->second;
                    reply = handler(r);
                } else {
                    reply = Reply{404, "text/plain", "no such page: " + r.path()};
                }
            }
            answer(stream, reply);
        };
        if (impl_->tls) {
            beast::ssl_stream<tcp::socket&> stream(socket, *impl_->tls);
            stream.handshake(asio::ssl::stream_base::server, ec);
            if (!ec) {
                handle(stream);
                stream.shutdown(ec);
            }
        } else {
            handle(socket);
        }
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }
}

void WebStandIn::install_default_routes() {
    auto echo = [](std::string page) {
        return [page](const RecordedRequest& r) {
            return Reply{200, "application/json; charset=utf-8",
                         "{\"page\":\"" + page + "\",\"received\":" + std::to_string(r.body.size()) + "}"};
        };
    };
    routes_["/ip2-services/ip2transaction.aspx"] = echo("ip2transaction");
    routes_["/ip2-services/serviceBuilder.aspx"] = echo("serviceBuilder");
    routes_["/ip2-services/ip2dmdProxy.aspx"] = echo("ip2dmdProxy");
    routes_["/ip2-services/ip2dmdproxy.aspx"] = echo("ip2dmdproxy");
    routes_["/ip2-services/webBios.aspx"] = [](const RecordedRequest& r) {
        const auto func = r.query("func");
        const auto cmd = r.query("cmd");
        if (func != "qsh" || !cmd) return Reply{400, "text/plain", "webBios: func=qsh and cmd are required"};
        // A db2 call whose statement creates a procedure succeeds.
        if (cmd->find("QSYS/QZDFMDB2") != std::string::npos &&
            lower(*cmd).find("create or replace procedure") != std::string::npos)
            return Reply{200, "text/plain", "DB20000I  THE SQL COMMAND COMPLETED SUCCESSFULLY."};
        return Reply{200, "text/plain", "SQL0104N  An unexpected token was found."};
    };
    routes_["/openapi/service.json"] = [](const RecordedRequest&) {
        return Reply{200, "application/json", sample_openapi_document()};
    };
    routes_["/api/source"] = [](const RecordedRequest& r) {
        const auto func = r.query("func").value_or("");
        const auto node = r.query("nodeName").value_or("");
        return Reply{200, "text/plain; charset=utf-8", func + ":" + node};
    };
}

std::string sample_openapi_document() {
    return R"({
  "openapi": "3.0.1",
  "info": {"title": "  Orders service  ", "version": "1"},
  "paths": {
    "/orders/{id}": {
      "parameters": [{"name": "ignored", "in": "path"}],
      "post": {"operationId": "updateOrder",
               "requestBody": {"$ref": "#/components/requestBodies/OrderBody"}},
      "get": {"operationId": "getOrder", "summary": "One order",
              "parameters": [{"$ref": "#/components/parameters/Id"}, {"name": "expand", "in": "query", "schema": {"$ref": "#/components/schemas/Chain1"}},
                             {"name": 7}, {"$ref": "#/components/parameters/Missing"}]},
      "GET": {"operationId": "ignored"}
    },
    "/a": {"delete": {"parameters": [{"name": "force", "schema": {"items": {}}}, {"name": "loop", "in": "query", "schema": {"$ref": "#/components/schemas/Cycle"}}]}}
  },
  "components": {
    "parameters": {"Id": {"name": "id", "in": "path", "required": true, "schema": {"type": "integer"}}},
    "requestBodies": {"OrderBody": {"required": false, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Order"}}}}},
    "schemas": {
      "Order": {"type": "object", "required": ["qty", 5], "properties": {"qty": {"type": "integer"}, "note": {"$ref": "#/components/schemas/Chain1"}}},
      "Chain1": {"$ref": "#/components/schemas/Chain2"},
      "Chain2": {"type": "string"},
      "Cycle": {"$ref": "#/components/schemas/Cycle"}
    }
  }
})";
}

}  // namespace mcp_testing
