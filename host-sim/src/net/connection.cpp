#include "host-sim/src/net/connection.hpp"

#include "host-sim/src/net/stored_writes.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace hostsim::net {
namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Room for the requests of a conversation (commands, calls, file requests
// with a write block of data); larger requests are read straight into their
// frame.
constexpr std::size_t kReceiveBuffer = 64 * 1024 + 256;

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

std::string endpoint_text(tcp::socket& s) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return "?";
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}
}  // namespace

Connection::Connection(tcp::socket socket) : stream_(std::move(socket)) { set_options(); }

Connection::Connection(std::unique_ptr<asio::ssl::stream<tcp::socket>> tls) : stream_(std::move(tls)) { set_options(); }

void Connection::set_options() {
    peer_ = endpoint_text(socket());
    boost::system::error_code ec;
    socket().set_option(tcp::no_delay(true), ec);
    // Writes on a plain socket are tried at once (see write).
    if (std::holds_alternative<tcp::socket>(stream_)) socket().non_blocking(true, ec);
    received_.resize(kReceiveBuffer);
}

tcp::socket& Connection::socket() {
    if (auto* s = std::get_if<tcp::socket>(&stream_)) return *s;
    return std::get<1>(stream_)->next_layer();
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> Connection::read_some(std::uint8_t* data,
                                                                                         std::size_t size) {
    if (auto* s = std::get_if<tcp::socket>(&stream_)) {
        // Bytes that are there are taken at once, and a short wait for the
        // next request is spent trying again rather than asleep (see
        // ReceiveRetry).
        if (size > 0 && s->non_blocking()) {
            // After a run of receives that took their bytes at once, the
            // work posted on the connection (and a stop of its context)
            // goes first; the receive then goes on as any other, so that
            // this pass through the event loop is never a sleep.
            if (!retry_.try_directly()) co_await asio::post(s->get_executor(), asio::use_awaitable);
            boost::system::error_code ec;
            std::size_t n = s->read_some(asio::buffer(data, size), ec);
            bool retried = false;
            std::chrono::steady_clock::time_point empty_at;
            if (would_block(ec) && retry_.retry()) {
                retried = true;
                empty_at = look_clock_->now();
                const auto until = empty_at + retry_.window();
                unsigned tries = 0;
                do {
                    // Work posted on this connection runs before each try of
                    // a long look (a program run the last request started, an
                    // event whose time has come): the look neither holds it up
                    // nor takes a later request ahead of it.
                    if (retry_.lets_posted_work_run()) co_await asio::post(s->get_executor(), asio::use_awaitable);
                    if (retry_.yields_before(tries++)) std::this_thread::yield();
                    n = s->read_some(asio::buffer(data, size), ec);
                } while (would_block(ec) && look_clock_->now() < until);
            }
            if (!would_block(ec)) {
                retry_.found(retried, retried ? look_clock_->now() - empty_at : ReceiveRetry::Duration{});
                drained_ = !ec && n < size;
                co_return std::pair{ec, n};
            }
            retry_.waited(retried);
            // The socket was just found empty: wait until it is readable and
            // read then, without the read an asynchronous receive would try
            // first (it would find nothing again: a system call per wait).
            for (;;) {
                auto [wait_ec] = co_await s->async_wait(tcp::socket::wait_read, use_tuple);
                if (wait_ec) co_return std::pair{wait_ec, std::size_t{0}};
                n = s->read_some(asio::buffer(data, size), ec);
                if (!would_block(ec)) {
                    drained_ = !ec && n < size;
                    co_return std::pair{ec, n};
                }
            }
        }
        drained_ = false;
        auto [ec, n] = co_await s->async_read_some(asio::buffer(data, size), use_tuple);
        co_return std::pair{ec, n};
    }
    drained_ = false;
    auto [ec, n] = co_await std::get<1>(stream_)->async_read_some(asio::buffer(data, size), use_tuple);
    co_return std::pair{ec, n};
}

asio::awaitable<boost::system::error_code> Connection::read_exact(std::uint8_t* data, std::size_t size) {
    // Read to an exact end: what else the socket holds is not known.
    drained_ = false;
    if (auto* s = std::get_if<tcp::socket>(&stream_)) {
        auto [ec, n] = co_await asio::async_read(*s, asio::buffer(data, size), use_tuple);
        co_return ec;
    }
    auto [ec, n] = co_await asio::async_read(*std::get<1>(stream_), asio::buffer(data, size), use_tuple);
    co_return ec;
}

asio::awaitable<boost::system::error_code> Connection::fill(std::size_t wanted) {
    if (received_end_ - received_begin_ >= wanted) co_return boost::system::error_code{};
    if (received_begin_ > 0) {
        std::memmove(received_.data(), received_.data() + received_begin_, received_end_ - received_begin_);
        received_end_ -= received_begin_;
        received_begin_ = 0;
    }
    while (received_end_ < wanted) {
        auto [ec, n] = co_await read_some(received_.data() + received_end_, kReceiveBuffer - received_end_);
        if (ec) co_return ec;
        received_end_ += n;
    }
    co_return boost::system::error_code{};
}

asio::awaitable<std::optional<wire::Request>> Connection::next_request(std::uint16_t server_id, std::string_view label,
                                                                       std::uint32_t max_length) {
    const std::uint16_t ids[] = {server_id};
    co_return co_await next_request(std::span<const std::uint16_t>(ids), label, max_length);
}

asio::awaitable<std::optional<wire::Request>> Connection::next_request(std::span<const std::uint16_t> server_ids,
                                                                       std::string_view label,
                                                                       std::uint32_t max_length,
                                                                       bool keep_oversized_head) {
    auto req = co_await read_request(max_length, keep_oversized_head);
    if (!req) {
        if (req.error().failure == ReadFailure::Malformed) {
            spdlog::info("{}: dropping {}: {}", label, peer_, req.error().detail);
            close();
        }
        co_return std::nullopt;
    }
    if (std::ranges::find(server_ids, req->header.server_id) == server_ids.end()) {
        spdlog::info("{}: dropping {}: server id {:04X}", label, peer_, req->header.server_id);
        close();
        co_return std::nullopt;
    }
    // Writes other jobs answered before this request came are stored first.
    StoredWrites::wait_for_earlier();
    co_return std::move(*req);
}

asio::awaitable<std::expected<wire::Request, ReadError>> Connection::read_request(std::uint32_t max_length,
                                                                                 bool keep_oversized_head) {
    if (idle_clock_) waiting_since_ = last_exchange_ ? *last_exchange_ : idle_clock_->now();
    const auto waited = co_await fill(4);
    waiting_since_.reset();
    note_exchange();
    if (waited) co_return std::unexpected(ReadError{ReadFailure::Closed, waited.message()});
    const std::uint8_t* prefix = received_.data() + received_begin_;
    std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                      (std::uint32_t{prefix[2]} << 8) | prefix[3];
    constexpr std::uint32_t kHead = wire::kHeaderSize + 20;
    if (keep_oversized_head && n > max_length && max_length >= kHead) {
        // Read up to the template, then read the rest away in pieces: the
        // connection stays in step and the caller answers the request.
        wire::Request req;
        req.frame.resize(kHead);
        if (auto ec = co_await read_raw(req.frame.data(), kHead))
            co_return std::unexpected(ReadError{ReadFailure::Closed, ec.message()});
        std::array<std::uint8_t, 64 * 1024> scrap{};
        for (std::uint64_t left = n - kHead; left > 0;) {
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, scrap.size()));
            if (auto ec = co_await read_raw(scrap.data(), piece))
                co_return std::unexpected(ReadError{ReadFailure::Closed, ec.message()});
            left -= piece;
        }
        req.frame[0] = 0;
        req.frame[1] = 0;
        req.frame[2] = 0;
        req.frame[3] = kHead;
        auto header = wire::parse_header(req.frame);
        if (!header || header->template_length != 20)
            co_return std::unexpected(ReadError{ReadFailure::Malformed, fmt::format("request length {} refused", n)});
        req.header = *header;
        req.header.length = n;
        req.oversized = n;
        co_return req;
    }
    if (n < wire::kHeaderSize || n > std::min(max_length, wire::kMaxFrame)) {
        co_return std::unexpected(ReadError{ReadFailure::Malformed, fmt::format("request length {} refused", n)});
    }
    wire::Request req;
    if (received_begin_ == 0 && received_end_ == n && n >= kReceiveBuffer / 2) {
        // A large request (a write block) that arrived alone: the receive
        // buffer becomes its frame, without a copy, and the storage of an
        // earlier frame handed back with recycle() becomes the buffer.
        req.frame = std::exchange(received_, std::move(spare_));
        spare_.clear();
        req.frame.resize(n);
        received_.resize(kReceiveBuffer);
        received_end_ = 0;
        auto header = wire::parse_header(req.frame);
        if (!header) co_return std::unexpected(ReadError{ReadFailure::Malformed, header.error()});
        req.header = *header;
        co_return req;
    }
    // What the buffer holds of the request is taken from it; the rest of a
    // request larger than what arrived is read straight into the frame.
    const std::size_t buffered = std::min<std::size_t>(n, received_end_ - received_begin_);
    const std::uint8_t* start = received_.data() + received_begin_;
    req.frame.reserve(n);
    req.frame.assign(start, start + buffered);
    received_begin_ += buffered;
    if (buffered < n) {
        req.frame.resize(n);
        if (auto ec = co_await read_exact(req.frame.data() + buffered, n - buffered)) {
            co_return std::unexpected(ReadError{ReadFailure::Closed, ec.message()});
        }
    }
    auto header = wire::parse_header(req.frame);
    if (!header) co_return std::unexpected(ReadError{ReadFailure::Malformed, header.error()});
    req.header = *header;
    co_return req;
}

