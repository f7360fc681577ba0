/*
 * Connects to a host server over plain TCP or TLS and moves bytes over the connection. connect()
 * checks the name, resolves the address, tries the endpoints in order and, when TLS settings are
 * given, runs the handshake before it hands out a HostTransport. The transport's state is in its
 * Impl, whose variant decides whether a call takes the plain or the TLS path. Plain sockets are
 * put in non-blocking mode so that reads and writes can be tried directly before the coroutine
 * suspends in the event loop. Single reads and writes may be partial; read_exact() and write_all()
 * loop over them until everything is moved. After an await, the error code is checked for
 * cancellation first and only then turned into an IoError.
 */
#include "ZEZUZ/src/connection/transport.hpp"

#include "ZEZUZ/src/connection/read_retry.hpp"
#include "ZEZUZ/src/connection/tls_config.hpp"

#include "base/async/core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <variant>

namespace zezuz::connection::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
// Makes an awaited operation return its error code as a value instead of throwing, so the code
// below can tell cancellation, end of stream and real failures apart.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

base::IoError io_error(const boost::system::error_code& ec) { return base::IoError::from_error_code(ec); }

// A cancelled operation (task abandoned, deadline passed) unwinds the coroutine
// instead of reporting an I/O error, so that a race decides on the timer.
void unwind_if_cancelled(const boost::system::error_code& ec) {
    // This has to run before the code is passed to io_error(); after that conversion a
    // cancellation would look like an ordinary I/O failure to the caller.
    if (ec == asio::error::operation_aborted) base::async::throw_aborted();
}

// The peer ended the stream: plain EOF, or a TLS peer closing without a close notification.
bool is_end_of_stream(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Both codes are tested because POSIX allows EAGAIN and EWOULDBLOCK to be different values.
bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A write the socket takes at once (the usual case for a request) is finished
// here, without a pass through the event loop; only a full send buffer waits
// for the socket to become writable.
template <class Buffers>
asio::awaitable<IoResult<std::size_t>> write_plain(tcp::socket& socket, const Buffers& buffers) {
    boost::system::error_code ec;
    // Without non-blocking mode write_some would hold up the whole thread until the socket takes
    // data, so such a socket goes straight to the asynchronous write.
    if (socket.non_blocking()) {
        const std::size_t n = socket.write_some(buffers, ec);
        if (!ec) co_return n;
        // An attempt that would block has taken no bytes, so the same buffers can be offered again
        // unchanged below.
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(io_error(ec));
    }
    auto [wec, n] = co_await socket.async_write_some(buffers, use_tuple);
    unwind_if_cancelled(wec);
    if (wec) co_return std::unexpected(io_error(wec));
    co_return n;
}

// The non-empty pieces of a gathering write, at most kMaxWritePieces of them.
constexpr std::size_t kMaxWritePieces = 16;
using WritePieces = std::array<asio::const_buffer, kMaxWritePieces>;

// Copies only pointers and lengths, so the callers' bytes must stay alive until the write is over.
// Pieces beyond the limit are left out without an error; the caller notices from the byte count of
// the write. Lengths of 20, 0 and 100 give a count of 2, and a count of 0 means there is nothing
// to write.
std::size_t gather_write_pieces(std::span<const std::span<const std::uint8_t>> pieces, WritePieces& out) {
    std::size_t count = 0;
    for (const auto& piece : pieces) {
        if (count == kMaxWritePieces) break;
        if (!piece.empty()) out[count++] = asio::buffer(piece.data(), piece.size());
    }
    return count;
}

}  // namespace

// The state behind a HostTransport. The variant's alternative is fixed at construction: move_to()
// replaces one plain socket with another, so a connection never changes between plain and TLS.
struct HostTransport::Impl {
    explicit Impl(tcp::socket s) : stream(std::move(s)) {}
    explicit Impl(std::unique_ptr<TlsStream> s) : stream(std::move(s)) {}

    std::variant<tcp::socket, std::unique_ptr<TlsStream>> stream;
    // Set before the close notification is awaited, so a second shutdown() skips that step even if
    // the first one failed or was cancelled.
    bool close_notify_queued = false;
    // Lives as long as the connection because what one read reports to it guides how the next read
    // waits. TLS reads do not use it.
    ReadRetry read_retry;
    bool read_retry_on = true;
    // Shared with watchers, which may read it on other threads while a read
    // adds to it, and may keep it after the transport is gone.
    std::shared_ptr<std::atomic<std::uint64_t>> bytes_received = std::make_shared<std::atomic<std::uint64_t>>(0);

