#pragma once
// One language-server session: its state behind one short lock (lifecycle,
// open documents, in-flight requests, the session counter and what the client
// declared at initialize), the JSON-RPC message loop that answers or admits
// each message, and the answers it hands the transport. The loop never waits
// and never writes; admitted work that needs the SQL owner finishes later and
// is polled by the transport.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "DEVORO/src/lsp/owner/owner.hpp"
#include "DEVORO/src/lsp/params/params.hpp"
#include "DEVORO/src/lsp/request_checks.hpp"
#include "DEVORO/src/lsp/request_identity/request_identity.hpp"

namespace devoro::lsp {

inline constexpr std::size_t kMaxBodyBytes = 1'048'576;
inline constexpr std::size_t kMaxOpenDocuments = 16;
inline constexpr std::size_t kMaxDocumentBytes = 262'144;
inline constexpr std::size_t kMaxInFlight = 16;

enum class Lifecycle : std::uint8_t { Uninitialized = 0, Initializing = 1, Running = 2, ShuttingDown = 3, Exited = 4 };

struct LspDocument {
    std::string id;                   // "lsp-document-<n>"
    std::optional<std::string> text;  // unknown when it could not be followed
    std::int32_t version = 0;
    std::uint64_t generation = 0;
    // The statement boundaries of this text, found once when first asked and
    // handed to every request on it; replaced whenever the text changes.
    tokenizer::SharedDocumentStatements statements = std::make_shared<tokenizer::DocumentStatements>();
    // The editor was told that this document could not be checked for
    // problems (pushed diagnostics), and has not seen it checked since.
    bool toldUnchecked = false;
};

// What the server offers, as read from the client's capabilities at initialize.
struct ClientFlags {
    bool hover = false;
    SignatureHelpCapabilities signature;
    bool definition = false;
    bool references = false;
    bool documentSymbols = false;
    bool formatting = false;
    bool rangeFormatting = false;
    bool diagnostics = false;
    bool codeActions = false;
    // Code actions are offered to every client; these say in which form they
    // can be answered: CodeAction literals (else no action can be expressed)
    // whose edits go in `documentChanges` or, without it, in `changes`.
    bool codeActionLiterals = false;
    bool documentChanges = false;
};

// What the server sends unasked: notifications waiting for the transport
// (at most kMaxOutgoing; one over it is dropped), the documents whose
// diagnostics are due to be pushed (clients without pull diagnostics), and
// the documents already told about a languageId the server does not serve.
inline constexpr std::size_t kMaxOutgoing = 64;
inline constexpr std::size_t kMaxToldDocuments = 256;
struct LspOutbox {
    std::vector<boost::json::value> notifications;
    std::vector<std::string> diagnosticsChanged;
    std::vector<std::string> toldLanguage;
};

struct LspSessionState {
    std::mutex lock;
    Lifecycle state = Lifecycle::Uninitialized;
    std::unordered_map<std::string, LspDocument> documents;
    InFlightTable inFlight;
    std::uint64_t counter = 0;
    ClientFlags flags;
    LspOutbox outbox;
};

// Queues a notification for the transport (the caller holds the session lock).
void queue_notification(LspSessionState& session, std::string_view method, boost::json::value params);


// The registration of one admitted request; releasing it removes the map
// entry only while that entry is still this very record.
class InFlightGuard {
public:
    InFlightGuard(LspRequestId id, std::shared_ptr<LspSessionState> session,
                  std::shared_ptr<InFlightLspRequest> record);
    InFlightGuard(InFlightGuard&&) noexcept = default;
    InFlightGuard& operator=(InFlightGuard&&) noexcept = default;
    ~InFlightGuard();
    const LspRequestId& id() const { return id_; }
    const std::shared_ptr<InFlightLspRequest>& record() const { return record_; }

private:
    LspRequestId id_;
    std::shared_ptr<LspSessionState> session_;
    std::shared_ptr<InFlightLspRequest> record_;
};

// Work that produces its response later: polled by the transport, which passes
// the waker that wakes it when the work can make progress.
class LspWork {
public:
    virtual ~LspWork() = default;
    // The response once finished.
    virtual std::optional<boost::json::value> poll(const LspWaker& waker) = 0;
    // The finished response as the transport writes it, when the work already
    // wrote it to measure it (so it is not written a second time).
    virtual std::optional<std::string> take_written() { return std::nullopt; }
};

// The outcome of one message: nothing to send, a response ready at once, or work.
struct LspAnswer {
    std::variant<std::monostate, boost::json::value, std::unique_ptr<LspWork>> content;
};

enum class AnswerState : std::uint8_t { Pending, Nothing, Response };
struct AnswerPoll {
    AnswerState state = AnswerState::Pending;
    boost::json::value response;
    // The response already written as JSON text (sorted keys, invalid UTF-8
    // replaced), when the answer measured it; else the transport writes it.
    std::optional<std::string> written;
};
namespace response {
// Turns an answer into its request's response: polled like an asynchronous
// operation (the waker wakes the caller when admitted work can go on); a
// finished answer must not be polled again.
AnswerPoll answer_request(LspAnswer& answer, const LspWaker& waker);
}  // namespace response

class LspServer;

// A new session on the listener's owner table: Uninitialized, no documents,
// nothing in flight, counter 0, every client flag off.
LspServer new_server(std::shared_ptr<DocumentOwnerTable> owners);

// One session; releasing it closes the session.
class LspServer {
public:
    ~LspServer();
    LspServer(const LspServer&) = delete;
    LspServer& operator=(const LspServer&) = delete;

