#include "mount/src/filesystem/health.hpp"

#include "mount/src/filesystem/main_pair.hpp"

#include "rudiv/src/qsys/storage/storage.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include "base/async/deadline.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"

#include <chrono>

namespace voduzo::filesystem {

namespace {

std::string seconds_text(base::async::Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

zezuz::ZezuzError health_timeout_error(base::async::Duration timeout) {
    return zezuz::error::with_category(
        zezuz::ErrorCategory::Connection,
        base::IoError(base::IoErrorKind::TimedOut,
                      "ZID i connection health check timed out after " + seconds_text(timeout)));
}

}  // namespace

base::async::Awaitable<void> session_health_loop(base::async::Duration interval,
                                                 std::shared_ptr<content_session::ContentSession> session) {
    auto& clock = session->clock();
    for (;;) {
        co_await clock.sleep_for(interval);
        auto probe = content_session::check_health(session);
        if (!co_await std::move(probe)) co_return;
    }
}

base::async::Awaitable<void> health_check(MountFileSystem& context, base::async::Duration interval,
                                          base::async::Duration timeout) {
    auto& clock = context.clock();
    const auto stuck_after = context.configuration().main_pair_bound + timeout;
    for (;;) {
        co_await clock.sleep_for(interval);
        auto hold = try_hold_main_pair(context);
        if (!hold) {
            // Busy: skipped, unless its holder stopped making progress.
            auto since = context.main_pair_held_since();
            if (!since || clock.now() - *since < stuck_after) continue;
            QV_WARN(kLogTarget, "ZID i connection health check timed out", {"timeout", seconds_text(stuck_after)},
                    {"reason", "main connections held without progress"});
            if (context.loss_report().report(health_timeout_error(stuck_after), false)) co_return;
            continue;
        }
        auto query = rudiv::qsys::storage::retrieve_system_storage(hold->pair().command.channel);
        auto answered = co_await base::async::timeout(clock, timeout, std::move(query));
        if (answered && *answered) continue;  // healthy; the hold ends here
        if (!answered) {
            QV_WARN(kLogTarget, "ZID i connection health check timed out", {"timeout", seconds_text(timeout)});
            if (context.loss_report().report(health_timeout_error(timeout), false)) co_return;
            continue;
        }
        const auto report = zezuz::error::describe_error(answered->error());
        QV_WARN(kLogTarget, "ZID i connection health check failed", {"category", report.code},
                {"details", report.detail});
        if (report.category != zezuz::ErrorCategory::Connection) continue;
        if (context.loss_report().report(answered->error(), false)) co_return;
    }
}

void spawn_health_checks(MountFileSystem& context, base::async::Duration interval, base::async::Duration timeout) {
    for (const auto& session : context.directory_sessions()) context.spawn_task(session_health_loop(interval, session));
    if (context.content_session()) context.spawn_task(session_health_loop(interval, context.content_session()));
    if (context.source_session()) context.spawn_task(session_health_loop(interval, context.source_session()));
    for (const auto& session : context.qsys_workers()) context.spawn_task(session_health_loop(interval, session));
    if (context.control_sender()) context.spawn_task(health_check(context, interval, timeout));
}

}  // namespace voduzo::filesystem
