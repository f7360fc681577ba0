#include "product-mcp/testing/bridge_stand_in.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <random>

namespace mcp_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

struct BridgeStandIn::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
};

BridgeStandIn::BridgeStandIn() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
}

BridgeStandIn::~BridgeStandIn() {
    stopping_ = true;
    beast::error_code ec;
    impl_->acceptor.cancel(ec);
    try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (...) {
    }
    thread_.join();
}

void BridgeStandIn::set_behaviour(WebClientBehaviour b) {
    std::lock_guard lock(mutex_);
    behaviour_ = b;
}

std::vector<std::string> BridgeStandIn::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

std::vector<std::string> BridgeStandIn::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

namespace {

std::string new_uuid() {
    std::random_device rd;
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) s.push_back('-');
        s.push_back(hex[rd() % 16]);
    }
    return s;
}

bool is_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

std::string error_reply(const std::string& id, const std::string& message) {
    bj::object o;
    o["type"] = "client/response";
    o["request_id"] = id;
    o["payload"] = bj::object{{"error", message}};
    return bj::serialize(o);
}

}  // namespace

void BridgeStandIn::serve() {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket(impl_->io);
        impl_->acceptor.accept(socket, ec);
        if (stopping_) return;
        if (ec) continue;
        websocket::stream<tcp::socket, false> ws(std::move(socket));
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) ++pongs_;
        });
        // Read the request target from the opening handshake.
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> req;
        beast::http::read(ws.next_layer(), buffer, req, ec);
        if (ec || !websocket::is_upgrade(req)) continue;
        {
            std::lock_guard lock(mutex_);
            targets_.emplace_back(req.target());
        }
        ws.accept(req, ec);
        if (ec) continue;
        const std::string connection_id = new_uuid();
        bool answered = false;
        // Requests until the peer closes; only the first text message counts.
        for (;;) {
            beast::flat_buffer msg;
            ws.read(msg, ec);
            if (ec) break;
            if (!ws.got_text() || answered) continue;
            answered = true;
            const std::string text = beast::buffers_to_string(msg.data());
            WebClientBehaviour behaviour;
            {
                std::lock_guard lock(mutex_);
                messages_.push_back(text);
                behaviour = behaviour_;
            }
            // The manager's checks, in its order.
            bj::error_code jec;
            bj::value v = bj::parse(text, jec);
            const bj::object* o = jec ? nullptr : v.if_object();
            const bj::object* payload = o && o->contains("payload") ? o->at("payload").if_object() : nullptr;
            const bool record = o && o->contains("type") && o->at("type").is_string() && o->contains("client_uuid") &&
                                o->at("client_uuid").is_string() && payload && payload->contains("action") &&
                                payload->at("action").is_string();
            std::string reply;
            if (!record) {
                reply = error_reply(connection_id, "invalid client request payload");
            } else if (o->at("type").as_string() != "client/request") {
                reply = error_reply(connection_id, "unsupported bridge action");
            } else if (!is_uuid(std::string(o->at("client_uuid").as_string()))) {
                reply = error_reply(connection_id, "invalid client uuid");
            } else if (o->at("client_uuid").as_string() != kClientUuid) {
                reply = error_reply(connection_id, "client websocket not found");
            }
            if (!reply.empty()) {
                ws.text(true);
                ws.write(asio::buffer(reply), ec);
                continue;
            }
            const std::string request_id = new_uuid();
            bj::object answer;
            answer["type"] = "client/response";
            answer["request_id"] = request_id;
            answer["payload"] = bj::object{{"echo", *payload}};
            switch (behaviour) {
                case WebClientBehaviour::Answer:
                    ws.text(true);
                    ws.write(asio::buffer(bj::serialize(answer)), ec);
                    break;
                case WebClientBehaviour::PingThenAnswer:
                    ws.ping(websocket::ping_data("are-you-there"), ec);
                    ws.text(true);
                    ws.write(asio::buffer(bj::serialize(answer)), ec);
                    break;
                case WebClientBehaviour::ChannelClosed: {
                    bj::object closed{{"action", "client/response"},
                                      {"request_id", request_id},
                                      {"success", false},
                                      {"error", "client response channel closed"}};
                    ws.text(true);
                    ws.write(asio::buffer(bj::serialize(closed)), ec);
                    break;
                }
                case WebClientBehaviour::CloseWithStatus:
                    ws.close(websocket::close_reason(websocket::close_code::normal, "bye"), ec);
                    break;
                case WebClientBehaviour::CloseWithoutStatus:
                    ws.close(websocket::close_reason{}, ec);
                    break;
                case WebClientBehaviour::BinaryAnswer:
                    ws.binary(true);
                    ws.write(asio::buffer(bj::serialize(answer)), ec);
                    break;
                case WebClientBehaviour::BinaryNotUtf8:
                    ws.binary(true);
                    ws.write(asio::buffer(std::string("\xff\xfe")), ec);
                    break;
                case WebClientBehaviour::Silent:
                    break;
            }
            if (ec) break;
        }
    }
}

}  // namespace mcp_testing