    // The TCP socket of either kind of connection, for work below the TLS layer: addresses, socket
    // options and ending the stream. Reading or writing application data through it would bypass
    // the encryption of a TLS connection.
    tcp::socket& socket() {
        if (auto* s = std::get_if<tcp::socket>(&stream)) return *s;
        return std::get<std::unique_ptr<TlsStream>>(stream)->next_layer();
    }

    ~Impl() {
        // The destructor body runs before the members are destroyed, so the descriptor is still
        // open here. The pointer test covers an empty TLS stream pointer.
        if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&stream); tls && *tls) {
            // No close notification at release, but the peer always sees the TCP
            // stream end in order.
            auto& sock = (*tls)->next_layer();
            if (sock.is_open()) ::shutdown(sock.native_handle(), SHUT_WR);
        }
    }
};

HostTransport::HostTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving leaves impl_ null in the source object. received_counter() allows for that, but methods
// that reach into the connection dereference it, so a moved-from transport may only be assigned to
// or destroyed.
HostTransport::HostTransport(HostTransport&&) noexcept = default;
HostTransport& HostTransport::operator=(HostTransport&&) noexcept = default;
HostTransport::~HostTransport() = default;

bool HostTransport::is_tls() const { return std::holds_alternative<std::unique_ptr<TlsStream>>(impl_->stream); }

namespace {

// Turns a socket address into plain values, so that callers need no Asio types. Scope and flow
// information stay 0 for IPv4.
PeerEndpoint endpoint_of(const tcp::endpoint& at) {
    PeerEndpoint peer{.port = at.port(), .ipv6 = at.address().is_v6()};
    if (peer.ipv6) {
        auto v6 = at.address().to_v6();
        peer.scope_id = static_cast<std::uint32_t>(v6.scope_id());
        // The scope has to be cleared before the text is made, otherwise it would be appended:
        // fe80::1%eth0 is reported as fe80::1, with the interface number kept in scope_id.
        v6.scope_id(0);
        peer.address = v6.to_string();
        // Asio has no accessor for the flow information, so it is read from the raw socket
        // address, where it is in network byte order. The cast is valid only in this IPv6 branch.
        peer.flow_info = ntohl(reinterpret_cast<const sockaddr_in6*>(at.data())->sin6_flowinfo);
    } else {
        peer.address = at.address().to_string();
    }
    return peer;
}

}  // namespace

IoResult<PeerEndpoint> HostTransport::peer_endpoint() const {
    boost::system::error_code ec;
    const tcp::endpoint remote = impl_->socket().remote_endpoint(ec);
    if (ec) return std::unexpected(io_error(ec));
    return endpoint_of(remote);
}

IoResult<PeerEndpoint> HostTransport::local_endpoint() const {
    boost::system::error_code ec;
    const tcp::endpoint local = impl_->socket().local_endpoint(ec);
    if (ec) return std::unexpected(io_error(ec));
    return endpoint_of(local);
}

// A moved-from transport yields a fresh counter that stays at 0 instead of a null pointer.
std::shared_ptr<const std::atomic<std::uint64_t>> HostTransport::received_counter() const {
    return impl_ ? impl_->bytes_received : std::make_shared<std::atomic<std::uint64_t>>(0);
}

// Repeats read() on the part still unfilled: for 10 bytes, a read of 4 is followed by one for the
// remaining 6. An empty span succeeds without touching the connection. After a failure the bytes
// already read are gone from the stream, so the call cannot simply be repeated.
asio::awaitable<IoResult<void>> read_exact(HostTransport& transport, std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        auto n = co_await transport.read(into.subspan(done));
        if (!n) co_return std::unexpected(n.error());
        // The remaining span is never empty inside the loop, so 0 can only mean that the peer
        // closed.
        if (*n == 0) co_return std::unexpected(base::IoError(base::IoErrorKind::UnexpectedEof, "early eof"));
        done += *n;
    }
    co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> write_all(HostTransport& transport, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = co_await transport.write(bytes.subspan(done));
        if (!n) co_return std::unexpected(n.error());
        // Bytes are still left here, so a write that takes none made no progress; failing prevents
        // an endless loop.
        if (*n == 0) co_return std::unexpected(base::IoError(base::IoErrorKind::WriteZero, "write zero"));
        done += *n;
    }
    co_return IoResult<void>{};
}

