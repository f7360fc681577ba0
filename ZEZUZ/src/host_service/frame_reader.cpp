#include "ZEZUZ/src/host_service/frame_reader.hpp"

#include "ZEZUZ/src/host_service/datastream.hpp"

#include <cstring>

namespace zezuz::host_service {

using boost::asio::awaitable;

awaitable<IoResult<void>> FrameReader::fill(connection::HostTransport& transport, std::size_t n) {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
    if (kBufferSize - begin_ < n) {
        // Move what is left of the buffered bytes to the front to make room.
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    while (end_ - begin_ < n) {
        auto got = co_await transport.read(std::span(buffer_.get() + end_, kBufferSize - end_));
        if (!got) co_return std::unexpected(std::move(got.error()));
        if (*got == 0) co_return std::unexpected(base::IoError(base::IoErrorKind::UnexpectedEof, "early eof"));
        end_ += *got;
    }
    co_return IoResult<void>{};
}

void FrameReader::take(std::uint8_t* out, std::size_t n) {
    std::memcpy(out, buffer_.get() + begin_, n);
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
}

awaitable<IoResult<void>> FrameReader::read_frame(connection::HostTransport& transport, FrameBuffer& into,
                                                  std::string_view frame_name) {
    auto fail = [&](base::IoError error) -> awaitable<IoResult<void>> {
        if (error.kind() == base::IoErrorKind::InvalidData) (void)co_await transport.shutdown();
        co_return std::unexpected(std::move(error));
    };
    if (auto ok = co_await fill(transport, 4); !ok) co_return co_await fail(std::move(ok.error()));
    const std::uint32_t n = base::detail::decode_be<std::uint32_t>(buffer_.get() + begin_);
    if (n < kMinFrameLength || n > kMaxFrameLength)
        co_return co_await fail(
            base::IoError(base::IoErrorKind::InvalidData,
                          "invalid " + std::string(frame_name) + " packet length " + std::to_string(n)));
    into.resize_for_overwrite(n);
    const std::size_t first = std::min<std::size_t>(n, buffered());
    take(into.data(), first);
    const std::size_t rest = n - first;
    if (rest == 0) co_return IoResult<void>{};
    if (rest <= kBufferSize / 2) {
        // A small remainder comes through the buffer, with whatever follows it.
        if (auto ok = co_await fill(transport, rest); !ok) co_return co_await fail(std::move(ok.error()));
        take(into.data() + first, rest);
    } else if (auto ok = co_await connection::transport::read_exact(transport, into.writable().subspan(first)); !ok) {
        co_return co_await fail(std::move(ok.error()));
    }
    co_return IoResult<void>{};
}

}  // namespace zezuz::host_service
