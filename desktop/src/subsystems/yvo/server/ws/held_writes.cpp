#include "desktop/src/subsystems/yvo/server/ws/held_writes.hpp"

#include "desktop/src/subsystems/yvo/server/http/unread.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

namespace quovanta::yvo::ws {

void start_lingering_close(boost::beast::role_type role, boost::asio::ip::tcp::socket& socket, TeardownHandler handler) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    if (role == boost::beast::role_type::server) socket.shutdown(asio::socket_base::shutdown_send, ec);
    auto ex = asio::get_associated_executor(handler, socket.get_executor());
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto done = [&socket, role, h = std::move(handler)](boost::system::error_code ec) mutable {
        // The peer's end, or the bound reached: closed as the layer asked.
        if (ec == asio::error::eof) ec = {};
        if (!ec && role == boost::beast::role_type::client) socket.shutdown(asio::socket_base::shutdown_send, ec);
        boost::system::error_code ignored;
        socket.close(ignored);
        std::move(h)(ec);
    };
    if (ec) {
        asio::post(socket.get_executor(), asio::bind_executor(ex, [done = std::move(done), ec]() mutable { done(ec); }));
        return;
    }
    http::drop_unread(socket, kLingerBytes, asio::bind_cancellation_slot(slot, asio::bind_executor(ex, std::move(done))));
}

}  // namespace quovanta::yvo::ws