// Keeps its place as a piece index plus an offset into that piece, and rebuilds the list of pieces
// from there for each write. On an error the caller does not learn how much was sent.
asio::awaitable<IoResult<void>> write_all(HostTransport& transport,
                                          std::span<const std::span<const std::uint8_t>> pieces) {
    // Equal to kMaxWritePieces. A larger value would gain nothing, since gather_write_pieces()
    // stops at that limit.
    constexpr std::size_t kAtOnce = 16;
    std::size_t index = 0;  // the first piece not written completely
    std::size_t done = 0;   // bytes of it already written
    for (;;) {
        // Passes over finished and empty pieces, so the first piece offered below always has bytes
        // left. The test for a write of 0 relies on that.
        while (index < pieces.size() && done == pieces[index].size()) {
            ++index;
            done = 0;
        }
        if (index == pieces.size()) co_return IoResult<void>{};
        std::array<std::span<const std::uint8_t>, kAtOnce> now;
        std::size_t count = 0;
        now[count++] = pieces[index].subspan(done);
        for (std::size_t i = index + 1; i < pieces.size() && count < kAtOnce; ++i)
            if (!pieces[i].empty()) now[count++] = pieces[i];
        auto n = co_await transport.write(std::span<const std::span<const std::uint8_t>>(now.data(), count));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return std::unexpected(base::IoError(base::IoErrorKind::WriteZero, "write zero"));
        // Spreads the bytes taken over the pieces. With lengths 20, 0 and 100 and a write of 50,
        // the first piece uses 20, the empty one is passed with a step of 0, and the third ends at
        // offset 30; the next round sends its last 70 bytes.
        for (std::size_t taken = *n; taken != 0;) {
            const std::size_t step = std::min(taken, pieces[index].size() - done);
            done += step;
            taken -= step;
            if (done == pieces[index].size()) {
                ++index;
                done = 0;
            }
        }
    }
}

// A plain read has up to three stages: one direct attempt, repeated attempts within a time window,
// then a wait in the event loop. Each outcome is reported to ReadRetry as found or waited. A TLS
// read always goes through the stream's asynchronous read.
asio::awaitable<IoResult<std::size_t>> HostTransport::read(std::span<std::uint8_t> buffer) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (auto* s = std::get_if<tcp::socket>(&impl_->stream)) {
        // What the socket holds is taken at once, and a short wait for more
        // is spent trying again rather than asleep (see ReadRetry).
        auto& retry = impl_->read_retry;
        bool waiting = true;
        bool retried = false;
        // When the socket was first found empty: how long the answer took
        // from there decides how long later reads look (see ReadRetry).
        std::optional<std::chrono::steady_clock::time_point> empty_at;
        // The non-blocking test must come before read_some, which would otherwise stall the thread
        // on an empty socket.
        if (!buffer.empty() && s->non_blocking() && impl_->read_retry_on && retry.try_directly()) {
            const auto into = asio::buffer(buffer.data(), buffer.size());
            n = s->read_some(into, ec);
            if (would_block(ec)) {
                empty_at = std::chrono::steady_clock::now();
                if (retry.retry()) {
                    retried = true;
                    const auto until = *empty_at + retry.window();
                    // Repeats without suspending, so other work on this thread waits for up to the
                    // window. The body runs at least once, however short the window is.
                    do {
                        n = s->read_some(into, ec);
                    } while (would_block(ec) && std::chrono::steady_clock::now() < until);
                }
            }
            // Anything but "would block" ends the read here, including end of stream and real
            // errors, which are sorted out after the branches.
            waiting = would_block(ec);
            // Data present at the first attempt is reported with a duration of zero; data that
            // came during the repeats is reported with the time since the socket was found empty.
            if (!waiting) retry.found(retried, retried ? std::chrono::steady_clock::now() - *empty_at
                                                       : ReadRetry::Duration::zero());
        } else {
            // No direct attempt was made, so there is no moment to measure from. This is the only
            // report for such a read, because empty_at stays unset.
            retry.waited(false);
        }
        if (waiting) {
            std::tie(ec, n) = co_await s->async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
            // A failed wait passes no duration, so that an error or a cancellation is not taken
            // for the time an answer needed.
            if (empty_at)
                retry.waited(retried, ec ? std::nullopt
                                         : std::optional(std::chrono::steady_clock::now() - *empty_at));
        }
    } else
        std::tie(ec, n) = co_await std::get<std::unique_ptr<TlsStream>>(impl_->stream)
                              ->async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
    // The order matters: cancellation unwinds first, then end of stream becomes a successful 0,
    // and only what remains is an error.
    unwind_if_cancelled(ec);
    if (ec && is_end_of_stream(ec)) co_return std::size_t{0};
    if (ec) co_return std::unexpected(io_error(ec));
    // Relaxed order is enough because watchers use only the number itself and no other data is
    // published through it. Under TLS this counts decrypted bytes, not those on the wire.
    impl_->bytes_received->fetch_add(n, std::memory_order_relaxed);
    co_return n;
}

