/*
 * Reads and writes length-prefixed messages over a POSIX descriptor. A read feeds the header
 * scanner byte by byte from the reader's buffer, takes the body length from the finished header,
 * then either collects the body or streams it past in pieces. Bytes left in the buffer belong to
 * the next message, so begin_ and end_ carry over between reads and one read must finish before
 * another starts. A write sends header and body together, by one path for sockets and another for
 * other descriptors.
 */
#include "DEVORO/src/lsp/io/framing.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "base/json/writer.hpp"

namespace devoro::lsp::io {

namespace {

namespace asio = boost::asio;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

base::BoxedError framing_error(std::string_view text) {
    return base::io_error(base::IoErrorKind::InvalidData, std::string(text));
}

base::BoxedError end_of_stream() {
    return base::io_error(base::IoErrorKind::UnexpectedEof, "LSP stream ended inside a message");
}

// SO_TYPE can be queried only on a socket; on a pipe or file the call fails, which is the answer
// wanted here.
bool is_socket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

// Writes the buffers in full to a socket with MSG_NOSIGNAL: a client that has
// gone fails the write with EPIPE, where a plain write would raise SIGPIPE,
// whose default action ends the whole process with every other session.
base::async::Awaitable<boost::system::error_code> send_all(asio::posix::stream_descriptor& stream,
                                                           const std::array<asio::const_buffer, 2>& buffers) {
    std::size_t done = 0;
    const std::size_t total = buffers[0].size() + buffers[1].size();
    while (done < total) {
        std::array<iovec, 2> parts{};
        std::size_t count = 0;
        // Turns the bytes already sent into a starting point within the two buffers. With a
        // 23-byte header, a 100-byte body and 50 bytes sent, the header is passed over, skip falls
        // to 27, and one part is left: the last 73 bytes of the body.
        std::size_t skip = done;
        for (const auto& buffer : buffers) {
            if (skip >= buffer.size()) {
                skip -= buffer.size();
                continue;
            }
            parts[count++] = {const_cast<char*>(static_cast<const char*>(buffer.data())) + skip, buffer.size() - skip};
            skip = 0;
        }
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        // MSG_DONTWAIT keeps a full socket buffer from blocking the thread: the call fails with
        // EAGAIN, and the coroutine waits below until the socket is writable, then tries again
        // with the rest.
        const ssize_t n = ::sendmsg(stream.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) co_return asio::error::make_error_code(asio::error::broken_pipe);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return boost::system::error_code(errno, boost::system::system_category());
        }
        auto [ec] =
            co_await stream.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
}

}  // namespace

// Splits at semicolons; the first piece is the media type and each later one must hold an equals
// sign. Parameters other than charset are accepted whatever their value, while a trailing
// semicolon leaves an empty piece and is refused.
bool content_type_is_supported(std::string_view value) {
    std::size_t start = 0;
    bool first = true;
    bool charset_seen = false;
    while (true) {
        const auto semicolon = value.find(';', start);
        const auto piece = value.substr(start, semicolon == std::string_view::npos ? value.npos : semicolon - start);
        if (first) {
            if (!equals_ignoring_case(trim(piece), "application/vscode-jsonrpc")) return false;
            first = false;
        } else {
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) return false;
            if (equals_ignoring_case(trim(piece.substr(0, eq)), "charset")) {
                if (charset_seen) return false;
                charset_seen = true;
                auto charset = trim(piece.substr(eq + 1));
                if (charset.empty()) return false;
                if (charset.front() == '"') {
                    if (charset.size() < 2 || charset.back() != '"') return false;
                    charset = charset.substr(1, charset.size() - 2);
                }
                if (!equals_ignoring_case(charset, "utf-8") && !equals_ignoring_case(charset, "utf8")) return false;
            }
        }
        if (semicolon == std::string_view::npos) return true;
        start = semicolon + 1;
    }
}

HeaderScanner::Step HeaderScanner::feed(char byte) {
    header_.push_back(byte);
    // The terminator counts towards the limit, and the limit is tested before completion: a header
    // of exactly 8192 bytes can still complete, one byte more cannot.
    if (header_.size() > kMaxHeaderBytes || static_cast<unsigned char>(byte) >= 0x80) return Step::Invalid;
    if (header_.size() >= 4 && std::string_view(header_).substr(header_.size() - 4) == "\r\n\r\n") {
        return Step::Complete;
    }
    return Step::More;
}

