#include "DEVORO/database/src/sql/framing/framing.hpp"

#include "base/bytes.hpp"

#include <fmt/format.h>
#include <array>

namespace devoro::sql::framing {

boost::asio::awaitable<std::expected<zezuz::host_service::FrameBuffer, base::IoError>> read_reply_frame(
    zezuz::connection::HostTransport& connection, std::string_view label, std::size_t max_length) {
    std::array<std::uint8_t, 4> prefix{};
    if (auto read = co_await zezuz::connection::transport::read_exact(connection, prefix); !read)
        co_return std::unexpected(std::move(read.error()));
    const std::uint32_t length = *base::load_u32_at(base::ByteSpan(prefix), 0);
    if (length < 20 || length > max_length)
        co_return std::unexpected(
            base::IoError(base::IoErrorKind::InvalidData, fmt::format("invalid {} packet length {}", label, length)));
    zezuz::host_service::FrameBuffer frame;
    frame.resize_for_overwrite(length);
    std::copy(prefix.begin(), prefix.end(), frame.data());
    if (auto read = co_await zezuz::connection::transport::read_exact(connection, frame.writable().subspan(4)); !read)
        co_return std::unexpected(std::move(read.error()));
    co_return frame;
}

}  // namespace devoro::sql::framing