asio::awaitable<IoResult<std::size_t>> HostTransport::write(std::span<const std::uint8_t> bytes) {
    if (auto* s = std::get_if<tcp::socket>(&impl_->stream))
        co_return co_await write_plain(*s, asio::buffer(bytes.data(), bytes.size()));
    auto [ec, n] = co_await std::get<std::unique_ptr<TlsStream>>(impl_->stream)
                       ->async_write_some(asio::buffer(bytes.data(), bytes.size()), use_tuple);
    unwind_if_cancelled(ec);
    if (ec) co_return std::unexpected(io_error(ec));
    co_return n;
}

asio::awaitable<IoResult<std::size_t>> HostTransport::write(std::span<const std::span<const std::uint8_t>> pieces) {
    auto* s = std::get_if<tcp::socket>(&impl_->stream);
    // Only the first non-empty piece is offered per call, so a header of 20 bytes with 100 bytes
    // of data reports at most 20 at first; write_all() comes back for the rest.
    if (!s) {
        // A TLS record is built from one piece at a time.
        for (const auto& piece : pieces)
            if (!piece.empty()) co_return co_await write(piece);
        co_return std::size_t{0};
    }
    // One gathering write of at most kMaxWritePieces pieces (a request has a few).
    WritePieces buffers{};
    const std::size_t count = gather_write_pieces(pieces, buffers);
    // Returning here keeps a list of empty pieces from reaching the socket at all.
    if (count == 0) co_return std::size_t{0};
    co_return co_await write_plain(*s, std::span(buffers.data(), count));
}

// A result of 0 covers TLS, a socket not in non-blocking mode, empty pieces and a full send buffer
// alike, so it is not an error. A partial count is possible too; the caller has to send the rest
// with write().
IoResult<std::size_t> HostTransport::try_write(std::span<const std::span<const std::uint8_t>> pieces) {
    auto* s = std::get_if<tcp::socket>(&impl_->stream);
    if (!s || !s->non_blocking()) return std::size_t{0};
    WritePieces buffers{};
    const std::size_t count = gather_write_pieces(pieces, buffers);
    if (count == 0) return std::size_t{0};
    boost::system::error_code ec;
    const std::size_t n = s->write_some(std::span(buffers.data(), count), ec);
    if (would_block(ec)) return std::size_t{0};
    if (ec) return std::unexpected(io_error(ec));
    return n;
}

asio::awaitable<IoResult<void>> HostTransport::flush() {
    // Each TLS write completes only once its records are on the socket, so there is
    // nothing left to push out here.
    co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> HostTransport::shutdown() {
    if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&impl_->stream)) {
        SSL* ssl = (*tls)->native_handle();
        if (!impl_->close_notify_queued) {
            impl_->close_notify_queued = true;
            // Marking the peer's close as received makes the shutdown send our close
            // notification and finish without waiting for the peer's.
            SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
            auto [ec] = co_await (*tls)->async_shutdown(use_tuple);
            unwind_if_cancelled(ec);
            // A peer that has already gone cannot take the notification, which does not make the
            // shutdown a failure.
            if (ec && !is_end_of_stream(ec) && ec != asio::error::not_connected)
                co_return std::unexpected(io_error(ec));
        }
    }
    boost::system::error_code ec;
    // Only the sending direction ends, so a plain connection can still read what the peer has yet
    // to send.
    impl_->socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) co_return std::unexpected(io_error(ec));
    co_return IoResult<void>{};
}

void HostTransport::set_read_retry(bool on) { impl_->read_retry_on = on; }

