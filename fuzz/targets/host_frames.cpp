// The client's frame reader (ZEZUZ host-service layer) on a loopback
// connection: the input is what a host sends, written in pieces of a size the
// first input byte chooses (at most 64 pieces), then the host ends the stream. Every frame read is
// the next length-prefixed frame of the input, in order and whole; reading ends
// with InvalidData at a length outside 20 bytes .. 16 MiB and with
// UnexpectedEof when the stream ends.

#include "ZEZUZ/src/connection/transport.hpp"
#include "ZEZUZ/src/host_service/frame_reader.hpp"
#include "base/bytes.hpp"
#include "fuzz/support/check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
namespace hs = zezuz::host_service;
using tcp = asio::ip::tcp;

constexpr std::uint32_t kMinFrame = 20;
constexpr std::uint32_t kMaxFrame = 16 * 1024 * 1024;
constexpr std::array<std::size_t, 8> kPieceSizes = {1, 3, 19, 20, 64, 4096, 65537, 1 << 20};

struct Loopback {
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
};

Loopback& loopback() {
    static Loopback* l = new Loopback;
    return *l;
}

// What the reader must produce: the frames, then how the stream ends.
struct Expected {
    std::vector<base::ByteSpan> frames;
    bool invalid_length = false;  // else the stream ends (inside a frame or between frames)
};

Expected split(base::ByteSpan stream) {
    Expected out;
    std::size_t at = 0;
    for (;;) {
        auto length = base::load_u32_at(stream, at);
        if (!length) return out;
        if (*length < kMinFrame || *length > kMaxFrame) {
            out.invalid_length = true;
            return out;
        }
        if (*length > stream.size() - at) return out;
        out.frames.push_back(stream.subspan(at, *length));
        at += *length;
    }
}

// The host: writes the stream in pieces, ends it, and keeps its socket until
// the client has finished.
asio::awaitable<void> send(Loopback& l, base::ByteSpan stream, std::size_t piece) {
    tcp::socket host(l.io);
    auto [accept_error] = co_await l.acceptor.async_accept(host, asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const auto n = std::min(piece, stream.size() - at);
        auto [e, written] =
            co_await asio::async_write(host, asio::buffer(stream.data() + at, n), asio::as_tuple(asio::use_awaitable));
        if (e) break;
    }
    boost::system::error_code ignored;
    host.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<std::uint8_t, 64> sink;
    for (;;) {
        auto [e, n] = co_await host.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (e) break;
    }
}

struct Outcome {
    std::size_t frames_read = 0;
    std::optional<base::IoErrorKind> ended;
};

// The client: reads frames until the reader fails, comparing each.
asio::awaitable<void> receive(std::uint16_t port, const Expected& expected, Outcome& outcome) {
    auto transport =
        co_await zezuz::connection::transport::connect("127.0.0.1", "127.0.0.1:" + std::to_string(port), nullptr);
    if (!transport) std::abort();
    hs::FrameReader reader;
    hs::FrameBuffer frame;
    for (;;) {
        auto ok = co_await reader.read_frame(*transport, frame, "ZID i");
        if (!ok) {
            outcome.ended = ok.error().kind();
            break;
        }
        FUZZ_CHECK(outcome.frames_read < expected.frames.size(), "a frame read beyond the input");
        const auto want = expected.frames[outcome.frames_read++];
        FUZZ_CHECK(std::equal(frame.begin(), frame.end(), want.begin(), want.end()),
                   "a frame read differs from the frame sent");
    }
    (void)co_await transport->shutdown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& l = loopback();
    const base::ByteSpan stream(data + 1, size - 1);
    // At most 64 writes, so that long inputs stay quick.
    const std::size_t piece = std::max(kPieceSizes[data[0] % kPieceSizes.size()], stream.size() / 64);
    const Expected expected = split(stream);
    Outcome outcome;
    asio::co_spawn(l.io, send(l, stream, piece), asio::detached);
    asio::co_spawn(l.io, receive(l.acceptor.local_endpoint().port(), expected, outcome), asio::detached);
    l.io.run();
    l.io.restart();
    FUZZ_CHECK(outcome.frames_read == expected.frames.size(), "frames sent were not read");
    FUZZ_CHECK(
        outcome.ended == (expected.invalid_length ? base::IoErrorKind::InvalidData : base::IoErrorKind::UnexpectedEof),
        "the reading ended otherwise than the stream");
    return 0;
}
