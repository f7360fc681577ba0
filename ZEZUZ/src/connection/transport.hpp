#pragma once
// One open connection to a host server: plain TCP or a verified TLS session.
// The transport knows nothing of the datastream; it opens, reads, writes and
// ends the byte stream and reports failures as I/O errors.

#include "ZEZUZ/src/connection/tls.hpp"

#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zezuz::connection::transport {

template <class T>
using IoResult = std::expected<T, base::IoError>;

// The error a failed TLS handshake carries as source; its text is
// "TLS handshake failed: " + the wrapped error's text.
class TlsHandshakeFailure final : public base::Error {
public:
    explicit TlsHandshakeFailure(base::BoxedError inner) : inner_(std::move(inner)) {}
    std::string display() const override { return "TLS handshake failed: " + inner_->display(); }
    std::string debug() const override { return "TlsHandshakeFailure(" + inner_->debug() + ")"; }
    const base::Error* source() const override { return inner_.get(); }

private:
    base::BoxedError inner_;
};

// The host's certificate did not pass the client's checks; `reason` says why
// in a person's words ("it has expired", "it is not signed by a trusted
// certificate authority", ...).
class CertificateRefused final : public base::Error {
public:
    explicit CertificateRefused(std::string reason) : reason_(std::move(reason)) {}
    std::string display() const override { return "the host's certificate was refused: " + reason_; }
    std::string debug() const override { return "CertificateRefused(" + reason_ + ")"; }
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// The reason text of an OpenSSL verification result (X509_V_ERR_...).
std::string certificate_refusal_reason(long verify_result);

// The certificate refusal in an error's chain, if any.
const CertificateRefused* find_certificate_refusal(const base::Error& error);

// The server's end of a connected socket: its IP address as text (an IPv6
// address without its scope suffix), port, and for IPv6 the flow information
// and scope identifier.
struct PeerEndpoint {
    std::string address;
    std::uint16_t port = 0;
    bool ipv6 = false;
    std::uint32_t flow_info = 0;
    std::uint32_t scope_id = 0;
    friend bool operator==(const PeerEndpoint&, const PeerEndpoint&) = default;
};

// Owned by one task at a time. Releasing a TLS transport sends no close
// notification but always ends the TCP stream in order (send direction shut down).
class HostTransport {
public:
    struct Impl;
    explicit HostTransport(std::unique_ptr<Impl> impl);
    HostTransport(HostTransport&&) noexcept;
    HostTransport& operator=(HostTransport&&) noexcept;
    ~HostTransport();

    bool is_tls() const;
    // The address the connection reached.
    IoResult<PeerEndpoint> peer_endpoint() const;
    // This side's address of the connection (for TLS, of the TCP stream under it).
    IoResult<PeerEndpoint> local_endpoint() const;
    // The count of bytes read from the peer so far: a measure of progress
    // that a watcher may read on another thread while a transfer runs (idle
    // time-outs), and may keep after the transport is gone.
    std::shared_ptr<const std::atomic<std::uint64_t>> received_counter() const;

    // Some bytes into `buffer`; 0 means the peer closed.
    boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer);
    // Some of `bytes`; returns how many were taken.
    boost::asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> bytes);
    // Some of the bytes of `pieces`, taken in order (one gathering write over
    // plain TCP, so a request header and its data leave together); returns how
    // many were taken.
    boost::asio::awaitable<IoResult<std::size_t>> write(std::span<const std::span<const std::uint8_t>> pieces);
    // What a plain connection's socket takes of `pieces` at once (one
    // gathering write, without waiting and without suspending): 0 when it
    // takes nothing now, and always 0 under TLS, whose records are written
    // by write(). Lets a caller skip the wait machinery of a write that the
    // socket would take whole, the usual case for a request.
    IoResult<std::size_t> try_write(std::span<const std::span<const std::uint8_t>> pieces);
    boost::asio::awaitable<IoResult<void>> flush();
    // TLS: one close notification (never twice), then the send direction. Plain: the
    // send direction. "Not connected" from the last step counts as success.
    boost::asio::awaitable<IoResult<void>> shutdown();
    IoResult<void> set_nodelay(bool on);
    // Whether a read that finds nothing tries again briefly before it waits
    // (see ReadRetry; on by default). A connection read ahead of its answers,
    // whose reads start while no reply is due, turns it off: a read then
    // goes to the event loop at once (whose own first attempt still takes
    // what the socket already holds).
    void set_read_retry(bool on);
    // Moves a plain connection to the execution context of `executor`: its
    // later reads and writes complete there. For a run of exchanges that one
    // thread carries out on an event loop of its own, as a client with a
    // thread of its own does: on a context that several threads run, every
    // reply and every drained send buffer also wakes whichever thread waits
    // for events, and each wake hands the event wait on to another thread.
    // Nothing may be outstanding on the connection. Under TLS it fails and
    // the connection stays where it was; a socket that cannot be taken up
    // on the new context fails the connection (every later read or write
    // fails).
    IoResult<void> move_to(const boost::asio::any_io_executor& executor);
    // Ends the connection at once, from the task that owns it, for a request
    // whose time limit passed while it waited: the operation waiting on it
    // ends, and every later read or write fails (both directions of the TCP
    // stream are shut down, nothing more is sent).
    void abort();

private:
    std::unique_ptr<Impl> impl_;
};

// Reads exactly `into.size()` bytes; a peer that closes first is UnexpectedEof "early eof".
boost::asio::awaitable<IoResult<void>> read_exact(HostTransport& transport, std::span<std::uint8_t> into);
// Writes all of `bytes`; a write that takes nothing is WriteZero "write zero".
boost::asio::awaitable<IoResult<void>> write_all(HostTransport& transport, std::span<const std::uint8_t> bytes);
// Writes all the bytes of `pieces` in order, with as few writes as the transport allows.
boost::asio::awaitable<IoResult<void>> write_all(HostTransport& transport,
                                                 std::span<const std::span<const std::uint8_t>> pieces);

// Connects to `address` ("host:port"); with TLS settings, runs a verified handshake
// for `server_name` (a DNS name or IP literal, else InvalidInput "invalid dns name"
// before anything is connected). Resolved addresses are tried in order; the last
// failure is returned.
boost::asio::awaitable<IoResult<HostTransport>> connect(std::string server_name, std::string address,
                                                        const TlsConfigPtr& tls);

// Splits "host:port" (the host may be a bracketed IPv6 literal).
IoResult<std::pair<std::string, std::string>> split_address(std::string_view address);
// A DNS name or an IP address literal usable as TLS server name.
bool is_valid_server_name(std::string_view name);

}  // namespace zezuz::connection::transport

namespace zezuz::connection {
using transport::HostTransport;
}