// Takes the descriptor out of the old socket and gives it to a new one on the other context. Steps
// that can fail without harm come before the release; between release and assign no socket owns
// the descriptor, so this function has to close it on failure.
IoResult<void> HostTransport::move_to(const asio::any_io_executor& executor) {
    auto* s = std::get_if<tcp::socket>(&impl_->stream);
    if (!s)
        return std::unexpected(
            base::IoError(base::IoErrorKind::Unsupported, "a TLS connection stays on its own execution context"));
    boost::system::error_code ec;
    // The new socket must be told whether the descriptor is IPv4 or IPv6. Asking before the
    // release means that a failure leaves the connection as it was.
    const auto protocol = s->local_endpoint(ec).protocol();
    if (ec) return std::unexpected(io_error(ec));
    // The new socket does not inherit this mode, and without it the direct attempts in read(),
    // write_plain() and try_write() would be skipped.
    const bool non_blocking = s->non_blocking();
    const auto handle = s->release(ec);
    if (ec) return std::unexpected(io_error(ec));
    tcp::socket moved(executor);
    moved.assign(protocol, handle, ec);
    if (ec) {
        // The descriptor is no socket's any more; the connection is gone.
        ::close(handle);
        // Leaves a closed socket in place, so the variant stays a plain socket and later
        // operations fail instead of using a descriptor number that may have been reused.
        impl_->stream.emplace<tcp::socket>(executor);
        return std::unexpected(io_error(ec));
    }
    if (non_blocking) moved.non_blocking(true, ec);
    impl_->stream.emplace<tcp::socket>(std::move(moved));
    if (ec) return std::unexpected(io_error(ec));
    return {};
}

IoResult<void> HostTransport::set_nodelay(bool on) {
    boost::system::error_code ec;
    impl_->socket().set_option(tcp::no_delay(on), ec);
    if (ec) return std::unexpected(io_error(ec));
    return {};
}

// The cancelled operation ends with operation_aborted and so unwinds its coroutine. Errors are
// ignored because the connection is being given up anyway. The descriptor stays open until the
// transport is released.
void HostTransport::abort() {
    boost::system::error_code ec;
    auto& socket = impl_->socket();
    socket.cancel(ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
}

// Splits at the last colon, since an IPv6 host contains colons itself: "[::1]:8476" gives "::1"
// and "8476". The port is returned as text and only has to be non-empty here; connect() interprets
// it.
IoResult<std::pair<std::string, std::string>> split_address(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == address.size())
        return std::unexpected(base::IoError(base::IoErrorKind::InvalidInput, "invalid socket address"));
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

bool is_valid_server_name(std::string_view name) {
    boost::system::error_code ec;
    // Address literals are accepted first, because the label rules below would reject the colons
    // of an IPv6 address.
    asio::ip::make_address(std::string(name), ec);
    if (!ec) return true;
    if (name.empty() || name.size() > 253) return false;
    // One trailing dot marks a fully qualified name and is not an empty label.
    if (name.back() == '.') name.remove_suffix(1);
    std::size_t start = 0;
    // The bound includes the end so that an empty last label is still examined: "a.." loses one
    // dot, and the label after the remaining dot is then found empty and rejected.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const bool ok =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return false;
        }
        start = end + 1;
    }
    return true;
}