    const std::shared_ptr<DocumentOwnerTable>& owners() const { return owners_; }
    const std::shared_ptr<LspSessionState>& session() const { return session_; }

private:
    friend LspServer new_server(std::shared_ptr<DocumentOwnerTable> owners);
    LspServer(std::shared_ptr<DocumentOwnerTable> owners, std::shared_ptr<LspSessionState> session)
        : owners_(std::move(owners)), session_(std::move(session)) {}

    std::shared_ptr<DocumentOwnerTable> owners_;
    std::shared_ptr<LspSessionState> session_;
};

// The notification that pushes a document's diagnostics, or none when the
// document is not served (no text, no editor owner) or has gone; for a
// document that could not be checked, once, a showMessage saying why.
std::optional<boost::json::value> diagnostics_notification(LspServer& server, const std::string& uri);

// The generic errors of the loop.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kServerNotInitialized = -32002;
inline constexpr std::int32_t kLimitReached = -32803;
inline constexpr std::int32_t kRequestCancelled = -32800;
inline constexpr std::int32_t kContentModified = -32801;
inline constexpr std::int32_t kBackendInvalid = -32603;

// The fixed message of each generic code.
std::string_view error_message(std::int32_t code);
LspError error_row(std::int32_t code);

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
boost::json::value error_response(const boost::json::value& id, std::int32_t code, std::string_view message);
boost::json::value refuse_request(const LspRequestId& id, const LspError& error);
boost::json::value success_response(const LspRequestId& id, boost::json::value result);

enum class BodyFailure : std::uint8_t { Syntax, Limit };
// One JSON value within 4,096 values and 32 levels, unique keys of at most 256 bytes.
std::expected<boost::json::value, BodyFailure> parse_message_body(std::string_view body);

// Handles one message body; never waits.
LspAnswer serve_message(LspServer& server, std::string_view body);

// The session ends: Exited, every in-flight request stale for closing, every
// document removed and its owner registration released. A second run finds
// nothing left.
void close_session(LspSessionState& session, DocumentOwnerTable& owners);

// Applies one or more content changes in order (as many as the message
// holds); unknown when one cannot be applied.
std::optional<std::string> apply_content_changes(std::optional<std::string> text,
                                                 std::vector<ContentChange> changes);

// The byte offset of an editor position (lines end at LF, CR or CR LF;
// characters count UTF-16 units, a column past the line's end standing for
// its end), or none past the last line or inside a surrogate pair.
std::optional<std::size_t> position_offset(std::string_view text, Point position);
// The same position with its column at most its line's length, or none.
std::optional<Point> clamp_position(std::string_view text, Point position);

}  // namespace devoro::lsp
