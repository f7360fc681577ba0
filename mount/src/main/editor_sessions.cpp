/*
 * Adapts the editor and language-server libraries to the interfaces of the SQL service. Starting a
 * session wraps the library's handle in a link, which passes frames in, hands responses out and
 * reports the end. The same link carries the owner under which documents are authorized, so a
 * language-server connection and an editor session meet in the owner table. Both directions rely
 * on casts back to the classes defined here, so sessions and tables of another implementation are
 * refused.
 */
#include "mount/src/main/editor_sessions.hpp"

#include "DEVORO/editor/src/editor/completion_bridge/bridge.hpp"
#include "DEVORO/editor/src/editor/editor_session.hpp"
#include "DEVORO/src/lsp/io/transport.hpp"
#include "DEVORO/src/lsp/owner/owner.hpp"


namespace voduzo::main {

namespace {

namespace editor = devoro::editor;
namespace ss = sql_service;
namespace json = boost::json;

// Copies the error into shared ownership, so the boxed form outlives the result it came from.
base::BoxedError boxed(const zezuz::ZezuzError& error) { return std::make_shared<const zezuz::ZezuzError>(error); }

// One editor session as an SQL connection uses it.
class EditorSessionLink final : public ss::EditorSession {
public:
    // The owner is built from handle_, not from the moved-from parameter. This relies on handle_
    // being declared before owner_, because members are initialized in the order of declaration.
    EditorSessionLink(editor::SqlEditorHandle handle, base::async::Executor executor)
        : handle_(std::move(handle)), owner_(editor::completion_bridge::make_lsp_owner(handle_.shared, std::move(executor))) {}

    // The session as the SQL owner of the documents authorized against it;
    // kept for the session link's life (owner tables refer to it weakly).
    const std::shared_ptr<devoro::lsp::LspOwner>& owner() const { return owner_; }

    // Every result other than Accepted becomes false, so the caller learns that the frame was not
    // taken but not why.
    bool accept_frame(std::string frame) override {
        return editor::submit_request(*handle_.shared, frame) == editor::SubmitResult::Accepted;
    }
    void take_for_shutdown(ss::DisconnectReason reason) override {
        editor::session::take_for_shutdown(*handle_.shared, static_cast<std::uint8_t>(reason));
    }
    // A refusal crosses the interface as the numeric value of the library's error, and a ticket is
    // copied field by field, so neither side needs the other's types.
    ss::OwnerAdmission admit_owner_request() override {
        auto ticket = owner_->admit_owner_request();
        if (!ticket) return std::unexpected(static_cast<std::uint8_t>(ticket.error()));
        return ss::OwnerTicket{.owner_id = ticket->ownerId,
                               .context_id = ticket->contextId,
                               .context_revision = ticket->contextRevision,
                               .owner_label = ticket->label,
                               .owner_kind = ticket->kind};
    }
    base::async::Awaitable<std::optional<json::value>> next_response() override {
        return editor::next_output(handle_);
    }
    // Without a reader for the responses the session is shut down, with OutputUnavailable as the
    // reason, rather than left running.
    void release_responses() override { take_for_shutdown(ss::DisconnectReason::OutputUnavailable); }
    // Suspends until the final report is there; a failure to obtain it comes back as a boxed
    // error, not as a report.
    base::async::Awaitable<ss::SessionEnd> wait_end() override {
        auto report = co_await editor::wait_final_report(handle_.view);
        if (!report) co_return std::unexpected(boxed(report.error()));
        co_return json::value(report->report);
    }
    std::optional<json::value> current_report() override {
        auto report = editor::current_session(handle_);
        if (!report) return std::nullopt;
        return json::value(report->report);
    }

private:
    editor::SqlEditorHandle handle_;
    std::shared_ptr<devoro::lsp::LspOwner> owner_;
};

// One language-server listener's document owner table.
class OwnerTable final : public ss::DocumentOwnerTable {
public:
    std::expected<ss::DocumentContext, std::uint8_t> authorize_document(
        const std::string& uri, const std::shared_ptr<ss::EditorSession>& session) override {
        // The cast gives null for a null session as well as for one of another class; both are
        // answered as an owner that is gone.
        const auto* link = dynamic_cast<const EditorSessionLink*>(session.get());
        if (!link) return std::unexpected(ss::kOwnerGone);
        auto entered = devoro::lsp::owner::authorize_document(*table, uri, link->owner());
        if (!entered) return std::unexpected(static_cast<std::uint8_t>(entered.error()));
        return ss::DocumentContext{entered->context.contextId, entered->context.contextRevision};
    }
    void release_document(const std::string& uri) override { devoro::lsp::owner::release_document(*table, uri); }

