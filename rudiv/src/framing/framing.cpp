/*
 * Sends and receives whole length-prefixed packets over a host transport. A read takes the
 * four-byte length, checks it and then fetches the rest, so the caller gets a complete frame or an
 * error, never a part.
 */
#include "rudiv/src/framing/framing.hpp"

#include "ZEZUZ/src/framing/datastream.hpp"

namespace rudiv::framing {

using boost::asio::awaitable;

using zezuz::connection::transport::read_exact;

awaitable<IoResult<void>> write_frame(zezuz::connection::HostTransport& transport,
                                      std::span<const std::uint8_t> bytes) {
    if (auto ok = co_await zezuz::connection::transport::write_all(transport, bytes); !ok) co_return ok;
    // Bytes still held in a transport buffer would leave the host waiting for the request and the
    // caller for its reply.
    co_return co_await transport.flush();
}

awaitable<IoResult<std::vector<std::uint8_t>>> read_frame(zezuz::connection::HostTransport& transport,
                                                          std::string_view service_label) {
    std::optional<base::IoError> failure;
    std::vector<std::uint8_t> frame;
    std::uint8_t prefix[4];
    if (auto ok = co_await read_exact(transport, prefix); !ok) {
        failure = ok.error();
    } else {
        // The length is big-endian and counts its own four bytes: 00 00 00 14 means 20, with 16
        // left to read.
        const std::uint32_t n = base::detail::decode_be<std::uint32_t>(prefix);
        // Checked before the resize, so a corrupt length does not decide how much memory is
        // allocated.
        if (n < zezuz::framing::kMinFrameLength || n > zezuz::framing::kMaxFrameLength) {
            failure = base::IoError(base::IoErrorKind::InvalidData,
                                    "invalid " + std::string(service_label) + " packet length " + std::to_string(n));
        } else {
            frame.resize(n);
            std::copy(prefix, prefix + 4, frame.begin());
            if (auto rest = co_await read_exact(transport, std::span(frame).subspan(4)); !rest) failure = rest.error();
        }
    }
    if (failure) {
        // After a bad length the start of the next packet is unknown, so the connection cannot be
        // used further. The shutdown's own result is dropped to keep the first failure as the one
        // reported.
        if (failure->kind() == base::IoErrorKind::InvalidData) (void)co_await transport.shutdown();
        co_return std::unexpected(std::move(*failure));
    }
    co_return frame;
}

}  // namespace rudiv::framing
