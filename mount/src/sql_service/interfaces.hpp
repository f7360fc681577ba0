#pragma once
// What the SQL service uses of its neighbours, as small interfaces: the SQL
// editor sessions that serve each connection, and the language server with its
// document owner table that serves each connection's language-server pipe.
// The mount gives the service one implementation of each; tests give their own.

#include "mount/src/sql_service/settings.hpp"

#include "base/async/core.hpp"
#include "base/error.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voduzo::sql_service {

// Why a session's connection went away; a session keeps the first one given.
enum class DisconnectReason { InputClosed, InputUnavailable, OutputUnavailable, ProtocolRejected, MountStopping };
std::string_view to_string(DisconnectReason reason);

// The SQL owner's ticket: who answers for a document and in which context.
struct OwnerTicket {
    std::string owner_id;
    std::string context_id;
    std::string context_revision;
    std::string owner_label;
    std::uint8_t owner_kind = 0;
};
// A ticket or an owner refusal code (1 busy, 2 rollback needed, 3 context
// changed, 4 closing or gone, 5 unavailable, 6 limit, ...).
using OwnerAdmission = std::expected<OwnerTicket, std::uint8_t>;
inline constexpr std::uint8_t kOwnerGone = 4;

// How a session ended: its cleanup report, or the failure of its owner (it
// ended without a report).
using SessionEnd = std::expected<boost::json::value, base::BoxedError>;

// One SQL editor session, as one connection uses it. Thread-safe.
class EditorSession {
public:
    virtual ~EditorSession() = default;
    // Hands one client frame to the session; false when it did not take it
    // (the session is closing, or refused the frame).
    virtual bool accept_frame(std::string frame) = 0;
    // Marks the session closing with a reason (the first one given wins).
    virtual void take_for_shutdown(DisconnectReason reason) = 0;
    // The owner's ticket for language-server work, or a refusal code.
    virtual OwnerAdmission admit_owner_request() = 0;
    // The next value the session sends to the client; nullopt once the stream
    // has ended. Cancellable without losing a value.
    virtual base::async::Awaitable<std::optional<boost::json::value>> next_response() = 0;
    // The connection stops reading the response stream (records
    // outputUnavailable, first reason wins).
    virtual void release_responses() = 0;
    // Waits for the session's end.
    virtual base::async::Awaitable<SessionEnd> wait_end() = 0;
    // The cleanup report the session has published, if any.
    virtual std::optional<boost::json::value> current_report() = 0;
};

// The route of a session: the texts a Hello and the greeting agreed on.
struct EditorRoute {
    std::string zizir_ur;
    std::string instance_id;
    std::string owner_id;
};

class EditorSessions {
public:
    virtual ~EditorSessions() = default;
    virtual base::Result<std::shared_ptr<EditorSession>> start(const SqlConnectionSettings& settings,
                                                               const EditorRoute& route,
                                                               std::uint32_t idle_timeout_minutes) = 0;
};

// The context a document was authorized in.
struct DocumentContext {
    std::string context_id;
    std::string context_revision;
};

// The documents one language-server pipe may serve and their SQL owner. One
// per language-server listener, shared with the language server on its pipe.
class DocumentOwnerTable {
public:
    virtual ~DocumentOwnerTable() = default;
    // Enters (or refreshes) a document under the session's current context:
    // that context, or an owner refusal code (6 when the table is full).
    virtual std::expected<DocumentContext, std::uint8_t> authorize_document(
        const std::string& uri, const std::shared_ptr<EditorSession>& session) = 0;
    virtual void release_document(const std::string& uri) = 0;
};

// The language server as the SQL service starts it.
class LanguageServer {
public:
    virtual ~LanguageServer() = default;
    virtual std::shared_ptr<DocumentOwnerTable> new_table() = 0;
    // Serves one connected client until its session ends (cancellable: a
    // cancelled session is dropped, which closes it). A message the client
    // has begun must be whole within the service's time limit on `clock`.
    virtual base::async::Awaitable<base::Result<void>> serve(boost::asio::local::stream_protocol::socket socket,
                                                             std::shared_ptr<DocumentOwnerTable> table,
                                                             base::async::Clock& clock) = 0;
};

}  // namespace voduzo::sql_service
