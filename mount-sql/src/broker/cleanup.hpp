#pragma once
// The end of a client session's SQL connections: each is closed on its mount
// and its cleanup reported to the lifecycle as one `CleanupFacts`.

#include "base/async/core.hpp"
#include "mount-sql/src/broker/connections.hpp"
#include "mount-sql/src/broker/session.hpp"

#include <memory>

namespace mount_sql::broker::cleanup {

// Closes `connection` once its running operation has ended and sends
// "closed" (the close returned a report; verified by its `ok`) or
// "cleanupUnknown" (the close failed) for it.
base::async::Awaitable<void> cleanup_report(std::shared_ptr<BrokerConnection> connection,
                                            std::shared_ptr<FactsQueue> facts);

}  // namespace mount_sql::broker::cleanup
