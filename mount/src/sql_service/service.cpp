/*
 * Runs the SQL service from binding its pipes to reporting what its sessions left behind. Start
 * builds the settings and shared environment, binds the listeners on the calling thread, and
 * spawns one owner task that runs them and gathers their results. The handle, the owner and the
 * listeners share one shutdown sender, so a stop request and a listener failure travel the same
 * way. Stopping sends that signal first, then blocks on the owner, and reads the retained receipts
 * only if the result is an error.
 */
#include "mount/src/sql_service/service.hpp"

#include "base/async/task.hpp"
#include "base/json/writer.hpp"

#include <unistd.h>

#include <cstdio>
#include <ostream>

namespace voduzo::sql_service {

namespace {

using base::async::Awaitable;

// Pads to eight digits, so 0x1A2B becomes "00001A2B". A 32-bit value never needs more, and the
// ninth byte holds the terminator.
std::string hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

}  // namespace

SqlServiceHandle::SqlServiceHandle(base::async::Runtime& runtime, SqlPipeSettings settings, std::string socket_path,
                                   std::optional<std::string> mcp_socket_path,
                                   std::shared_ptr<RetainedReceipts> receipts, SharedShutdown shutdown,
                                   base::async::JoinHandle<base::Result<void>> owner,
                                   std::shared_ptr<const std::atomic<std::size_t>> connections_held)
    : runtime_(&runtime),
      settings_(std::move(settings)),
      socket_path_(std::move(socket_path)),
      mcp_socket_path_(std::move(mcp_socket_path)),
      receipts_(std::move(receipts)),
      shutdown_(std::move(shutdown)),
      owner_(std::move(owner)),
      connections_held_(std::move(connections_held)) {}

SqlServiceHandle::~SqlServiceHandle() {
    // A moved-from handle has a null `shutdown_`, so moving the handle out of start does not stop
    // the service.
    if (shutdown_) shutdown_->send(true);
}

Awaitable<base::Result<void>> run_sql_owner(std::vector<BoundSqlListener> listeners, SqlConnectionSettings connection,
                                            SharedShutdown shutdown, std::shared_ptr<RetainedReceipts> receipts,
                                            SharedEnvironment environment) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<base::async::JoinHandle<base::Result<void>>> tasks;
    for (auto& bound : listeners)
        tasks.push_back(base::async::spawn(
            ex, listener::run_sql_listener(std::move(bound), connection, shutdown, receipts, environment)));
    // A listener ends by itself only when it failed; its end then stops the
    // others, which each end after the shutdown signal.
    // Each listener's end: none when it ended cleanly, else its failure.
    auto [done_sender, done_receiver] = base::async::channel<std::optional<std::string>>(tasks.size());
    std::vector<base::async::JoinHandle<void>> watchers;
    for (auto& task : tasks) {
        // The lambda captures nothing and takes its state as parameters, which are kept in the
        // coroutine frame. Captures would live in the lambda object, which is gone after this loop
        // pass while the coroutine may still be running.
        auto watch = [](base::async::JoinHandle<base::Result<void>> t, base::async::Sender<std::optional<std::string>> done,
                        SharedShutdown stop) -> Awaitable<void> {
            auto result = co_await t.join();
            std::optional<std::string> failure;
            // Two layers can fail: the join itself, when the task gave no result, and the result
            // the listener returned. Only the second has an error text of its own to pass on.
            if (!result) failure = std::string(kCleanupFailed);
            else if (!*result) failure = result->error()->display();
            // The signal goes out before the report, so the other listeners begin to end while the
            // owner is still collecting. Each watcher reports once and the channel has one slot
            // per listener, so try_send is not short of room.
            if (failure) stop->send(true);
            (void)done.try_send(std::move(failure));
        };
        watchers.push_back(base::async::spawn(ex, watch(std::move(task), done_sender, shutdown)));
    }
    // Gives up the owner's own sender, leaving the copies held by the watchers. A receive that
    // yields nothing is counted as a failure below.
    done_sender = base::async::Sender<std::optional<std::string>>();
    bool failed = false;
    bool host_lost = false;
    // Reports arrive in the order the listeners end, not the order they were bound. With two
    // listeners, one ending on a lost host and one cleanly, both flags are set and the owner
    // returns the host-lost error.
    for (std::size_t i = 0; i < watchers.size(); ++i) {
        auto one = co_await done_receiver.recv();
        if (!one || *one) failed = true;
        // A lost host is recognised by its exact text, so the listener's error must display as
        // kHostLost with nothing added.
        if (one && *one && **one == kHostLost) host_lost = true;
    }
    for (auto& w : watchers) (void)co_await w.join();
    // A lost host says so: the sessions ended with it, not by a fault here.
    if (failed)
        co_return std::unexpected(
            base::io_error(base::IoErrorKind::Other, std::string(host_lost ? kHostLost : kCleanupFailed)));
    co_return base::Result<void>();
}

