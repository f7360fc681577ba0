#pragma once
// The language-server pipe of one SQL connection: created by the first
// accepted `authorize`, it takes exactly one client in its life (its socket
// file is removed after the first accept, so a second connect fails), runs the
// language server for it, and withdraws every document authorization when it
// ends.
//
// Locks: the LspAuthorization lock and the document owner table's lock are
// never held together; the table is called only after the authorization lock
// is released.

#include "mount/src/sql_service/environment.hpp"
#include "mount/src/sql_service/settings.hpp"

#include "base/async/task.hpp"
#include "base/async/watch.hpp"

#include <boost/json/object.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace voduzo::sql_service {

inline constexpr std::size_t kAuthorizedDocuments = 16;

// The documents authorized through one listener.
struct LspAuthorization {
    std::mutex mutex;
    std::set<std::string> documents;
    bool closed = false;
};

// One language-server pipe of a connection, as the connection keeps it.
// Destroying it sets its closing signal; its task then ends on its own.
struct LspListener {
    boost::json::object endpoint;
    std::shared_ptr<DocumentOwnerTable> table;
    std::shared_ptr<LspAuthorization> authorization;
    base::async::WatchSender<bool> closing;
    base::async::JoinHandle<void> task;
};

// The reader task's own record of its connection (touched by it alone).
struct SqlConnectionContext {
    SqlPipeSettings settings;
    std::deque<std::string> recent_request_ids;
    std::optional<LspListener> listener;
    std::weak_ptr<EditorSession> session;
    base::async::WatchReceiver<bool> session_ended;
    SharedEnvironment environment;
};

namespace lsp {

// Creates the pipe (a new token in its name) and starts its task.
base::Result<LspListener> start_lsp_listener(SqlConnectionContext& context,
                                             base::async::WatchReceiver<bool> session_ended);
// Takes the connection's listener out, stops it and waits for its task.
base::async::Awaitable<void> detach_lsp_listener(SqlConnectionContext& context);
bool listener_is_finished(const LspListener& listener);
// Withdraws every authorization of a listener (its end).
void close_lsp_authorization(LspAuthorization& authorization, DocumentOwnerTable& table);

}  // namespace lsp

}  // namespace voduzo::sql_service
