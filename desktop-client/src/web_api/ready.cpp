/*
 * Waits on a loopback WebSocket for the ready text and supplies the address and token such a wait
 * needs. wait_for_ready parses the address, connects, and hands the socket to a Connection, which
 * must finish handshake before read_until_ready. Both steps take their bytes from one buffer that
 * receive fills, and both run against one deadline fixed at construction. Errors travel up as text
 * until wait_for_ready passes them to the caller's error_line. ready_address uses the same parser
 * as the wait, so an address it hands on is one the wait can parse.
 */
#include "desktop-client/src/web_api/ready.hpp"

#include "desktop-client/src/api/text.hpp"

#include "base/random.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>

namespace quovanta_client {

namespace {

constexpr std::size_t kMaxResponseHead = 16 * 1024;
// Fixed by the WebSocket protocol (RFC 6455): the server joins the same text to the key, so with
// any other value here no server's answer would match.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Values from the protocol. Those from 0x8 up are control frames, which read_frame relies on when
// it compares with 0x8.
enum Opcode : std::uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
// hence the extra byte that resize cuts off again. For 16 bytes the buffer is 4 * 6 + 1 = 25 and
// the result 24 characters.
std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Hashes the base64 text of the key, not the 16 raw bytes behind it. The 20 byte digest becomes 28
// characters.
std::string accept_value(std::string_view key) {
    std::string joined = std::string(key) + std::string(kAcceptGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return base64(digest, sizeof digest);
}

// Takes the code as an argument, so that a caller which has to close a descriptor first can save
// errno before close changes it.
std::string os_error(std::string_view what, int code) {
    return std::string(what) + ": os error " + std::to_string(code) + " (" + std::strerror(code) + ")";
}

// Returns a view into the given text, so the text must outlive the result.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The storage is large enough for either address family; length tells connect how much of it
// counts.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string host_header;
};

// Takes numeric addresses only and looks up no names, so "localhost:4875" is refused. "[::1]:4875"
// splits into the host "::1" and the port "4875".
std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
    Endpoint endpoint;
    std::string host;
    std::string_view port_text;
    bool v6 = false;
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::unexpected("invalid socket address syntax");
        host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
        v6 = true;
    } else {
        // Without brackets the last colon splits, so "::1:4875" gives the host "::1", which the
        // IPv4 parse below then refuses.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    unsigned port = 0;
    // At most five digits and nothing else, so stoul below can neither throw nor overflow: the
    // largest value it sees is 99999, which the range check then refuses.
    if (port_text.empty() || port_text.size() > 5 ||
        !std::ranges::all_of(port_text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected("invalid socket address syntax");
    }
    port = static_cast<unsigned>(std::stoul(std::string(port_text)));
    if (port == 0 || port > 65535) return std::unexpected("invalid socket address syntax");
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        // inet_pton has to succeed before the address is looked at. For IPv6 just ::1 counts as
        // loopback.
        if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1 || !IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
            return std::unexpected("not a loopback address: " + host);
        }
        endpoint.length = sizeof(sockaddr_in6);
        endpoint.host_header = "[" + host + "]:" + std::to_string(port);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1 || (ntohl(in4->sin_addr.s_addr) >> 24) != 127) {
            return std::unexpected("not a loopback address: " + host);
        }
        endpoint.length = sizeof(sockaddr_in);
        endpoint.host_header = host + ":" + std::to_string(port);
    }
    return endpoint;
}

// One connection in the client role: blocking reads under the receive
// time-out and the whole wait's deadline.
class Connection {
public:
    // Takes over the descriptor but keeps only a reference to the options, which must outlive the
    // object and have their clock set. The deadline is fixed here, so the handshake uses up part
    // of the same bound as the messages.
    Connection(int fd, const ReadyWaitOptions& options)
        : fd_(fd),
          options_(options),
          deadline_(base::async::saturating_add(options.clock->now(), options.overall_bound)) {}
    ~Connection() { reset(); }