    // Public because the language server hands this inner table on to the connection it serves.
    // The documents entered above are thus the ones that connection sees.
    std::shared_ptr<devoro::lsp::DocumentOwnerTable> table = std::make_shared<devoro::lsp::DocumentOwnerTable>();
};

// The SQL language server on a connected language-server pipe.
class MountLanguageServer final : public ss::LanguageServer {
public:
    std::shared_ptr<ss::DocumentOwnerTable> new_table() override { return std::make_shared<OwnerTable>(); }
    base::async::Awaitable<base::Result<void>> serve(boost::asio::local::stream_protocol::socket socket,
                                                     std::shared_ptr<ss::DocumentOwnerTable> table,
                                                     base::async::Clock& clock) override {
        // Checked before the descriptor is released, so on a refusal the socket object still owns
        // it and closes it. The plain pointer stays valid across the wait below, because the
        // coroutine holds the table parameter.
        auto* owners = dynamic_cast<OwnerTable*>(table.get());
        if (!owners) co_return std::unexpected(base::io_error(base::IoErrorKind::Other, "foreign owner table"));
        // From here the socket object no longer closes the descriptor. The one descriptor serves
        // as both input and output of the connection.
        const int fd = socket.release();
        co_return co_await devoro::lsp::io::serve_lsp_connection(fd, fd, owners->table, {.clock = &clock});
    }
};

// Holds what the sessions have in common, while the host, port, route and idle time come with each
// start.
class MountEditorSessions final : public ss::EditorSessions {
public:
    MountEditorSessions(base::async::Executor executor, zezuz::SignedOnContext signed_on,
                        zezuz::connection::TlsConfigPtr tls, base::async::Clock* clock)
        : executor_(std::move(executor)), signed_on_(std::move(signed_on)), tls_(std::move(tls)), clock_(clock) {}

    base::Result<std::shared_ptr<ss::EditorSession>> start(const ss::SqlConnectionSettings& settings,
                                                           const ss::EditorRoute& route,
                                                           std::uint32_t idle_minutes) override {
        // The host serves both as the address to connect to and as the server name for TLS. The
        // sign-on and TLS configuration are copied, not moved, because later starts need them
        // again.
        editor::SqlConnectionSettings connection{.host = settings.host,
                                                 .database_port = settings.port,
                                                 .target = {.server_name = settings.host, .tls = tls_},
                                                 .context = signed_on_,
                                                 .clock = clock_};
        auto started = editor::start_editor_session(
            executor_, std::move(connection),
            editor::SqlEditorRoute{route.zizir_ur, route.instance_id, route.owner_id}, idle_minutes);
        if (!started) return std::unexpected(boxed(started.error()));
        // The executor is copied for the same reason: the link's owner gets its own and the member
        // stays usable.
        return std::make_shared<EditorSessionLink>(std::move(*started), executor_);
    }

private:
    base::async::Executor executor_;
    zezuz::SignedOnContext signed_on_;
    zezuz::connection::TlsConfigPtr tls_;
    // Not owned: the clock must outlive this object and the sessions that were given the pointer.
    base::async::Clock* clock_;
};

}  // namespace

std::shared_ptr<ss::LanguageServer> language_server() { return std::make_shared<MountLanguageServer>(); }

std::shared_ptr<ss::EditorSessions> editor_sessions(base::async::Executor executor, zezuz::SignedOnContext signed_on,
                                                    zezuz::connection::TlsConfigPtr tls, base::async::Clock* clock) {
    return std::make_shared<MountEditorSessions>(std::move(executor), std::move(signed_on), std::move(tls), clock);
}

}  // namespace voduzo::main
