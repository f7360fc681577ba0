#include "mount/src/sql_service/listener.hpp"

#include "mount/src/sql_service/race.hpp"

#include "base/async/task.hpp"
#include "base/free_memory.hpp"
#include "base/log/log.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <vector>

namespace voduzo::sql_service {

namespace {

using base::async::Awaitable;

// A burst of this many connections or more, once its last one has ended,
// gives the memory it freed back to the system.
constexpr std::size_t kBurstForGiveBack = 32;

// One connection, counted into the listener's burst: the end of the last
// one of a burst gives back what the burst's connections freed (the C
// library would keep it resident in the arenas of the threads that served
// them).
Awaitable<base::Result<void>> counted_connection(std::shared_ptr<base::BurstEnd> burst, ConnectionInput input) {
    auto served = co_await transport::serve_sql_connection(std::move(input));
    if (burst->ended()) {
        (void)base::give_back_free_memory();
        QV_DEBUG(kLogTarget, "SQL connections ended; freed memory given back");
    }
    co_return served;
}

// What a connection's end says: nothing, a failure, or the host lost.
enum class Ended { Cleanly, Failed, HostLost };

Ended connection_end(const base::async::JoinResult<base::Result<void>>& result) {
    if (!result) {
        QV_WARN(kLogTarget, "SQL connection task ended abnormally", {"error", result.error().display()});
        return Ended::Failed;
    }
    if (!*result) {
        QV_WARN(kLogTarget, "SQL connection failed", {"error", result->error()->display()});
        // The session's own error is the source of the connection's.
        for (const base::Error* e = result->error().get(); e != nullptr; e = e->source())
            if (zezuz::error::category_of(*e) == zezuz::ErrorCategory::Connection) return Ended::HostLost;
        return Ended::Failed;
    }
    return Ended::Cleanly;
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
    bool host_lost = false;
    const auto note = [&](Ended end) {
        failed = failed || end != Ended::Cleanly;
        host_lost = host_lost || end == Ended::HostLost;
    };
    auto ex = co_await boost::asio::this_coro::executor;
    auto burst = std::make_shared<base::BurstEnd>(kBurstForGiveBack);
    for (;;) {
        if (watching.borrow()) break;
        // Connections that have ended leave the set with their verdict.
        for (auto it = tasks.begin(); it != tasks.end();) {
            if (!it->is_finished()) {
                ++it;
                continue;
            }
            auto joined = co_await it->join();
            note(connection_end(joined));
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
        burst->started();
        tasks.push_back(base::async::spawn(ex, counted_connection(burst, std::move(input))));
    }
    bound.pipe->close();
    shutdown->send(true);
    for (auto& task : tasks) {
        auto joined = co_await task.join();
        note(connection_end(joined));
    }
    if (failed)
        co_return std::unexpected(
            base::io_error(base::IoErrorKind::Other, std::string(host_lost ? kHostLost : kCleanupFailed)));
    co_return base::Result<void>();
}

}  // namespace voduzo::sql_service
