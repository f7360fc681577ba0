#pragma once
// One connection to a host server and the conversation on it, shared by every
// host server's client. A HostConnection carries one exchange at a time: a
// request marks the exchange pending, and only the reply that ends it (the last
// of a chain, for servers that answer with chains) clears the mark, so a
// connection whose exchange was left incomplete (a failed or abandoned write or
// read) refuses every later request; its owner drops it and connects anew.
// Nothing here reconnects or retries.
//
// open_connection and start_server run the opening every server but sign-on
// shares: transport (TCP_NODELAY on), seed exchange, password-level check,
// password substitute and start server. The substitute and every request that
// carries it are wiped whatever the outcome.

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/connection/transport.hpp"
#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/host_service/datastream.hpp"
#include "ZEZUZ/src/host_service/frame_buffer.hpp"
#include "ZEZUZ/src/host_service/frame_reader.hpp"
#include "ZEZUZ/src/host_service/service.hpp"

#include "base/secure_buffer.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zezuz::host_service {

inline constexpr std::string_view kIncompleteExchange =
    "session has an incomplete exchange; reconnect before issuing another request";

class HostConnection {
public:
    // `service` is one of the servers' constants; it must outlive the connection.
    HostConnection(connection::HostTransport transport, const Service& service);

    const Service& service() const { return *service_; }
    connection::HostTransport& transport() { return transport_; }

    // True from the moment a request is about to be written until the reply that
    // ends its exchange has been read completely.
    bool exchange_pending() const { return exchange_pending_; }
    // Marks the connection out of step with its requests (for example after a
    // reply that belongs to another request): every later request is refused.
    void mark_incomplete() { exchange_pending_ = true; }
    // Sets the pending mark, or fails with ConnectionAborted kIncompleteExchange.
    IoResult<void> begin_exchange();

    // Begins the exchange, writes one whole request and flushes. The buffer is
    // wiped over its whole capacity on every path. `label` and `sensitive` go to
    // the log only, never the request's bytes.
    boost::asio::awaitable<IoResult<void>> send(base::SecureBuffer request, std::string_view label,
                                                bool sensitive = false);
    // The same for request bytes the caller owns (and reuses); they must not
    // carry a secret, since they are not wiped here.
    boost::asio::awaitable<IoResult<void>> send(base::ByteSpan request, std::string_view label);
    // The same for a request written from several pieces in order (a request
    // header and the caller's data, without copying the data into a request).
    boost::asio::awaitable<IoResult<void>> send_pieces(std::span<const base::ByteSpan> pieces, std::string_view label);

    // Reads one reply frame, and ends the exchange when the service says the
    // frame ends it.
    boost::asio::awaitable<IoResult<FrameBuffer>> receive();
    // The same into a buffer the caller reuses from reply to reply.
    boost::asio::awaitable<IoResult<void>> receive_into(FrameBuffer& frame);

    // Shuts the transport down (callers bound it with a time limit of their own).
    boost::asio::awaitable<IoResult<void>> shutdown();

private:
    boost::asio::awaitable<IoResult<void>> write_pieces(std::span<const base::ByteSpan> pieces, std::string_view label,
                                                        bool sensitive);

    connection::HostTransport transport_;
    FrameReader reader_;
    const Service* service_;
    bool exchange_pending_ = false;
};

// Opens a connection to `host`:`port` for `service`: logs the service's
// connect event, connects (TLS when `tls` is set) and turns TCP_NODELAY on.
boost::asio::awaitable<Result<HostConnection>> open_connection(const std::string& host, std::uint16_t port,
                                                               const connection::TlsConfigPtr& tls,
                                                               const Service& service);

// One request and the single reply frame that answers it; I/O errors become
// ZezuzErrors (from_io_error).
boost::asio::awaitable<Result<FrameBuffer>> exchange(HostConnection& connection, base::SecureBuffer request,
                                                     std::string_view label, bool sensitive = false);

// The error of a reply that could not be used: a host return code decides the
// category (`refused` for this reply) and is kept; a text is classified by its
// wording.
ZezuzError reply_error(const ReplyError& error, std::uint16_t server_id, ErrorCategory refused);

// Opens a connection to the context's host on `port` and runs the seed exchange
// and start server for the signed-on user; returns the connection, ready for
// the service's own requests, and the server job name.
struct StartedServer {
    HostConnection connection;
    std::string job_name;
};
boost::asio::awaitable<Result<StartedServer>> connect_and_start(const SignedOnContext& context, std::uint16_t port,
                                                                const Service& service);

// The seed exchange and start server on an open connection (see connect_and_start).
boost::asio::awaitable<Result<std::string>> start_server(HostConnection& connection, const SignedOnContext& context);

}  // namespace zezuz::host_service
