#pragma once
// The SQL service of the mount: start (instance id, settings, the bound SQL
// and SQL-MCP pipes, the owner task), the owner task that runs the listeners,
// and the one stop the mount's main flow calls.
//
// Start and stop run on the mount's main thread, never on a runtime thread.

#include "mount/src/sql_service/listener.hpp"

#include "base/async/runtime.hpp"

#include <functional>
#include <iosfwd>
#include <optional>
#include <vector>

namespace voduzo::sql_service {

inline constexpr std::string_view kOwnerStopped = "SQL owner stopped; cleanup unknown";

struct SqlServiceStart {
    std::uint32_t mount_id = 0;
    // The host and transport of the mount; the port is set by the database port rule.
    SqlConnectionSettings connection;
    std::optional<std::uint16_t> sql_port;
    // The language-server endpoint object every greeting carries.
    boost::json::object lsp;
    bool allow_mcp_sql = true;
    std::shared_ptr<EditorSessions> editors;
    std::shared_ptr<LanguageServer> language_server;
    base::async::Clock* clock = &base::async::steady_clock();
    // Where the sockets go; default: the user's runtime directory.
    std::optional<std::string> pipe_directory;
    platform::local_pipe::PeerCheck peer_check;
};

// The running service, as the optional-services holder keeps it. Releasing it
// without stop_pipe_services sets the shutdown signal and waits for nothing.
class SqlServiceHandle {
public:
    SqlServiceHandle(base::async::Runtime& runtime, SqlPipeSettings settings, std::string socket_path,
                     std::optional<std::string> mcp_socket_path, std::shared_ptr<RetainedReceipts> receipts,
                     SharedShutdown shutdown, base::async::JoinHandle<base::Result<void>> owner,
                     std::shared_ptr<const std::atomic<std::size_t>> connections_held);
    SqlServiceHandle(SqlServiceHandle&&) = default;
    SqlServiceHandle& operator=(SqlServiceHandle&&) = default;
    ~SqlServiceHandle();

    const SqlPipeSettings& settings() const { return settings_; }
    const std::string& socket_path() const { return socket_path_; }
    const std::optional<std::string>& mcp_socket_path() const { return mcp_socket_path_; }
    const std::shared_ptr<RetainedReceipts>& receipts() const { return receipts_; }
    // The connections the listeners hold now: those that have not ended.
    std::size_t connections_held() const { return connections_held_->load(); }

private:
    friend base::Result<void> stop_sql_service(SqlServiceHandle& handle, std::ostream& err, bool host_lost);
    base::async::Runtime* runtime_;
    SqlPipeSettings settings_;
    std::string socket_path_;
    std::optional<std::string> mcp_socket_path_;
    std::shared_ptr<RetainedReceipts> receipts_;
    SharedShutdown shutdown_;
    std::optional<base::async::JoinHandle<base::Result<void>>> owner_;
    std::shared_ptr<const std::atomic<std::size_t>> connections_held_;
};

// Stops one running service and prints its unverified receipts on `err` when
// the owner reports a failure. `host_lost`: the mount stops because its host
// connection was lost, so the sessions' cleanup that failed at the stop
// failed with the host, and the error says so.
base::Result<void> stop_sql_service(SqlServiceHandle& handle, std::ostream& err, bool host_lost = false);

base::Result<SqlServiceHandle> start_sql_service(base::async::Runtime& runtime, SqlServiceStart start);

// Binds the SQL pipe and, when the settings' policy names one, the SQL-MCP
// pipe (SQL pipe first); when the second bind fails the first is closed again.
base::Result<std::vector<BoundSqlListener>> bind_sql_listeners(const SqlPipeSettings& settings,
                                                               const SqlServiceEnvironment& environment);

// Blocks until the owner task has ended: its result, or "SQL owner stopped;
// cleanup unknown" when it panicked or was cancelled.
base::Result<void> join_sql_owner(base::async::Runtime& runtime, base::async::JoinHandle<base::Result<void>> owner);

// The owner task: runs every listener; the first failure shuts the service down.
base::async::Awaitable<base::Result<void>> run_sql_owner(std::vector<BoundSqlListener> listeners,
                                                         SqlConnectionSettings connection, SharedShutdown shutdown,
                                                         std::shared_ptr<RetainedReceipts> receipts,
                                                         SharedEnvironment environment);

// The optional pipe services of the mount. The command pipe's stop signal and
// the debug listener have their slots here; they stay empty until those
// services exist.
struct OptionalServices {
    // Stops the command pipe; with a reason, its requests still being
    // answered are told it (LineServer::stop).
    std::function<void(std::optional<std::string> reason)> command_pipe_stop;
    std::optional<std::string> command_socket;
    std::optional<SqlServiceHandle> sql;
    // The debug pipes' stop (empty while the mount runs without the
    // debugger): waits for every debug session's cleanup; the error when a
    // session's cleanup is not known to be complete.
    std::function<std::optional<base::BoxedError>()> debug_stop;
    // The lines that tell a user where the debug pipes are.
    std::vector<std::string> debug_lines;
    // The debug pipes' socket files.
    std::vector<std::string> debug_sockets;
};

// Stops the optional pipe services, in order: the command pipe's signal, the
// SQL service's shutdown and the wait for its owner task, then the debug pipes
// (the SQL service's error is the one returned when both fail); when that reports an
// error, one "SQL cleanup receipt: " line on `err` per retained receipt whose
// "verified" is false (and a line with the count of unverified receipts that
// could not be kept). `host_lost` as for stop_sql_service; `lost_text`, the
// words of the lost host the mount ends with, is what the command pipe's
// requests still being answered are told.
base::Result<void> stop_pipe_services(OptionalServices services, std::ostream& err, bool host_lost = false,
                                      std::optional<std::string> lost_text = std::nullopt);

}  // namespace voduzo::sql_service
