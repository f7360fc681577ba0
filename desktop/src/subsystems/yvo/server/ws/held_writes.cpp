#include "desktop/src/subsystems/yvo/server/ws/held_writes.hpp"

#include "desktop/src/subsystems/yvo/server/http/unread.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>

#include <memory>

namespace quovanta::yvo::ws {

std::shared_ptr<CloseDeadline> CloseDeadline::arm(base::async::Clock& clock, base::async::Duration budget,
                                                  boost::asio::any_io_executor strand, std::function<void()> drop) {
    namespace asio = boost::asio;
    if (budget == base::async::Duration::max()) return nullptr;
    auto deadline = std::make_shared<CloseDeadline>();
    deadline->drop_ = std::move(drop);
    // The sleep holds the deadline until it ends, at its time or cancelled.
    clock.async_sleep(base::async::saturating_add(clock.now(), budget),
                      asio::bind_cancellation_slot(deadline->signal_.slot(),
                                                   asio::bind_executor(strand, [deadline](boost::system::error_code ec) {
                                                       auto drop = std::move(deadline->drop_);
                                                       deadline->drop_ = nullptr;
                                                       if (!ec && drop) drop();
                                                   })));
    return deadline;
}

void CloseDeadline::cancel() {
    if (!drop_) return;
    drop_ = nullptr;
    signal_.emit(boost::asio::cancellation_type::terminal);
}

void start_lingering_close(boost::beast::role_type role, boost::asio::ip::tcp::socket& socket, base::async::Clock* clock,
                           base::async::Duration budget, TeardownHandler handler) {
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
    // The drain and its deadline touch the connection on one strand.
    asio::any_io_executor strand = asio::make_strand(connection->get_executor());
    std::shared_ptr<CloseDeadline> deadline;
    if (clock) {
        deadline = CloseDeadline::arm(*clock, budget, strand, [connection] {
            boost::system::error_code ignored;
            connection->close(ignored);
        });
    }
    http::drop_unread(*connection, kLingerBytes, asio::bind_executor(strand, [connection, role, deadline](boost::system::error_code) {
        if (deadline) deadline->cancel();
        boost::system::error_code ignored;
        if (role == boost::beast::role_type::client) connection->shutdown(asio::socket_base::shutdown_send, ignored);
        connection->close(ignored);
    }));
}

}  // namespace quovanta::yvo::ws