asio::awaitable<IoResult<HostTransport>> connect(std::string server_name, std::string address,
                                                 const TlsConfigPtr& tls) {
    if (tls && !is_valid_server_name(server_name))
        co_return std::unexpected(base::IoError(base::IoErrorKind::InvalidInput, "invalid dns name"));
    auto parts = split_address(address);
    if (!parts) co_return std::unexpected(parts.error());
    auto executor = co_await asio::this_coro::executor;

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(parts->first, ec);
    unsigned long port = 0;
    try {
        port = std::stoul(parts->second);
    } catch (...) {
        // A value above 65535 stands for "not a usable number" and sends the text to the resolver,
        // which also understands service names.
        port = 70000;
    }
    if (!ec && port <= 65535) {
        endpoints.emplace_back(literal, static_cast<std::uint16_t>(port));
    } else {
        // The resolver runs the system lookup on its own thread, off the runtime's workers.
        tcp::resolver resolver(executor);
        auto [rec, results] = co_await resolver.async_resolve(parts->first, parts->second, use_tuple);
        unwind_if_cancelled(rec);
        if (rec) co_return std::unexpected(io_error(rec));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty())
        co_return std::unexpected(base::IoError(base::IoErrorKind::InvalidInput, "could not resolve to any address"));

    tcp::socket socket(executor);
    boost::system::error_code last;
    bool connected = false;
    for (const auto& endpoint : endpoints) {
        boost::system::error_code oec;
        // A failed attempt leaves the socket unfit for another one. On a closed socket
        // async_connect opens a new one for the endpoint's own protocol, so IPv4 and IPv6
        // addresses can be mixed in the list.
        socket.close(oec);
        auto [cec] = co_await socket.async_connect(endpoint, use_tuple);
        unwind_if_cancelled(cec);
        if (!cec) {
            connected = true;
            break;
        }
        last = cec;
    }
    if (!connected) co_return std::unexpected(io_error(last));

    if (!tls) {
        // Writes are tried at once (see write_plain); reads still wait in the event loop.
        boost::system::error_code nec;
        // The result is not needed: if the mode cannot be set, non_blocking() stays false and
        // reads and writes wait in the event loop.
        socket.non_blocking(true, nec);
        co_return HostTransport(std::make_unique<HostTransport::Impl>(std::move(socket)));
    }

    // Builds the error chain of a failed handshake: a ConnectionAborted IoError, whose source is
    // TlsHandshakeFailure, which wraps the cause. find_certificate_refusal() depends on this
    // nesting.
    auto fail_handshake = [](base::BoxedError inner) {
        auto failure = base::box<TlsHandshakeFailure>(std::move(inner));
        return base::IoError(base::IoErrorKind::ConnectionAborted, failure->display(), std::nullopt, failure);
    };
    auto stream = std::make_unique<TlsStream>(std::move(socket), tls->context);
    SSL* ssl = stream->native_handle();
    boost::system::error_code addr_ec;
    asio::ip::make_address(server_name, addr_ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must be a whole label: "*.example.com" can still match, "f*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Must be done before the handshake. A DNS name is both sent to the server, which may choose
    // its certificate by it, and required in the certificate. An address literal is only checked
    // against the certificate, as the server name extension does not carry addresses. Without the
    // check, a certificate issued for a different host by a trusted authority would pass.
    const bool named = addr_ec ? (SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1 &&
                                  X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0) == 1)
                               : X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) == 1;
    if (!named) {
        boost::system::error_code sec;
        stream->next_layer().close(sec);
        co_return std::unexpected(
            fail_handshake(base::box<base::IoError>(base::IoErrorKind::Other, "cannot set the TLS server name")));
    }
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, use_tuple);
    unwind_if_cancelled(hec);
    if (hec) {
        // The verification result is looked at first because the handshake's own error code says
        // only in general terms that verification failed. X509_V_OK here means that the handshake
        // broke for another reason.
        const long verified = SSL_get_verify_result(ssl);
        base::BoxedError inner =
            verified != X509_V_OK   ? base::box<CertificateRefused>(certificate_refusal_reason(verified))
            : is_end_of_stream(hec) ? base::box<base::IoError>(base::IoErrorKind::UnexpectedEof, "tls handshake eof")
                                    : base::box<base::IoError>(io_error(hec));
        // The peer sees the connection closed; nothing of the attempt survives.
        auto& sock = stream->next_layer();
        boost::system::error_code sec;
        sock.shutdown(tcp::socket::shutdown_both, sec);
        sock.close(sec);
        co_return std::unexpected(fail_handshake(std::move(inner)));
    }
    co_return HostTransport(std::make_unique<HostTransport::Impl>(std::move(stream)));
}

// Puts the common OpenSSL codes into words a user can act on. Several codes share one text because
// each means that no chain to a trusted authority was found; codes not listed fall back to
// OpenSSL's own text.
std::string certificate_refusal_reason(long verify_result) {
    switch (verify_result) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return "it is not signed by a trusted certificate authority (unknown authority; give the host's "
                   "authority with --tls-ca)";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "it was issued for another host name (name mismatch)";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "it has expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "it is not valid yet (check the clocks of this machine and the host)";
        case X509_V_ERR_CERT_REVOKED:
            return "it has been revoked";
        default:
            return X509_verify_cert_error_string(verify_result);
    }
}

// Starts with the error itself and follows source() until it ends, returning the first refusal or
// null. The pointer refers into the given error's chain and must not outlive it.
const CertificateRefused* find_certificate_refusal(const base::Error& error) {
    for (const base::Error* at = &error; at != nullptr; at = at->source())
        if (const auto* refused = dynamic_cast<const CertificateRefused*>(at)) return refused;
    return nullptr;
}

}  // namespace zezuz::connection::transport
