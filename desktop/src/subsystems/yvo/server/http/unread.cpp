#include "desktop/src/subsystems/yvo/server/http/unread.hpp"

#include <boost/asio/compose.hpp>

#include <memory>

namespace quovanta::yvo::http {

namespace {

constexpr std::size_t kSinkBytes = 64 * 1024;

struct DropUnread {
    boost::asio::ip::tcp::socket& socket;
    std::size_t most;
    std::size_t dropped = 0;
    std::unique_ptr<char[]> sink = std::make_unique<char[]>(kSinkBytes);

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
        dropped += n;
        // A cancellation that came while a read's completion was already on
        // its way is seen here.
        if (!ec && self.cancelled() != boost::asio::cancellation_type::none) ec = boost::asio::error::operation_aborted;
        if (ec || dropped >= most) return self.complete(ec);
        socket.async_read_some(boost::asio::buffer(sink.get(), kSinkBytes), std::move(self));
    }
};

}  // namespace

void start_drop_unread(boost::asio::ip::tcp::socket& socket, std::size_t most, DropUnreadHandler handler) {
    // The first read is always made, so the operation never completes
    // inside this call.
    boost::asio::async_compose<DropUnreadHandler, void(boost::system::error_code)>(
        DropUnread{socket, most == 0 ? 1 : most}, handler, socket);
}

}  // namespace quovanta::yvo::http
