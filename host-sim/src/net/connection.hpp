#pragma once
// One accepted client connection, plain TCP or TLS, read and written one
// datastream at a time. Received bytes pass through a buffer, so a request
// usually arrives with one receive; replies go out without Nagle's delay
// (TCP_NODELAY), as each one completes an exchange.

#include "host-sim/src/faults/faults.hpp"
#include "host-sim/src/net/receive_retry.hpp"
#include "base/async/clock.hpp"
#include "host-sim/src/wire/datastream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace hostsim::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

enum class ReadFailure { Closed, Malformed };

struct ReadError {
    ReadFailure failure;
    std::string detail;
};

class Connection {
public:
    explicit Connection(tcp::socket socket);
    explicit Connection(std::unique_ptr<asio::ssl::stream<tcp::socket>> tls);

    // Reads one complete datastream and its header. A length field below the
    // header size or above `max_length`, or a header that disagrees with the
    // frame, is Malformed; the caller then drops the connection.
    // With `keep_oversized_head`, a request longer than `max_length` (but
    // with a whole header and 20-byte template) is read up to its template and
    // the rest dropped, for the caller to answer with an error (its
    // `oversized` is the length it declared).
    asio::awaitable<std::expected<wire::Request, ReadError>> read_request(std::uint32_t max_length = wire::kMaxFrame,
                                                                         bool keep_oversized_head = false);

    // One request addressed to `server_id`, at most `max_length` bytes long.
    // Malformed framing or another server's id is logged under `label` and
    // closes the connection; either way, and when the peer has gone, the
    // answer is empty and the caller stops serving.
    asio::awaitable<std::optional<wire::Request>> next_request(std::uint16_t server_id, std::string_view label,
                                                               std::uint32_t max_length = wire::kMaxFrame);
    // The same for a connection that takes the requests of several servers
    // (the database server's job also serves native-database requests).
    asio::awaitable<std::optional<wire::Request>> next_request(std::span<const std::uint16_t> server_ids,
                                                               std::string_view label,
                                                               std::uint32_t max_length = wire::kMaxFrame,
                                                               bool keep_oversized_head = false);

    // Reads exactly `size` bytes of a stream that is not made of host-server
    // datastreams (the debugger hub and debug server speak their own
    // framing), through the same receive buffer; an error once the peer has
    // gone or the read failed.
    asio::awaitable<boost::system::error_code> read_raw(std::uint8_t* data, std::size_t size);
    // The local address of the connection as "address:port".
    std::string local_endpoint();
    // Acknowledges what has arrived at once (TCP_QUICKACK) instead of after
    // the kernel's delayed-ACK time, for a request that gets no reply: a
    // client that keeps Nagle's algorithm on holds its next request back
    // until its last one is acknowledged.
    void acknowledge_at_once();

    // Hands back the frame of a request that has been answered; its storage
    // may receive a later request, so a conversation of write blocks
    // allocates no frame per request.
    void recycle(wire::Bytes frame);

    // Some received bytes, those already buffered first; 0 once the peer has
    // gone (for servers that frame their own requests).
    asio::awaitable<std::size_t> receive(std::uint8_t* data, std::size_t size);

    asio::awaitable<bool> write(wire::ByteView bytes);
    // Sends what the socket takes at once, without waiting; answers how many
    // bytes that was (none on TLS). A failure shows at the next write.
    std::size_t try_write(wire::ByteView bytes);
    // The same for `first` followed by `second`, in one system call.
    std::size_t try_write(wire::ByteView first, wire::ByteView second);

    // Received bytes not yet taken by a read (for servers that frame their
    // own requests: whether the next one has arrived whole).
    wire::ByteView buffered() const {
        return wire::ByteView(received_.data() + received_begin_, received_end_ - received_begin_);
    }

    // Whether the last receive took everything the socket held (it read
    // fewer bytes than it had room for): a request sent behind the ones
    // buffered had not arrived then.
    bool drained() const { return drained_; }

    // Sends a shaped reply; false when the connection must end afterwards.
    asio::awaitable<bool> deliver(faults::Delivery delivery);

    // Answers nothing more; returns once the peer closes the connection.
    asio::awaitable<void> hang();

    // The peer has signed on or started its server: the time limit from
    // accept to sign-on no longer applies to this connection.
    void admit() {
        if (admitted_) return;
        admitted_ = true;
        if (auto admitted = std::exchange(on_admit_, {})) admitted();
    }
    bool admitted() const { return admitted_; }
    // Called once, when the connection is admitted.
    void on_admit(std::function<void()> f) { on_admit_ = std::move(f); }

    // The clock of the idle limit: from then on the connection notes since
    // when it has waited for its next request.
    void watch_idle(base::async::Clock& clock) { idle_clock_ = &clock; }
    // Since when the connection has waited for its next request: since the
    // last reply was handed to the socket (or, after a request without a
    // reply, since that request arrived), however late this thread comes
    // back to read; none while a request arrives or is served.
    std::optional<base::async::TimePoint> waiting_since() const { return waiting_since_; }

    // How long a receive that finds nothing tries again before it waits
    // (see ReceiveRetry), on `clock`.
    void set_receive_pace(ReceiveRetry::Pace pace, base::async::Clock& clock = base::async::steady_clock()) {
        retry_.set_pace(pace);
        look_clock_ = &clock;
    }
    // The client owes its next request now: the next receive that finds
    // nothing looks for it even while the tries are stopped (see ReceiveRetry).
    void expect_request() { retry_.expect_request(); }

    void close();
    // Whether the peer has closed or reset the connection (or it was closed
    // here), asked without reading: for work that runs long between requests.
    bool peer_gone();
    const std::string& peer() const { return peer_; }
    bool tls() const { return std::holds_alternative<std::unique_ptr<asio::ssl::stream<tcp::socket>>>(stream_); }

private:
    tcp::socket& socket();
    void set_options();
    asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::uint8_t* data, std::size_t size);
    asio::awaitable<boost::system::error_code> read_exact(std::uint8_t* data, std::size_t size);
    // Receives until at least `wanted` (at most the buffer's size) bytes are buffered.
    asio::awaitable<boost::system::error_code> fill(std::size_t wanted);

    std::variant<tcp::socket, std::unique_ptr<asio::ssl::stream<tcp::socket>>> stream_;
    std::string peer_;
    // Received bytes not yet taken: [received_begin_, received_end_) of received_.
    wire::Bytes received_;
    // Storage of an answered request, for the next large one.
    wire::Bytes spare_;
    bool admitted_ = false;
    std::function<void()> on_admit_;
    base::async::Clock* look_clock_ = &base::async::steady_clock();
    base::async::Clock* idle_clock_ = nullptr;
    std::optional<base::async::TimePoint> waiting_since_;
    // When the last request arrived or the last reply was sent, on the idle
    // limit's clock.
    std::optional<base::async::TimePoint> last_exchange_;
    void note_exchange() {
        if (idle_clock_) last_exchange_ = idle_clock_->now();
    }
    std::size_t received_begin_ = 0;
    std::size_t received_end_ = 0;
    bool drained_ = false;
    ReceiveRetry retry_;
};

}  // namespace hostsim::net
