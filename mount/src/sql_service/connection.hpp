#pragma once
// One client of the SQL pipe or the SQL-MCP pipe, from its connect until its
// editor session has been cleaned up: the Hello, the greeting, the session,
// the reader and output tasks, and the cleanup receipt.

#include "mount/src/sql_service/environment.hpp"
#include "mount/src/sql_service/receipts.hpp"
#include "mount/src/sql_service/reader.hpp"

namespace voduzo::sql_service {

inline constexpr auto kHelloLimit = std::chrono::seconds(5);

struct ConnectionInput {
    PipeHandle::Socket socket;
    SqlPipeSettings settings;
    SqlConnectionSettings connection;
    base::async::WatchReceiver<bool> shutdown;
    std::shared_ptr<RetainedReceipts> receipts;
    SharedEnvironment environment;
};

namespace transport {

// One SQL pipe connection from its greeting to its end.
base::async::Awaitable<base::Result<void>> serve_sql_connection(ConnectionInput input);

// The output task: writes the session's responses and the reader's replies.
base::async::Awaitable<void> run_sql_output(std::shared_ptr<EditorSession> session,
                                            base::async::Receiver<boost::json::value> replies,
                                            std::shared_ptr<PipeHandle> pipe, base::async::Clock& clock,
                                            SharedSignal session_ended);

}  // namespace transport

}  // namespace voduzo::sql_service