asio::awaitable<boost::system::error_code> Connection::read_raw(std::uint8_t* data, std::size_t size) {
    if (idle_clock_) waiting_since_ = last_exchange_ ? *last_exchange_ : idle_clock_->now();
    const std::size_t buffered = std::min(size, received_end_ - received_begin_);
    std::memcpy(data, received_.data() + received_begin_, buffered);
    received_begin_ += buffered;
    boost::system::error_code ec;
    if (buffered < size) {
        if (size - buffered < kReceiveBuffer / 2) {
            ec = co_await fill(size - buffered);
            if (!ec) {
                std::memcpy(data + buffered, received_.data() + received_begin_, size - buffered);
                received_begin_ += size - buffered;
            }
        } else {
            ec = co_await read_exact(data + buffered, size - buffered);
        }
    }
    waiting_since_.reset();
    note_exchange();
    co_return ec;
}

std::string Connection::local_endpoint() {
    boost::system::error_code ec;
    auto ep = socket().local_endpoint(ec);
    if (ec) return "?";
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void Connection::acknowledge_at_once() {
    const int on = 1;
    // (a failure leaves the delayed ACK, which only costs time)
    (void)::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void Connection::recycle(wire::Bytes frame) {
    if (frame.capacity() >= kReceiveBuffer && frame.capacity() <= 2 * kReceiveBuffer) spare_ = std::move(frame);
}

std::size_t Connection::try_write(wire::ByteView bytes) {
    auto* s = std::get_if<tcp::socket>(&stream_);
    if (!s || !s->non_blocking()) return 0;
    boost::system::error_code ec;
    const auto sent = s->write_some(asio::buffer(bytes), ec);
    note_exchange();
    return ec ? 0 : sent;
}

std::size_t Connection::try_write(wire::ByteView first, wire::ByteView second) {
    auto* s = std::get_if<tcp::socket>(&stream_);
    if (!s || !s->non_blocking()) return 0;
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(first), asio::buffer(second)};
    boost::system::error_code ec;
    const auto sent = s->write_some(buffers, ec);
    note_exchange();
    return ec ? 0 : sent;
}

asio::awaitable<std::size_t> Connection::receive(std::uint8_t* data, std::size_t size) {
    if (received_end_ > received_begin_) {
        const std::size_t n = std::min(size, received_end_ - received_begin_);
        std::memcpy(data, received_.data() + received_begin_, n);
        received_begin_ += n;
        co_return n;
    }
    auto [ec, n] = co_await read_some(data, size);
    co_return ec ? 0 : n;
}

asio::awaitable<bool> Connection::write(wire::ByteView bytes) {
    boost::system::error_code ec;
    if (auto* s = std::get_if<tcp::socket>(&stream_)) {
        // A reply usually fits the socket's send buffer: sent at once it costs
        // one system call, without a completion passed through the event
        // loop; what does not fit is written when the socket can take it.
        std::size_t sent = 0;
        if (s->non_blocking()) {
            sent = s->write_some(asio::buffer(bytes), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
            if (ec) co_return false;
            if (sent == bytes.size()) {
                note_exchange();
                co_return true;
            }
        }
        std::tie(ec, std::ignore) =
            co_await asio::async_write(*s, asio::buffer(bytes.data() + sent, bytes.size() - sent), use_tuple);
    } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(*std::get<1>(stream_), asio::buffer(bytes), use_tuple);
    }
    note_exchange();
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
    // A host told to hang keeps hanging: the sign-on time limit does not end it.
    admit();
    // Keep reading and discarding until the peer goes away.
    received_begin_ = received_end_ = 0;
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

bool Connection::peer_gone() {
    auto& s = socket();
    if (!s.is_open()) return true;
    pollfd p{s.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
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
