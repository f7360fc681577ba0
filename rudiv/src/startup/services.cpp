/*
 * Runs the command and file starts in parallel, waits for both, and returns either the complete
 * pair or one error. Each start turns its own timeout into an ordinary error result, so
 * start_services only has to compare two results. If just one session came up, it is closed under
 * the cleanup budget before the other start's error is returned.
 */
#include "rudiv/src/startup/services.hpp"

#include "rudiv/src/service/file_service.hpp"

#include "ZEZUZ/src/remote_command/channel.hpp"

#include "base/async/deadline.hpp"
#include "base/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>
#include <optional>

namespace rudiv::startup {

namespace asio = boost::asio;
using boost::asio::awaitable;

namespace {

zezuz::ZezuzError startup_timed_out(std::string_view service) {
    return zezuz::error::from_io_error(
        base::IoError(base::IoErrorKind::TimedOut, std::string(service) + " service startup timed out"));
}

// Each start's outcome travels through co_spawn inside an optional (its
// completion needs a default value).
awaitable<std::optional<zezuz::Result<qsys::CommandSession>>> start_command(const zezuz::SignedOnContext& context,
                                                                            std::uint16_t port,
                                                                            StartupBudgets budgets) {
    // Two layers come back: the outer one is empty when the budget ran out, the inner one is the
    // connect's own result. A connect error therefore passes through unchanged, and only an empty
    // outer layer becomes the timeout error.
    auto started = co_await base::async::timeout(budgets.clock, budgets.start,
                                                 qsys::session::connect_command_session(context, port));
    if (!started) co_return zezuz::Result<qsys::CommandSession>(std::unexpected(startup_timed_out("command")));
    co_return std::move(*started);
}

awaitable<std::optional<zezuz::Result<ifs::FileServiceSession>>> start_files(const zezuz::SignedOnContext& context,
                                                                             std::uint16_t port,
                                                                             StartupBudgets budgets) {
    // The budget goes into the call here instead of a timeout around it, but the answer has the
    // same two layers.
    auto started = co_await service::start_file_service(context, port, budgets.clock, budgets.start);
    if (!started) co_return zezuz::Result<ifs::FileServiceSession>(std::unexpected(startup_timed_out("file")));
    co_return std::move(*started);
}

awaitable<void> end_command_session(qsys::CommandSession session, StartupBudgets budgets) {
    auto ended = co_await base::async::timeout(budgets.clock, budgets.cleanup,
                                               zezuz::remote_command::channel::end_job(std::move(session.channel)));
    // The outer layer is tested first, because there is no inner error to read after a timeout.
    if (!ended || !*ended)
        QV_WARN(kLogTarget, "command startup cleanup failed; dropping the transport",
                {"error", ended ? ended->error().display() : std::string("timed out")});
}

awaitable<void> close_file_session(ifs::FileServiceSession session, StartupBudgets budgets) {
    // The session is a by-value parameter, so this coroutine's frame keeps it alive while the
    // close works on it.
    auto closed = co_await base::async::timeout(budgets.clock, budgets.cleanup, ifs::close_connection(session));
    if (!closed || !*closed)
        QV_WARN(kLogTarget, "file startup cleanup failed; dropping the transport",
                {"error", closed ? closed->error().display() : std::string("timed out")});
}

}  // namespace

awaitable<zezuz::Result<ServiceSessions>> start_services(const zezuz::SignedOnContext& context,
                                                         std::uint16_t command_port, std::uint16_t file_port,
                                                         StartupBudgets budgets) {
    auto ex = co_await asio::this_coro::executor;
    // Deferred spawns begin only when the group is awaited. Both hold a reference to context,
    // which must stay valid until this coroutine ends.
    auto both = asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, start_command(context, command_port, budgets), asio::deferred),
                    asio::co_spawn(ex, start_files(context, file_port, budgets), asio::deferred))
                    .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, command_failure, command, files_failure, files] = co_await std::move(both);
    (void)order;
    // Exceptions are rethrown before the optionals are read, since a start that threw leaves its
    // optional empty.
    if (command_failure) std::rethrow_exception(command_failure);
    if (files_failure) std::rethrow_exception(files_failure);

    // The first star opens the optional, the second the result inside it.
    if (*command && *files) co_return ServiceSessions{std::move(**command), std::move(**files)};
    if (!*command) {
        if (*files) co_await close_file_session(std::move(**files), budgets);
        co_return std::unexpected(std::move(command->error()));
    }
    // Only the file start failed here. With the default budgets the caller may wait about 35
    // seconds: 30 for the parallel starts, then 5 for this cleanup.
    co_await end_command_session(std::move(**command), budgets);
    co_return std::unexpected(std::move(files->error()));
}

}  // namespace rudiv::startup
