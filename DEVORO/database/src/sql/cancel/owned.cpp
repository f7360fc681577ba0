/*
 * Gets a session ready for cancellable operations and puts it back together afterwards.
 * enable_cancellation opens a second session and parks it in the first as its control connection;
 * prepare_owned_start moves it into a fresh shared state, where a cancel attempt can take it;
 * restore_session moves it back if it is still there. The control connection thus has one owner at
 * a time, and a start is refused while the session lacks it.
 */
#include "DEVORO/database/src/sql/cancel/owned.hpp"

#include "DEVORO/database/src/sql/query/identity.hpp"
#include "DEVORO/database/src/sql/receipt/receipt.hpp"
#include "DEVORO/database/src/sql/wire/startup.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace devoro::sql {
namespace {

namespace asio = boost::asio;

// Folds only ASCII letters, independent of locale: "testuser" equals "TESTUSER", while a name
// padded with blanks differs by length.
bool same_profile(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

}  // namespace

namespace cancel {

SqlMainOutcome classify_error(const ZezuzError& error) {
    return is_interrupted(error) ? SqlMainOutcome::interrupted : SqlMainOutcome::failed;
}

// Takes the session by value so that the coroutine frame owns it until the close has ended.
asio::awaitable<void> close_in_background(SqlSession session) { (void)co_await close_session(std::move(session)); }

// The executor is type-erased, and target() gives null unless the wrapped type matches exactly. An
// executor of a kind not listed here therefore counts as foreign, and prepare_owned_start refuses
// it. For the strands, the caller must be running inside that strand, not merely on a thread of
// its context.
bool runs_on_this_thread(const base::async::Executor& executor) {
    using ContextExecutor = asio::io_context::executor_type;
    if (const auto* e = executor.target<ContextExecutor>()) return e->running_in_this_thread();
    if (const auto* e = executor.target<asio::strand<ContextExecutor>>()) return e->running_in_this_thread();
    if (const auto* e = executor.target<asio::thread_pool::executor_type>()) return e->running_in_this_thread();
    if (const auto* e = executor.target<asio::strand<base::async::Executor>>()) return e->running_in_this_thread();
    return false;
}

void restore_session(SqlSession& session, SqlOperationState& state, const SqlCancelReport& report) {
    if (report.retired) retire_session(session);
    {
        std::lock_guard lock(state.mutex);
        // Empty when a cancel attempt used the connection. The session then has none, and the next
        // owned start is refused until cancellation is enabled again.
        if (state.control_connection) session.control_connection = std::move(state.control_connection);
    }
    // Drops only the session's reference; the operation's handle or a waiting cancel caller may
    // still hold the state.
    session.operation.reset();
}

Result<std::shared_ptr<SqlOperationState>> prepare_owned_start(SqlSession& session,
                                                               const base::async::Executor& executor,
                                                               std::optional<TimePoint> fixed_deadline) {
    if (session.retired)
        return std::unexpected(new_zezuz_error(ErrorCategory::Connection, std::string(kRetiredSession)));
    if (!runs_on_this_thread(executor))
        return std::unexpected(new_zezuz_error(ErrorCategory::InvalidInput,
                                               "owned SQL operations require an active asynchronous runtime"));
    // An unfinished exchange is refused with the same message as a missing control connection.
    if (!session.control_connection || session.incomplete_exchange())
        return std::unexpected(
            new_zezuz_error(ErrorCategory::Conflict, "enable cancellation before starting an owned SQL operation"));
    auto identity = query::next_sql_identity(session, query::kOperationKind);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto state = std::make_shared<SqlOperationState>();
    state->executor = executor;
    state->operation_identity = std::move(*identity);
    state->cancellation_target = session.attributes.job_identifier;
    state->deadline = fixed_deadline.value_or(session.operation_deadline());
    state->ccsid = session.attributes.ccsid;
    state->clock = session.clock;
    // The control connection leaves the session only after the last step that can fail, so a
    // refused start hands the session back with it still in place.
    state->control_connection = std::move(session.control_connection);
    session.operation = state;
    return state;
}

}  // namespace cancel

// The session is held by reference across the connect, so the caller must keep it alive and in
// place until this coroutine ends.
asio::awaitable<Result<void>> enable_cancellation(SqlSession& session, zezuz::SignedOnContext context) {
    if (session.retired)
        co_return std::unexpected(new_zezuz_error(ErrorCategory::Connection, std::string(kRetiredSession)));
    // A link-local address names its interface only on this machine; a
    // second connection to it could reach another server.
    if (session.peer.ipv6 && session.peer.scope_id != 0)
        co_return std::unexpected(new_zezuz_error(ErrorCategory::Unsupported, std::string(kScopedCancelEndpoint)));
    // Servers below functional level 5 cannot be trusted to cancel only the
    // request the cancel names.
    if (auto level = server_functional_level(session.attributes.server_release); !level || *level < 5)
        co_return std::unexpected(new_zezuz_error(ErrorCategory::Unsupported, std::string(kCancelLevelUnsupported)));
    // Checked before the context is moved into the request below. Case is ignored, so a context
    // for "testuser" fits a session of "TESTUSER".
    if (!context.signon || !same_profile(context.signon->user_profile, session.user_profile))
        co_return std::unexpected(new_zezuz_error(ErrorCategory::Authentication, std::string(kCancelProfileChanged)));
    // Refusing a session that already has a control connection also keeps a second call from
    // replacing a live one.
    if (session.control_connection || !aligned_and_idle(session))
        co_return std::unexpected(new_zezuz_error(ErrorCategory::Conflict, std::string(kCancelSessionBusy)));
    // Connects to the address and port recorded for the session's peer rather than resolving a
    // host name again, which could lead to another machine.
    SqlConnectRequest request{.host = session.peer.address,
                              .port = session.peer.port,
                              .timeout = session.timeout,
                              .target = session.control_target,
                              .context = std::move(context),
                              .commitment = 0,
                              .naming = 0,
                              .clock = session.clock};
    auto control = co_await connect_session(std::move(request));
    // A failed connect leaves the session without a control connection, as it was before, so the
    // call can be repeated.
    if (!control) co_return std::unexpected(std::move(control.error()));
    session.control_connection = std::make_unique<SqlSession>(std::move(*control));
    co_return Result<void>{};
}

}  // namespace devoro::sql
