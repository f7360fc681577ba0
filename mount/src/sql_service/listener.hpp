#pragma once
// One SQL pipe listener (the SQL pipe or the SQL-MCP pipe): bound at start-up
// so that a name in use fails the mount at once, then an accept loop that runs
// every client as its own connection task and, on shutdown, stops listening,
// tells every connection to stop and waits for all of them.

#include "mount/src/sql_service/connection.hpp"

#include <memory>

namespace voduzo::sql_service {

using SharedShutdown = std::shared_ptr<base::async::WatchSender<bool>>;

inline constexpr std::string_view kCleanupFailed = "SQL listener or session cleanup failed; inspect retained receipts";
// A session ended because the connection to the host was lost.
inline constexpr std::string_view kHostLost =
    "The connection to the ZID i host was lost during an SQL session; its outcome is unknown. Inspect retained "
    "receipts";

struct BoundSqlListener {
    std::unique_ptr<platform::local_pipe::PipeListener> pipe;
    SqlPipeSettings settings;
};

namespace listener {

base::Result<BoundSqlListener> bind_sql_listener(const SqlPipeSettings& settings, const SqlServiceEnvironment& environment);

base::async::Awaitable<base::Result<void>> run_sql_listener(BoundSqlListener bound, SqlConnectionSettings connection,
                                                            SharedShutdown shutdown,
                                                            std::shared_ptr<RetainedReceipts> receipts,
                                                            SharedEnvironment environment);

}  // namespace listener

}  // namespace voduzo::sql_service