    // Sends the upgrade request and checks the answer. Must run once, before read_until_ready,
    // because it strips the HTTP head off the buffer that frames are then read from.
    std::expected<void, std::string> handshake(const Endpoint& endpoint) {
        // The protocol asks for a fresh 16 byte nonce per connection; the accept value is checked
        // against it below, so an answer made for another key fails.
        std::array<unsigned char, 16> nonce{};
        if (!base::fill_random(nonce)) return std::unexpected("no random bytes for the WebSocket key");
        const std::string key = base64(nonce.data(), nonce.size());
        std::string request = "GET /ready HTTP/1.1\r\nHost: " + endpoint.host_header +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\n";
        if (!options_.token.empty()) {
            request += "Sec-WebSocket-Protocol: quovanta, quovanta.token." + options_.token + "\r\n";
        }
        request += "\r\n";
        if (auto sent = send_all(request); !sent) return sent;
        std::size_t end = std::string::npos;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            // Tested before each receive, so the buffer can pass 16384 bytes by at most one chunk
            // of 4096 before the handshake gives up.
            if (buffer_.size() > kMaxResponseHead) return std::unexpected("the upgrade answer's head is too long");
            if (auto got = receive(); !got) return std::unexpected("WebSocket handshake failed: " + got.error());
        }
        std::string_view head(buffer_.data(), end);
        // The head ends before the blank line, so an answer without any fields has no line break
        // left: line_end is then npos, and the field loop gets an empty rest.
        auto line_end = head.find("\r\n");
        std::string_view status = head.substr(0, line_end);
        if (!status.starts_with("HTTP/1.1 101")) {
            return std::unexpected("WebSocket handshake failed: the server answered " + std::string(status));
        }
        bool upgrade = false, connection = false, accepted = false;
        std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        while (!rest.empty()) {
            auto next = rest.find("\r\n");
            std::string_view field = rest.substr(0, next);
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
            auto colon = field.find(':');
            // A line without a colon is skipped; it does not fail the handshake by itself.
            if (colon == std::string_view::npos) continue;
            std::string name = ascii_lower(trim(field.substr(0, colon)));
            std::string_view value = trim(field.substr(colon + 1));
            if (name == "upgrade") upgrade = ascii_lower(value) == "websocket";
            // This field may hold a list such as "keep-alive, Upgrade", so the word is searched
            // for and not compared whole.
            if (name == "connection") connection = ascii_lower(value).find("upgrade") != std::string::npos;
            // Compared exactly, since base64 tells upper from lower case.
            if (name == "sec-websocket-accept") accepted = value == accept_value(key);
            if (name == "sec-websocket-protocol" && value != "quovanta" &&
                value != "quovanta.token." + options_.token) {
                return std::unexpected("WebSocket handshake failed: the server chose a subprotocol not offered");
            }
        }
        if (!upgrade || !connection || !accepted) {
            return std::unexpected("WebSocket handshake failed: the answer is no valid upgrade");
        }
        // Only the head is removed. The server may send its first frame together with the head,
        // and those bytes must stay for read_frame.
        buffer_.erase(0, end + 4);
        return {};
    }

    // Closed is a result and not an error, which lets wait_for_ready fail without an error line.
    enum class Next { Ready, Closed };

    // Reads messages until the ready text or a close frame; an error text
    // for everything else that ends the wait.
    std::expected<Next, std::string> read_until_ready() {
        // Collects the fragments of one message: "on_" without the final bit followed by the
        // continuation "ready" with it makes "on_ready".
        std::string message;
        bool in_message = false;
        for (;;) {
            auto frame = read_frame();
            if (!frame) return std::unexpected(frame.error());
            auto [fin, opcode, payload] = std::move(*frame);
            switch (opcode) {
                case Ping:
                    // The protocol wants the ping's payload back unchanged. The continue goes on
                    // with the outer loop, so a control frame between two fragments leaves the
                    // collected message alone.
                    if (auto sent = send_frame(Pong, payload); !sent) return std::unexpected(sent.error());
                    continue;
                case Pong:
                    continue;
                case Close:
                    return Next::Closed;
                case Text:
                case Binary:
                    if (in_message) return std::unexpected("WebSocket protocol error: a new message inside another");
                    message = std::move(payload);
                    in_message = !fin;
                    break;
                case Continuation:
                    if (!in_message) return std::unexpected("WebSocket protocol error: a continuation of nothing");
                    message += payload;
                    in_message = !fin;
                    break;
                default:
                    return std::unexpected("WebSocket protocol error: unknown opcode " + std::to_string(opcode));
            }
            // read_frame bounds one frame, this the sum: with the limit at 65536, two fragments of
            // 40000 bytes pass there and are stopped here at 80000.
            if (message.size() > options_.max_message_bytes) {
                return std::unexpected("WebSocket protocol error: a message longer than " +
                                       std::to_string(options_.max_message_bytes) + " bytes");
            }
            // Waits for the final fragment, since a message that so far reads "on_ready" may still
            // go on. Any other finished message is replaced by the next one.
            if (!in_message && message == kReadyText) return Next::Ready;
        }
    }

    // The end without a closing handshake: linger 0, both directions shut,
    // the socket closed.
    void reset() {
        // With fd_ at -1 a second call does nothing, so it cannot close a descriptor number that
        // has been given out again.
        if (fd_ < 0) return;
        // Linger on with zero seconds; it has to be set before close, which is the call that acts
        // on it.
        linger hard{1, 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        (void)::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }

private:
    struct Frame {
        bool fin;
        std::uint8_t opcode;
        std::string payload;
    };

    // Makes sure that at least this many bytes are buffered, and removes none. More may arrive
    // than asked for; they stay for the next frame.
    std::expected<void, std::string> need(std::size_t bytes) {
        while (buffer_.size() < bytes) {
            if (auto got = receive(); !got) return std::unexpected(got.error());
        }
        return {};
    }

    // Takes one whole frame off the front of the buffer. Nothing is erased until header and
    // payload are both there, so the offsets count from the frame's first byte throughout.
    std::expected<Frame, std::string> read_frame() {
        if (auto ok = need(2); !ok) return std::unexpected(ok.error());
        const auto b0 = static_cast<std::uint8_t>(buffer_[0]);
        const auto b1 = static_cast<std::uint8_t>(buffer_[1]);
        // These bits belong to extensions, and the handshake offers none.
        if (b0 & 0x70) return std::unexpected(std::string("WebSocket protocol error: reserved bits set"));
        if (b1 & 0x80) return std::unexpected(std::string("WebSocket protocol error: a masked frame from the server"));
        const bool fin = b0 & 0x80;
        const std::uint8_t opcode = b0 & 0x0F;
        std::uint64_t length = b1 & 0x7F;
        std::size_t header = 2;
        // 126 means that the length is in the next two bytes, 127 in the next eight, high byte
        // first: the bytes 0x01 0x00 give 256 with a header of 4 bytes.
        if (length == 126) {
            if (auto ok = need(4); !ok) return std::unexpected(ok.error());
            length = (std::uint64_t(std::uint8_t(buffer_[2])) << 8) | std::uint8_t(buffer_[3]);
            header = 4;
        } else if (length == 127) {
            if (auto ok = need(10); !ok) return std::unexpected(ok.error());
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | std::uint8_t(buffer_[static_cast<std::size_t>(i)]);
            header = 10;
        }
        // Control frames may not be split or exceed 125 bytes. send_frame depends on this, as it
        // writes a pong's length into seven bits.
        if (opcode >= 0x8 && (!fin || length > 125)) {
            return std::unexpected(std::string("WebSocket protocol error: an invalid control frame"));
        }
        // Checked before the payload is read.
        if (length > options_.max_message_bytes) {
            return std::unexpected("WebSocket protocol error: a frame longer than " +
                                   std::to_string(options_.max_message_bytes) + " bytes");
        }
        // The limit check above also keeps this sum from wrapping round for a huge announced
        // length.
        if (auto ok = need(header + length); !ok) return std::unexpected(ok.error());
        Frame frame{fin, opcode, buffer_.substr(header, length)};
        buffer_.erase(0, header + length);
        return frame;
    }

    // Writes a single final frame with the mask bit set, as the protocol demands of a client. A
    // pong of 5 bytes begins with 0x8A 0x85, then come the four mask bytes and the payload
    // combined with them by XOR.
    std::expected<void, std::string> send_frame(std::uint8_t opcode, std::string_view payload) {
        std::string frame;
        frame += static_cast<char>(0x80 | opcode);
        frame += static_cast<char>(0x80 | payload.size());  // control payloads are at most 125 bytes
        std::array<unsigned char, 4> mask{};
        if (!base::fill_random(mask)) return std::unexpected("no random bytes for a frame mask");
        frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
        for (std::size_t i = 0; i < payload.size(); ++i) {
            frame += static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
        }
        return send_all(frame);
    }

    std::expected<void, std::string> send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take only part of the bytes, so the loop goes on with the rest.
            // MSG_NOSIGNAL turns a broken connection into an error return where SIGPIPE could end
            // the process.
            ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0) return std::unexpected(os_error("IO error", errno));
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return {};
    }

    // One receive call, under the receive time-out and what is left of the
    // whole wait.
    std::expected<void, std::string> receive() {
        const auto left = deadline_ - options_.clock->now();
        if (left <= base::async::Duration::zero()) {
            return std::unexpected(
                "no ready signal within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_.overall_bound).count()) +
                " s");
        }
        // Rounded up, because a zero time-out would mean waiting without limit: 0.4 ms left
        // becomes 1 ms. With 2.5 s left and a receive limit of 10 s, the result is 2500 ms, so
        // tv_sec is 2 and tv_usec 500000.
        auto timeout = std::min<std::chrono::milliseconds>(options_.receive_timeout,
                                                           std::chrono::ceil<std::chrono::milliseconds>(left));
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        // A failure leaves the socket without a time-out; the wait goes on.
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char chunk[4096];
        for (;;) {
            ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Either limit can end the call, and the clock tells which: with the deadline
                // passed the whole wait is over, otherwise the server was silent for too long.
                if (deadline_ - options_.clock->now() <= base::async::Duration::zero()) {
                    return std::unexpected(
                        "no ready signal within " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::seconds>(options_.overall_bound).count()) +
                        " s");
                }
                return std::unexpected(os_error("IO error: receive timed out", errno));
            }
            if (got < 0) return std::unexpected(os_error("IO error", errno));
            // Zero means that the peer ended the stream, here without a close frame.
            if (got == 0) return std::unexpected(std::string("connection closed without a closing handshake"));
            // Any amount is enough to return; the callers loop until they have what they need.
            buffer_.append(chunk, static_cast<std::size_t>(got));
            return {};
        }
    }

    int fd_;
    // Refers to the copy held by wait_for_ready, which is declared before the connection and so
    // destroyed after it.
    const ReadyWaitOptions& options_;
    base::async::TimePoint deadline_;
    // Bytes received and not yet used, shared by the handshake and the frame reader.
    std::string buffer_;
};

}  // namespace

