/*
 * Ends one connection by waiting for its channel, closing it and queueing the outcome as a fact
 * for the lifecycle.
 */
#include "mount-sql/src/broker/cleanup.hpp"

#include <boost/json/object.hpp>

namespace mount_sql::broker::cleanup {

base::async::Awaitable<void> cleanup_report(std::shared_ptr<BrokerConnection> connection,
                                            std::shared_ptr<FactsQueue> facts) {
    native::Outcome<boost::json::value> closed = std::unexpected(mcp::server::ToolErrorData{});
    {
        auto guard = co_await connection->channel_lock.lock();
        closed = co_await native::connection::close(*connection->channel);
    }
    CleanupFacts fact{.code = closed ? "closed" : "cleanupUnknown",
                      .connectionId = connection->connectionId,
                      .verified = connections::clean_close(closed)};
    // This reference goes before the send, which may wait, so the connection and its slot are not
    // kept alive by a slow queue.
    connection.reset();
    co_await send_facts(*facts, std::move(fact));
}

}  // namespace mount_sql::broker::cleanup
