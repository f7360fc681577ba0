#include "ZEZUZ/src/framing/framing.hpp"

#include "ZEZUZ/src/framing/datastream.hpp"
#include "base/log/log.hpp"

namespace zezuz::framing {
using boost::asio::awaitable;
using connection::transport::read_exact;

IoResult<void> begin_exchange(FramedConnection& connection) {
    if (connection.exchange_pending)
        return std::unexpected(base::IoError(base::IoErrorKind::ConnectionAborted, std::string(kIncompleteExchange)));
    connection.exchange_pending = true;
    return {};
}

awaitable<IoResult<void>> send_packet(FramedConnection& connection, base::SecureBuffer request, std::string_view label,
                                      bool sensitive) {
    // The buffer is a wiping buffer: whatever happens below, including the task
    // being abandoned mid-write, its bytes are zeroed when it is released.
    if (auto ok = begin_exchange(connection); !ok) {
        request.clear();
        co_return std::unexpected(ok.error());
    }
    // The request's bytes are never logged, only its label, length and sensitivity.
    QV_DEBUG(kLogTarget, "sending command packet", {"packet", label}, {"length", request.size()},
             {"sensitive", sensitive});
    IoResult<void> result = co_await connection::transport::write_all(connection.transport, request.span());
    if (result) result = co_await connection.transport.flush();
    request.clear();
    co_return result;
}

awaitable<IoResult<std::vector<std::uint8_t>>> read_packet(FramedConnection& connection) {
    std::uint8_t prefix[4];
    auto fail = [&](base::IoError error) -> awaitable<IoResult<std::vector<std::uint8_t>>> {
        if (error.kind() == base::IoErrorKind::InvalidData) (void)co_await connection.transport.shutdown();
        co_return std::unexpected(std::move(error));
    };
    if (auto ok = co_await read_exact(connection.transport, prefix); !ok) co_return co_await fail(ok.error());
    const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                            (std::uint32_t{prefix[2]} << 8) | prefix[3];
    if (n < kMinFrameLength || n > kMaxFrameLength)
        co_return co_await fail(
            base::IoError(base::IoErrorKind::InvalidData, "invalid ZID i packet length " + std::to_string(n)));
    std::vector<std::uint8_t> frame(n, 0);
    std::copy(prefix, prefix + 4, frame.begin());
    if (auto ok = co_await read_exact(connection.transport, std::span(frame).subspan(4)); !ok)
        co_return co_await fail(ok.error());
    connection.exchange_pending = false;
    QV_DEBUG(kLogTarget, "received command packet", {"length", n});
    co_return frame;
}

}  // namespace zezuz::framing