std::expected<std::uint64_t, std::string_view> HeaderScanner::content_length() const {
    std::string_view rest(header_);
    // Valid only after feed returned Complete, since four bytes are cut off unchecked. The last
    // line then has no line break, so find returns npos for it and ends the loop.
    rest.remove_suffix(4);
    std::optional<std::uint64_t> length;
    while (true) {
        const auto end = rest.find("\r\n");
        const auto line = rest.substr(0, end);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected("invalid LSP header");
        const auto name = line.substr(0, colon);
        const auto value = trim(line.substr(colon + 1));
        if (equals_ignoring_case(name, "content-length")) {
            // A second Content-Length is refused even when it agrees with the first.
            if (length || value.empty()) return std::unexpected("invalid LSP length");
            std::uint64_t n = 0;
            for (const char c : value) {
                if (c < '0' || c > '9') return std::unexpected("invalid LSP length");
                const auto digit = static_cast<std::uint64_t>(c - '0');
                // Tests for overflow before multiplying: with n at 1844674407370955161 a next
                // digit of 5 still fits 64 bits and 6 is refused.
                if (n > (UINT64_MAX - digit) / 10) return std::unexpected("invalid LSP length");
                n = n * 10 + digit;
            }
            if (n > kMaxDroppedBodyBytes) return std::unexpected("LSP message limit");
            length = n;
        } else if (equals_ignoring_case(name, "content-type")) {
            if (!content_type_is_supported(value)) return std::unexpected("unsupported LSP content type");
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }
    if (!length) return std::unexpected("missing LSP length");
    return *length;
}

base::async::Awaitable<base::Result<bool>> LspReader::fill() {
    // Discards whatever the buffer holds, so callers come here only once begin_ has reached end_.
    // Resetting first also leaves the buffer empty when the read fails or the stream is over.
    begin_ = 0;
    end_ = 0;
    if (ended_) co_return false;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
        ended_ = true;
        co_return false;
    }
    if (ec) co_return std::unexpected(base::io_error(base::IoErrorKind::Other, "LSP read failed: " + ec.message()));
    end_ = n;
    co_return true;
}

base::async::Awaitable<base::Result<bool>> LspReader::wait_for_bytes() {
    if (begin_ < end_) co_return true;
    co_return co_await fill();
}

base::async::Awaitable<base::Result<std::optional<LspBody>>> read_lsp_message(LspReader& reader,
                                                                             DroppedPieces dropped) {
    HeaderScanner header;
    while (true) {
        if (reader.begin_ == reader.end_) {
            auto more = co_await reader.fill();
            if (!more) co_return std::unexpected(std::move(more.error()));
            if (!*more) {
                if (header.empty()) co_return std::optional<LspBody>{};
                co_return std::unexpected(end_of_stream());
            }
        }
        const auto step = header.feed(reader.buffer_[reader.begin_++]);
        if (step == HeaderScanner::Step::Invalid) co_return std::unexpected(framing_error("invalid LSP header"));
        if (step == HeaderScanner::Step::Complete) break;
    }
    const auto length = header.content_length();
    if (!length) co_return std::unexpected(framing_error(length.error()));
    // Exactly 1048576 bytes is still kept; one more takes the dropping path, before any body
    // memory is allocated.
    if (*length > kMaxBodyBytes) {
        // Through the small buffer, a piece at a time: none of it is kept.
        std::uint64_t left = *length;
        while (left > 0) {
            if (reader.begin_ == reader.end_) {
                auto more = co_await reader.fill();
                if (!more) co_return std::unexpected(std::move(more.error()));
                if (!*more) co_return std::unexpected(end_of_stream());
            }
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, reader.end_ - reader.begin_));
            // The view points into the buffer that the next fill overwrites, so the callback must
            // copy what it wants to keep.
            if (dropped) dropped(std::string_view(reader.buffer_.data() + reader.begin_, take));
            reader.begin_ += take;
            left -= take;
        }
        co_return std::optional<LspBody>(DroppedBody{*length});
    }
    std::string body(static_cast<std::size_t>(*length), '\0');
    // Takes what was read along with the header. For a 100-byte body, 30 buffered bytes leave 70
    // to read, while 150 leave 50 in the buffer as the start of the next message.
    std::size_t have = std::min(body.size(), reader.end_ - reader.begin_);
    std::copy_n(reader.buffer_.data() + reader.begin_, have, body.data());
    reader.begin_ += have;
    while (have < body.size()) {
        // Reads straight into the body and asks for no more than is missing, so bytes of the next
        // message stay in the stream. The buffer is already used up whenever this loop runs.
        auto [ec, n] = co_await reader.stream_.async_read_some(asio::buffer(body.data() + have, body.size() - have),
                                                               asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::unexpected(end_of_stream());
        if (ec) co_return std::unexpected(base::io_error(base::IoErrorKind::Other, "LSP read failed: " + ec.message()));
        have += n;
    }
    co_return std::optional<LspBody>(std::move(body));
}

base::async::Awaitable<base::Result<void>> write_lsp_message(asio::posix::stream_descriptor& stream,
                                                            const boost::json::value& value) {
    // The text lives in this coroutine's frame across the await below, which the view passed on
    // relies on.
    auto body = base::json::write(value, {.sort_keys = true, .invalid_utf8 = base::json::InvalidUtf8::Replace});
    if (!body) co_return std::unexpected(base::text_error("LSP response could not be written as JSON"));
    co_return co_await write_lsp_text(stream, *body);
}

base::async::Awaitable<base::Result<void>> write_lsp_text(asio::posix::stream_descriptor& stream,
                                                         std::string_view body) {
    // Refused before the first byte goes out, so the peer sees no partial message and the stream
    // can carry another.
    if (body.size() > kMaxBodyBytes) co_return std::unexpected(framing_error("LSP response limit"));
    const auto header = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(header), asio::buffer(body)};
    boost::system::error_code ec;
    // sendmsg works only on sockets, so pipes and other descriptors take the asio write, which
    // also repeats until both buffers are out or an error occurs.
    if (is_socket(stream.native_handle())) {
        ec = co_await send_all(stream, buffers);
    } else {
        auto [written_ec, n] = co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
        ec = written_ec;
    }
    if (ec) co_return std::unexpected(base::io_error(base::IoErrorKind::BrokenPipe, "LSP write failed: " + ec.message()));
    co_return base::Result<void>{};
}

}  // namespace devoro::lsp::io
