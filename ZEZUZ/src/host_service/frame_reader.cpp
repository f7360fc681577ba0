#include "ZEZUZ/src/host_service/frame_reader.hpp"

#include "ZEZUZ/src/host_service/datastream.hpp"

#include <algorithm>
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

awaitable<IoResult<void>> FrameReader::read_into(connection::HostTransport& transport, std::span<std::uint8_t> out) {
    const std::size_t first = std::min(out.size(), buffered());
    if (first != 0) take(out.data(), first);
    const std::size_t rest = out.size() - first;
    if (rest == 0) co_return IoResult<void>{};
    if (rest <= kBufferSize / 2) {
        // A small remainder comes through the buffer, with whatever follows it.
        if (auto ok = co_await fill(transport, rest); !ok) co_return ok;
        take(out.data() + first, rest);
        co_return IoResult<void>{};
    }
    co_return co_await connection::transport::read_exact(transport, out.subspan(first));
}

awaitable<IoResult<std::size_t>> FrameReader::read_head(connection::HostTransport& transport, FrameBuffer& into,
                                                        std::size_t head, std::string_view frame_name) {
    auto fail = [&](base::IoError error) -> awaitable<IoResult<std::size_t>> {
        if (error.kind() == base::IoErrorKind::InvalidData) (void)co_await transport.shutdown();
        co_return std::unexpected(std::move(error));
    };
    if (rest_ != 0)
        co_return std::unexpected(
            base::IoError(base::IoErrorKind::InvalidInput, "the previous frame was not read to its end"));
    if (auto ok = co_await fill(transport, 4); !ok) co_return co_await fail(std::move(ok.error()));
    const std::uint32_t n = base::detail::decode_be<std::uint32_t>(buffer_.get() + begin_);
    if (n < kMinFrameLength || n > kMaxFrameLength)
        co_return co_await fail(
            base::IoError(base::IoErrorKind::InvalidData,
                          "invalid " + std::string(frame_name) + " packet length " + std::to_string(n)));
    into.resize_for_overwrite(std::min<std::size_t>(n, head));
    // Until the head is in, the whole frame counts as unread.
    rest_ = n;
    if (auto ok = co_await read_into(transport, into.writable()); !ok) co_return co_await fail(std::move(ok.error()));
    rest_ = n - into.size();
    co_return std::size_t{n};
}

awaitable<IoResult<void>> FrameReader::read_rest(connection::HostTransport& transport, std::span<std::uint8_t> into) {
    if (into.size() > rest_)
        co_return std::unexpected(base::IoError(base::IoErrorKind::InvalidInput, "read past the end of the frame"));
    if (auto ok = co_await read_into(transport, into); !ok) co_return ok;
    rest_ -= into.size();
    co_return IoResult<void>{};
}

awaitable<IoResult<void>> FrameReader::read_frame(connection::HostTransport& transport, FrameBuffer& into,
                                                  std::string_view frame_name) {
    auto length = co_await read_head(transport, into, kMaxFrameLength, frame_name);
    if (!length) co_return std::unexpected(std::move(length.error()));
    co_return IoResult<void>{};
}

}  // namespace zezuz::host_service