ReadyOutcome wait_for_ready(const ReadyWaitOptions& given, const std::function<void(std::string_view)>& error_line) {
    // A copy, so that the default clock can be filled in without touching the caller's options.
    ReadyWaitOptions options = given;
    if (!options.clock) options.clock = &base::async::steady_clock();
    auto endpoint = parse_endpoint(options.address);
    if (!endpoint) {
        error_line(endpoint.error());
        return ReadyOutcome::Failed;
    }
    const int fd = ::socket(endpoint->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_line(os_error("IO error", errno));
        return ReadyOutcome::Failed;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint->address), endpoint->length) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(fd);
        error_line(os_error("IO error", error));
        return ReadyOutcome::Failed;
    }
    // From here on the connection owns the descriptor and resets it on each return; the paths
    // above have to close it themselves.
    Connection connection(fd, options);
    if (auto shaken = connection.handshake(*endpoint); !shaken) {
        error_line(shaken.error());
        return ReadyOutcome::Failed;
    }
    // Runs on this thread between the upgrade and the first read, so a slow callback uses up the
    // deadline.
    if (options.on_waiting) options.on_waiting();
    auto next = connection.read_until_ready();
    if (!next) {
        error_line(next.error());
        return ReadyOutcome::Failed;
    }
    return *next == Connection::Next::Ready ? ReadyOutcome::Ready : ReadyOutcome::Failed;
}