base::Result<std::vector<BoundSqlListener>> bind_sql_listeners(const SqlPipeSettings& settings,
                                                               const SqlServiceEnvironment& environment) {
    std::vector<BoundSqlListener> listeners;
    auto sql = listener::bind_sql_listener(settings, environment);
    if (!sql) return std::unexpected(sql.error());
    listeners.push_back(std::move(*sql));
    if (settings.mcp.pipe) {
        // The second listener works on a copy in which only the pipe name and access differ, so
        // both pipes announce the same instance id.
        SqlPipeSettings mcp = settings;
        mcp.pipe = *settings.mcp.pipe;
        mcp.access = "mcp";
        auto bound = listener::bind_sql_listener(mcp, environment);
        if (!bound) return std::unexpected(bound.error());  // the SQL pipe closes with `listeners`
        listeners.push_back(std::move(*bound));
    }
    return listeners;
}

base::Result<void> join_sql_owner(base::async::Runtime& runtime, base::async::JoinHandle<base::Result<void>> owner) {
    auto joined = runtime.block_on(owner.join());
    // A failed join means the owner left no result, so the state of the cleanup is unknown.
    // Otherwise the owner's own success or error is passed on unchanged.
    if (!joined) return std::unexpected(base::text_error(std::string(kOwnerStopped)));
    return std::move(*joined);
}

base::Result<SqlServiceHandle> start_sql_service(base::async::Runtime& runtime, SqlServiceStart start) {
    auto instance_id = platform::local_pipe::random_id();
    if (!instance_id) return std::unexpected(instance_id.error());
    const std::string zizir_ur = hex8(start.mount_id);
    SqlPipeSettings settings;
    settings.zizir_ur = zizir_ur;
    settings.instance_id = *instance_id;
    settings.pipe = sql_pipe_name(zizir_ur, *instance_id);
    settings.mcp.allowed = start.allow_mcp_sql;
    if (start.allow_mcp_sql) settings.mcp.pipe = sql_mcp_pipe_name(zizir_ur, *instance_id);
    settings.lsp = std::move(start.lsp);
    settings.access = "editor";
    settings.process_id = static_cast<std::uint32_t>(::getpid());
    // An explicit port 0 ends the start here, before any socket is bound.
    auto connection = database_port(start.connection, start.sql_port);
    if (!connection) return std::unexpected(connection.error());

    auto environment = std::make_shared<SqlServiceEnvironment>();
    environment->executor = runtime.executor();
    environment->clock = start.clock;
    environment->editors = std::move(start.editors);
    environment->language_server = std::move(start.language_server);
    environment->peer_check = start.peer_check ? std::move(start.peer_check) : platform::local_pipe::same_user_only();
    if (start.pipe_directory) {
        environment->pipe_directory = *start.pipe_directory;
    } else {
        auto dir = platform::local_pipe::runtime_directory();
        if (!dir) return std::unexpected(dir.error());
        environment->pipe_directory = *dir;
    }
    auto listeners = bind_sql_listeners(settings, *environment);
    if (!listeners) return std::unexpected(listeners.error());
    // The paths are read now because the listeners are moved into the owner task below. The SQL
    // pipe is bound first, so front is SQL and, when there are two, back is SQL-MCP.
    const std::string socket_path = listeners->front().pipe->socket_path();
    std::optional<std::string> mcp_socket_path;
    if (listeners->size() > 1) mcp_socket_path = listeners->back().pipe->socket_path();
    auto receipts = std::make_shared<RetainedReceipts>();
    auto [shutdown_sender, shutdown_receiver] = base::async::watch<bool>(false);
    (void)shutdown_receiver;
    auto shutdown = std::make_shared<base::async::WatchSender<bool>>(std::move(shutdown_sender));
    auto owner = runtime.spawn(run_sql_owner(std::move(*listeners), *connection, shutdown, receipts, environment));
    return SqlServiceHandle(runtime, std::move(settings), socket_path, std::move(mcp_socket_path), std::move(receipts),
                            std::move(shutdown), std::move(owner), environment->connections_held);
}

