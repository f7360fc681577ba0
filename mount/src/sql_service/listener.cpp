#include "mount/src/sql_service/listener.hpp"

#include "mount/src/sql_service/race.hpp"

#include "base/async/notify.hpp"
#include "base/async/task.hpp"
#include "base/free_memory.hpp"
#include "base/log/log.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <exception>
#include <mutex>

namespace voduzo::sql_service {

namespace {

using base::async::Awaitable;

// A burst of this many connections or more, once its last one has ended,
// gives the memory it freed back to the system.
constexpr std::size_t kBurstForGiveBack = 32;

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

// The connections of one listener: how many still run and what the ended
// ones said. A connection records its own end here, so the listener keeps
// nothing of a connection that has ended (its frames and result are freed at
// once, not when the next client comes), and waits for the count to reach
// zero at shutdown.
struct ListenerConnections {
    explicit ListenerConnections(std::shared_ptr<std::atomic<std::size_t>> held_total)
        : held(std::move(held_total)) {}

    std::mutex mutex;
    std::size_t running = 0;
    bool failed = false;
    bool host_lost = false;
    base::async::Notify all_ended;
    // The service's count of connections its listeners hold.
    std::shared_ptr<std::atomic<std::size_t>> held;

    void started() {
        std::lock_guard lock(mutex);
        ++running;
        held->fetch_add(1);
    }
    void note(Ended end) {
        std::lock_guard lock(mutex);
        record(end);
    }
    // A connection's end: its verdict, and the wake-up of a waiting
    // shutdown when it was the last.
    void ended(Ended end) {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            record(end);
            last = --running == 0;
            held->fetch_sub(1);
        }
        if (last) all_ended.notify_all();
    }
    Awaitable<void> wait_all_ended() {
        for (;;) {
            auto waiter = all_ended.register_waiter();
            {
                std::lock_guard lock(mutex);
                if (running == 0) co_return;
            }
            co_await waiter.wait();
        }
    }

private:
    void record(Ended end) {
        failed = failed || end != Ended::Cleanly;
        host_lost = host_lost || end == Ended::HostLost;
    }
};

// One connection, counted into the listener's connections and its burst.
// Its end records its verdict; the end of the last one of a burst then gives
// back what the burst's connections freed (the C library would keep it
// resident in the arenas of the threads that served them), in a later step,
// once this task's own frame and state are gone.
Awaitable<void> counted_connection(std::shared_ptr<ListenerConnections> connections,
                                   std::shared_ptr<base::BurstEnd> burst, ConnectionInput input) {
    Ended end = Ended::Cleanly;
    {
        base::async::JoinResult<base::Result<void>> served{std::in_place};
        try {
            served = co_await transport::serve_sql_connection(std::move(input));
        } catch (...) {
            served = std::unexpected(base::async::JoinError::failed(
                base::async::detail::describe_exception(std::current_exception())));
        }
        end = connection_end(served);
    }
    connections->ended(end);
    if (burst->ended())
        boost::asio::post(co_await boost::asio::this_coro::executor, [] {
            (void)base::give_back_free_memory();
            QV_DEBUG(kLogTarget, "SQL connections ended; freed memory given back");
        });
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
    auto connections = std::make_shared<ListenerConnections>(environment->connections_held);
    auto ex = co_await boost::asio::this_coro::executor;
    auto burst = std::make_shared<base::BurstEnd>(kBurstForGiveBack);
    for (;;) {
        if (watching.borrow()) break;
        auto race = first_of(signal_changed(watching), bound.pipe->accept());
        auto next = co_await std::move(race);
        if (next.index() == 0) break;
        auto accepted = std::get<1>(std::move(next));
        if (!accepted) {
            // The listening socket itself failed (a burst of clients only
            // pauses the accept loop).
            QV_WARN(kLogTarget, "SQL pipe stopped accepting", {"pipe", bound.settings.pipe},
                    {"error", accepted.error()->display()});
            connections->note(Ended::Failed);
            break;
        }
        ConnectionInput input{.socket = std::move(*accepted),
                              .settings = bound.settings,
                              .connection = connection,
                              .shutdown = shutdown->subscribe(),
                              .receipts = receipts,
                              .environment = environment};
        connections->started();
        burst->started();
        // The connection records its own end; its handle is not kept.
        (void)base::async::spawn(ex, counted_connection(connections, burst, std::move(input)));
    }
    bound.pipe->close();
    shutdown->send(true);
    co_await connections->wait_all_ended();
    bool failed = false;
    bool host_lost = false;
    {
        std::lock_guard lock(connections->mutex);
        failed = connections->failed;
        host_lost = connections->host_lost;
    }
    if (failed)
        co_return std::unexpected(
            base::io_error(base::IoErrorKind::Other, std::string(host_lost ? kHostLost : kCleanupFailed)));
    co_return base::Result<void>();
}

}  // namespace voduzo::sql_service