std::string ready_address(const char* bind_address) {
    if (!bind_address || !*bind_address) return std::string(kDefaultReadyAddress);
    if (!parse_endpoint(bind_address)) return std::string(kDefaultReadyAddress);
    return bind_address;
}

std::expected<std::string, std::string> read_access_token(const std::string& path) {
    // The checks below look at the opened descriptor and not at the path again, so the file
    // examined is the file read. O_NOFOLLOW makes the open fail when the last part of the path is
    // a symbolic link, and O_NONBLOCK keeps a named pipe from blocking it before the type check
    // refuses the pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::unexpected(os_error("cannot open " + path, errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(os_error("cannot examine " + path, error));
    }
    std::string refusal;
    if (!S_ISREG(info.st_mode)) {
        refusal = path + " is not a regular file";
    } else if (info.st_uid != ::geteuid()) {
        refusal = path + " is not the user's own";
    } else if ((info.st_mode & 0077) != 0) {
        // Any permission bit for group or others refuses the file: 0640 leaves 0040 under the mask
        // and is reported as "mode 640".
        refusal = path + " may be read or written by others (mode " + std::to_string((info.st_mode >> 6) & 7) +
                  std::to_string((info.st_mode >> 3) & 7) + std::to_string(info.st_mode & 7) + ")";
    } else if (info.st_size > 1024) {
        refusal = path + " is too large for an access token";
    }
    if (!refusal.empty()) {
        ::close(fd);
        return std::unexpected(refusal);
    }
    char text[1025];
    ssize_t got = ::read(fd, text, 1024);
    // Saved before close, which may change it, and used only when read failed.
    const int error = errno;
    ::close(fd);
    if (got < 0) return std::unexpected(os_error("cannot read " + path, error));
    // The length comes from read, so the buffer needs no terminating NUL.
    std::string_view token(text, static_cast<std::size_t>(got));
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.remove_suffix(1);
    // Trailing line ends are gone by now, and what is left must be hex digits alone: "ab12" and a
    // newline give "ab12", while "ab 12" is refused. Such a token holds no blank, comma or line
    // break that would split the header field handshake puts it in.
    if (token.empty() || !std::ranges::all_of(token, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        })) {
        return std::unexpected(path + " holds no access token");
    }
    return std::string(token);
}

// Only builds the path; whether the file exists shows when it is read.
std::expected<std::string, std::string> access_token_path() {
    auto folder = platform::local_pipe::runtime_directory();
    if (!folder) return std::unexpected(folder.error()->display());
    return *folder + "/yvo-access-token";
}

}  // namespace quovanta_client