base::Result<void> stop_sql_service(SqlServiceHandle& handle, std::ostream& err, bool host_lost) {
    // The signal must come before the join: healthy listeners end only after it, and the owner
    // waits for them all.
    handle.shutdown_->send(true);
    base::Result<void> result;
    if (handle.owner_) {
        // Taking the owner out of the handle makes the join happen once. A second stop finds none,
        // waits for nothing and returns success.
        auto owner = std::move(*handle.owner_);
        handle.owner_.reset();
        result = join_sql_owner(*handle.runtime_, std::move(owner));
    }
    // Only an existing error is reworded; a clean stop stays a success even when the host was
    // lost.
    if (!result && host_lost)
        result = std::unexpected(base::io_error(base::IoErrorKind::ConnectionAborted, std::string(kHostLost)));
    if (!result) {
        for (const auto& receipt : handle.receipts_->snapshot()) {
            const auto* verified = receipt.is_object() ? receipt.get_object().if_contains("verified") : nullptr;
            // Only an explicit false is printed. A receipt with a missing or non-boolean
            // "verified" is stored among the unverified ones but skipped here.
            if (!verified || !verified->is_bool() || verified->get_bool()) continue;
            auto text = base::json::write(receipt, base::json::WriteOptions{.sort_keys = true,
                                                                            .invalid_utf8 = base::json::InvalidUtf8::Replace});
            err << "SQL cleanup receipt: " << (text ? *text : std::string("{}")) << std::endl;
        }
        // With 18 unverified receipts added, 16 are held and this line reports that 2 were
        // dropped.
        if (const auto dropped = handle.receipts_->dropped_unverified(); dropped > 0)
            err << "SQL cleanup receipts not kept: " << dropped << " older unverified receipt"
                << (dropped == 1 ? " was" : "s were") << " dropped" << std::endl;
    }
    return result;
}

base::Result<void> stop_pipe_services(OptionalServices services, std::ostream& err, bool host_lost,
                                      std::optional<std::string> lost_text) {
    if (services.command_pipe_stop) {
        auto stop = std::move(services.command_pipe_stop);
        stop(std::move(lost_text));
    }
    base::Result<void> result;
    if (services.sql) {
        result = stop_sql_service(*services.sql, err, host_lost);
        services.sql.reset();
    }
    if (services.debug_stop) {
        auto stop = std::move(services.debug_stop);
        auto debug = stop();
        // The debug stop runs even after an SQL failure, but its error is returned only if the SQL
        // stop succeeded.
        if (debug && result) result = std::unexpected(std::move(*debug));
    }
    return result;
}

}  // namespace voduzo::sql_service
