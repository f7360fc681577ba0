#include "desktop/src/subsystems/yvo/server/ws/held_writes.hpp"

#include "desktop/src/subsystems/yvo/server/http/unread.hpp"

#include <memory>

namespace quovanta::yvo::ws {

void start_lingering_close(boost::beast::role_type role, boost::asio::ip::tcp::socket& socket, TeardownHandler handler) {
    namespace asio = boost::asio;
    // The connection leaves the stream: the layer's operation completes at
    // once (the connection body learns of the failure or the close without
    // waiting for the peer), and the drain goes on by itself, owning it.
    auto connection = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    boost::system::error_code ec;
    if (role == boost::beast::role_type::server) connection->shutdown(asio::socket_base::shutdown_send, ec);
    auto ex = asio::get_associated_executor(handler, connection->get_executor());
    asio::post(connection->get_executor(), asio::bind_executor(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); }));
    if (ec) return;
    http::drop_unread(*connection, kLingerBytes, [connection, role](boost::system::error_code) {
        boost::system::error_code ignored;
        if (role == boost::beast::role_type::client) connection->shutdown(asio::socket_base::shutdown_send, ignored);
        connection->close(ignored);
    });
}

}  // namespace quovanta::yvo::ws
