/*
 * Runs the one-client language-server pipe of an SQL connection as a task of its own. Starting
 * binds a pipe under a random name and spawns the task, which waits for a client, serves it and
 * stops early when the closing or session-ended signal comes. The task and the returned listener
 * share the authorization record and the owner table, so documents entered by the reader are
 * released by the task when it ends. Detaching sends the closing signal and then joins the task,
 * so the release is done once detach returns.
 */
#include "mount/src/sql_service/lsp_listener.hpp"

#include "mount/src/sql_service/race.hpp"

#include "base/log/log.hpp"

namespace voduzo::sql_service {

namespace {

using base::async::Awaitable;
namespace lp = platform::local_pipe;


// Waits for the one client, stops listening (the socket file goes, so nobody
// else can connect), then serves it.
Awaitable<base::Result<void>> serve_one_client(lp::PipeListener& pipe, std::shared_ptr<LanguageServer> server,
                                               std::shared_ptr<DocumentOwnerTable> table, base::async::Clock& clock) {
    auto client = co_await pipe.accept();
    // Closing comes before the result is looked at, so a failed accept ends the listening too.
    pipe.close();
    if (!client) co_return std::unexpected(client.error());
    if (!server) co_return base::Result<void>();
    co_return co_await server->serve(std::move(*client), std::move(table), clock);
}

// Folds two signals into one operation, because first_of races just two and the second place is
// taken by the client. The true it returns does not tell which signal came.
Awaitable<bool> either_signal(base::async::WatchReceiver<bool> closing, base::async::WatchReceiver<bool> ended) {
    auto race = first_of(signal_changed(closing), signal_changed(ended));
    (void)co_await std::move(race);
    co_return true;
}

}  // namespace

namespace lsp {
namespace {

Awaitable<void> run_lsp_listener(std::unique_ptr<lp::PipeListener> pipe, std::shared_ptr<LspAuthorization> authorization,
                                 std::shared_ptr<DocumentOwnerTable> table,
                                 base::async::WatchReceiver<bool> closing, base::async::WatchReceiver<bool> ended,
                                 std::shared_ptr<LanguageServer> server, base::async::Clock& clock) {
    // The race below waits for a change, so a signal that is already true has to be read here
    // first.
    if (!closing.borrow() && !ended.borrow()) {
        // Index 0 means a signal won and the accept or the running session was cancelled; index 1
        // means serving ended by itself, with a result worth logging if it failed.
        auto race = first_of(either_signal(closing, ended), serve_one_client(*pipe, server, table, clock));
        auto outcome = co_await std::move(race);
        if (outcome.index() == 1 && !std::get<1>(outcome))
            QV_DEBUG(kLogTarget, "language-server session ended with an error",
                     {"error", std::get<1>(outcome).error()->display()});
    }
    // Reached on both paths. The pipe is closed again after this because a signal may have won
    // before any client came, and then serve_one_client never got to its own close.
    close_lsp_authorization(*authorization, *table);
    pipe->close();
}

}  // namespace

base::Result<LspListener> start_lsp_listener(SqlConnectionContext& context,
                                             base::async::WatchReceiver<bool> session_ended) {
    auto token = lp::random_id();
    if (!token) return std::unexpected(token.error());
    if (!context.settings.owner_id) return std::unexpected(base::io_error(base::IoErrorKind::Other, "missing SQL owner"));
    const auto& env = *context.environment;
    const std::string name = lsp_pipe_name(context.settings.zizir_ur, context.settings.instance_id,
                                           *context.settings.owner_id, *token);
    auto pipe = lp::PipeListener::bind_in(env.executor, env.pipe_directory, name, env.peer_check);
    if (!pipe) return std::unexpected(pipe.error());
    (*pipe)->set_accept_pace({.clock = env.clock});
    // A missing server and a server that gives no table end in the same error, so the task is
    // spawned only with both present.
    auto table = env.language_server ? env.language_server->new_table() : nullptr;
    if (!table) return std::unexpected(base::io_error(base::IoErrorKind::Unsupported, "no language server"));
    auto authorization = std::make_shared<LspAuthorization>();
    auto [closing_sender, closing_receiver] = base::async::watch<bool>(false);
    auto task = base::async::spawn(env.executor, run_lsp_listener(std::move(*pipe), authorization, table,
                                                                  std::move(closing_receiver), std::move(session_ended),
                                                                  env.language_server, *env.clock));
    boost::json::object endpoint;
    endpoint["instanceId"] = context.settings.instance_id;
    endpoint["maxMessageBytes"] = 1048576;
    endpoint["zizirUr"] = context.settings.zizir_ur;
    endpoint["ownerId"] = *context.settings.owner_id;
    endpoint["pipe"] = name;
    endpoint["transport"] = "namedPipe";
    endpoint["version"] = 1;
    return LspListener{.endpoint = std::move(endpoint),
                       .table = std::move(table),
                       .authorization = std::move(authorization),
                       .closing = std::move(closing_sender),
                       .task = std::move(task)};
}

Awaitable<void> detach_lsp_listener(SqlConnectionContext& context) {
    if (!context.listener) co_return;
    // The listener leaves the context before the wait, so the context holds no half-stopped
    // listener meanwhile and a second detach returns at once.
    LspListener listener = std::move(*context.listener);
    context.listener.reset();
    listener.closing.send(true);
    (void)co_await listener.task.join();
}

bool listener_is_finished(const LspListener& listener) {
    {
        // The closed flag is set before the task's last steps, so a listener counts as finished
        // slightly before its task does.
        std::lock_guard lock(listener.authorization->mutex);
        if (listener.authorization->closed) return true;
    }
    return !listener.task.valid() || listener.task.is_finished();
}

void close_lsp_authorization(LspAuthorization& authorization, DocumentOwnerTable& table) {
    std::set<std::string> taken;
    {
        // Setting the flag and taking the set under one lock leaves no gap for a late insert,
        // since authorize checks the flag under the same lock. A second call finds an empty set
        // and releases nothing.
        std::lock_guard lock(authorization.mutex);
        authorization.closed = true;
        taken.swap(authorization.documents);
    }
    for (const auto& uri : taken) table.release_document(uri);
}

}  // namespace lsp

}  // namespace voduzo::sql_service
