#include "mount/src/sql_service/listener.hpp"

#include "mount/src/sql_service/race.hpp"

#include "base/async/task.hpp"
#include "base/log/log.hpp"

#include <vector>

namespace voduzo::sql_service {

namespace {

using base::async::Awaitable;

bool connection_failed(const base::async::JoinResult<base::Result<void>>& result) {
    if (!result) {
        QV_WARN(kLogTarget, "SQL connection task ended abnormally", {"error", result.error().display()});
        return true;
    }
    if (!*result) {
        QV_WARN(kLogTarget, "SQL connection failed", {"error", result->error()->display()});
        return true;
    }
    return false;
}

}  // namespace

base::Result<BoundSqlListener> listener::bind_sql_listener(const SqlPipeSettings& settings,
                                                           const SqlServiceEnvironment& environment) {
    auto pipe = platform::local_pipe::PipeListener::bind_in(environment.executor, environment.pipe_directory,
                                                            settings.pipe, environment.peer_check);
    if (!pipe) return std::unexpected(pipe.error());
    // Out of descriptors under a burst: the accept loop pauses on the
    // service's clock and tries again.
    (*pipe)->set_accept_pace({.clock = environment.clock});
    return BoundSqlListener{.pipe = std::move(*pipe), .settings = settings};
}

Awaitable<base::Result<void>> listener::run_sql_listener(BoundSqlListener bound, SqlConnectionSettings connection,
                                                         SharedShutdown shutdown,
                                                         std::shared_ptr<RetainedReceipts> receipts,
                                                         SharedEnvironment environment) {
    auto watching = shutdown->subscribe();
    std::vector<base::async::JoinHandle<base::Result<void>>> tasks;
    bool failed = false;
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        if (watching.borrow()) break;
        // Connections that have ended leave the set with their verdict.
        for (auto it = tasks.begin(); it != tasks.end();) {
            if (!it->is_finished()) {
                ++it;
                continue;
            }
            failed = connection_failed(co_await it->join()) || failed;
            it = tasks.erase(it);
        }
        auto race = first_of(signal_changed(watching), bound.pipe->accept());
        auto next = co_await std::move(race);
        if (next.index() == 0) break;
        auto accepted = std::get<1>(std::move(next));
        if (!accepted) {
            // The listening socket itself failed (a burst of clients only
            // pauses the accept loop).
            QV_WARN(kLogTarget, "SQL pipe stopped accepting", {"pipe", bound.settings.pipe},
                    {"error", accepted.error()->display()});
            failed = true;
            break;
        }
        ConnectionInput input{.socket = std::move(*accepted),
                              .settings = bound.settings,
                              .connection = connection,
                              .shutdown = shutdown->subscribe(),
                              .receipts = receipts,
                              .environment = environment};
        tasks.push_back(base::async::spawn(ex, transport::serve_sql_connection(std::move(input))));
    }
    bound.pipe->close();
    shutdown->send(true);
    for (auto& task : tasks) failed = connection_failed(co_await task.join()) || failed;
    if (failed) co_return std::unexpected(base::io_error(base::IoErrorKind::Other, std::string(kCleanupFailed)));
    co_return base::Result<void>();
}

}  // namespace voduzo::sql_service
