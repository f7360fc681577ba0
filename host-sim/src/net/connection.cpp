#include "host-sim/src/net/connection.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace hostsim::net {
namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(tcp::socket& s) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return "?";
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}
}  // namespace

Connection::Connection(tcp::socket socket) : stream_(std::move(socket)) { peer_ = endpoint_text(this->socket()); }

Connection::Connection(std::unique_ptr<asio::ssl::stream<tcp::socket>> tls) : stream_(std::move(tls)) {
    peer_ = endpoint_text(this->socket());
}

tcp::socket& Connection::socket() {
    if (auto* s = std::get_if<tcp::socket>(&stream_)) return *s;
    return std::get<1>(stream_)->next_layer();
}

asio::awaitable<boost::system::error_code> Connection::read_exact(std::uint8_t* data, std::size_t size) {
    if (auto* s = std::get_if<tcp::socket>(&stream_)) {
        auto [ec, n] = co_await asio::async_read(*s, asio::buffer(data, size), use_tuple);
        co_return ec;
    }
    auto [ec, n] = co_await asio::async_read(*std::get<1>(stream_), asio::buffer(data, size), use_tuple);
    co_return ec;
}

asio::awaitable<std::optional<wire::Request>> Connection::next_request(std::uint16_t server_id, std::string_view label,
                                                                       std::uint32_t max_length) {
    auto req = co_await read_request(max_length);
    if (!req) {
        if (req.error().failure == ReadFailure::Malformed) {
            spdlog::info("{}: dropping {}: {}", label, peer_, req.error().detail);
            close();
        }
        co_return std::nullopt;
    }
    if (req->header.server_id != server_id) {
        spdlog::info("{}: dropping {}: server id {:04X}", label, peer_, req->header.server_id);
        close();
        co_return std::nullopt;
    }
    co_return std::move(*req);
}

asio::awaitable<std::expected<wire::Request, ReadError>> Connection::read_request(std::uint32_t max_length) {
    std::uint8_t prefix[4];
    if (auto ec = co_await read_exact(prefix, 4)) {
        co_return std::unexpected(ReadError{ReadFailure::Closed, ec.message()});
    }
    std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                      (std::uint32_t{prefix[2]} << 8) | prefix[3];
    if (n < wire::kHeaderSize || n > std::min(max_length, wire::kMaxFrame)) {
        co_return std::unexpected(ReadError{ReadFailure::Malformed, fmt::format("request length {} refused", n)});
    }
    wire::Request req;
    req.frame.resize(n);
    std::copy(prefix, prefix + 4, req.frame.begin());
    if (auto ec = co_await read_exact(req.frame.data() + 4, n - 4)) {
        co_return std::unexpected(ReadError{ReadFailure::Closed, ec.message()});
    }
    auto header = wire::parse_header(req.frame);
    if (!header) co_return std::unexpected(ReadError{ReadFailure::Malformed, header.error()});
    req.header = *header;
    co_return req;
}

asio::awaitable<bool> Connection::write(const wire::Bytes& bytes) {
    boost::system::error_code ec;
    if (auto* s = std::get_if<tcp::socket>(&stream_)) {
        std::tie(ec, std::ignore) = co_await asio::async_write(*s, asio::buffer(bytes), use_tuple);
    } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(*std::get<1>(stream_), asio::buffer(bytes), use_tuple);
    }
    co_return !ec;
}

asio::awaitable<bool> Connection::deliver(faults::Delivery d) {
    if (d.hang) {
        co_await hang();
        co_return false;
    }
    if (d.close) {
        close();
        co_return false;
    }
    bool ok = co_await write(d.bytes);
    if (!ok || d.close_after) {
        close();
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> Connection::hang() {
    // Keep reading and discarding until the peer goes away.
    std::uint8_t sink[512];
    for (;;) {
        boost::system::error_code ec;
        if (auto* s = std::get_if<tcp::socket>(&stream_)) {
            std::tie(ec, std::ignore) = co_await s->async_read_some(asio::buffer(sink), use_tuple);
        } else {
            std::tie(ec, std::ignore) = co_await std::get<1>(stream_)->async_read_some(asio::buffer(sink), use_tuple);
        }
        if (ec) break;
    }
    close();
}

void Connection::close() {
    boost::system::error_code ec;
    auto& s = socket();
    if (s.is_open()) {
        s.shutdown(tcp::socket::shutdown_both, ec);
        s.close(ec);
    }
}

}  // namespace hostsim::net
