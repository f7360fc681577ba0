/*
 * Turns one message body into an answer and moves the session through its lifecycle. serve_message
 * checks size, syntax and envelope, then routes: a message without an id goes to the notification
 * handler, the known textDocument methods to their admission functions, and the rest to
 * other_request, which answers initialize and shutdown. The LspAnswer that comes back is empty,
 * finished, or pending work that answer_request polls until it yields a response. Session state is
 * changed under the session lock, while document releases and wakers run after it is dropped.
 */
#include "DEVORO/src/lsp/server/server.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "DEVORO/src/lsp/bounded_json.hpp"
#include "DEVORO/src/lsp/server/internal.hpp"
#include "DEVORO/src/lsp/server/oversized.hpp"

namespace devoro::lsp {

namespace json = boost::json;

std::string_view error_message(std::int32_t code) {
    switch (code) {
        case kParseError:
            return "Parse error";
        case kInvalidRequest:
            return "Invalid Request";
        case kMethodNotFound:
            return "Method not found";
        case kInvalidParams:
            return "Invalid parameters or document snapshot";
        case kServerNotInitialized:
            return "Server not initialized";
        case kLimitReached:
            return "LSP request or response limit reached";
        case kRequestCancelled:
            return "Request cancelled";
        case kContentModified:
            return "Document or SQL context changed";
        case kBackendInvalid:
            return "Invalid backend completion result";
        default:
            return "Internal error";
    }
}

LspError error_row(std::int32_t code) { return {code, std::string(error_message(code))}; }

json::value error_response(const json::value& id, std::int32_t code, std::string_view message) {
    json::object error;
    error["code"] = code;
    error["message"] = message;
    json::object out;
    out["error"] = std::move(error);
    out["id"] = id;
    out["jsonrpc"] = "2.0";
    return out;
}

json::value refuse_request(const LspRequestId& id, const LspError& error) {
    return error_response(request_id_to_json(id), error.code, error.message);
}

json::value success_response(const LspRequestId& id, json::value result) {
    json::object out;
    out["id"] = request_id_to_json(id);
    out["jsonrpc"] = "2.0";
    out["result"] = std::move(result);
    return out;
}

// Sorts a failure by comparing the reader's error text. The three strings must match what
// read_bounded_message produces: an error worded in another way counts as Syntax, and
// serve_message then answers kParseError instead of kInvalidRequest.
std::expected<json::value, BodyFailure> parse_message_body(std::string_view body) {
    auto value = read_bounded_message(body);
    if (value) return std::move(*value);
    const auto& e = value.error();
    if (e == "JSON limit" || e == "duplicate or oversized key" || e == "invalid number") {
        return std::unexpected(BodyFailure::Limit);
    }
    return std::unexpected(BodyFailure::Syntax);
}

InFlightGuard::InFlightGuard(LspRequestId id, std::shared_ptr<LspSessionState> session,
                             std::shared_ptr<InFlightLspRequest> record)
    : id_(std::move(id)), session_(std::move(session)), record_(std::move(record)) {}

// Takes the request out of the in-flight table when its guard ends, which frees the id; until then
// other_request refuses a request with the same id.
InFlightGuard::~InFlightGuard() {
    if (!session_ || !record_) return;
    // Declared outside the locked block so that, if this is the last reference, the record is
    // destroyed after the lock is released.
    std::shared_ptr<InFlightLspRequest> removed;
    {
        std::lock_guard guard(session_->lock);
        const auto it = session_->inFlight.find(id_);
        // The id may by now belong to another record, so the entry is erased when it holds this
        // guard's own record and is otherwise left alone.
        if (it != session_->inFlight.end() && it->second == record_) {
            removed = std::move(it->second);
            session_->inFlight.erase(it);
        }
    }
}

namespace response {

// Hands out a response at most once: afterwards the content is monostate, so a further call gives
// Nothing. Pending leaves the work in place to be polled again.
AnswerPoll answer_request(LspAnswer& answer, const LspWaker& waker) {
    if (std::holds_alternative<std::monostate>(answer.content)) return {AnswerState::Nothing, {}};
    if (auto* ready = std::get_if<json::value>(&answer.content)) {
        AnswerPoll out{AnswerState::Response, std::move(*ready)};
        answer.content = std::monostate{};
        return out;
    }
    auto& work = std::get<std::unique_ptr<LspWork>>(answer.content);
    auto response = work->poll(waker);
    if (!response) return {AnswerState::Pending, {}};
    // What the work has written must be fetched before reset() destroys it.
    auto written = work->take_written();
    work.reset();
    answer.content = std::monostate{};
    return {AnswerState::Response, std::move(*response), std::move(written)};
}

}  // namespace response

// Does no locking of its own, so the caller must hold the session lock. When kMaxOutgoing
// notifications are already waiting, the new one is dropped without a sign to the caller.
void queue_notification(LspSessionState& session, std::string_view method, json::value params) {
    auto& queued = session.outbox.notifications;
    if (queued.size() >= kMaxOutgoing) return;
    json::object out;
    out["jsonrpc"] = "2.0";
    out["method"] = method;
    out["params"] = std::move(params);
    queued.push_back(std::move(out));
}

LspServer new_server(std::shared_ptr<DocumentOwnerTable> owners) {
    return LspServer(std::move(owners), std::make_shared<LspSessionState>());
}

LspServer::~LspServer() { close_session(*session_, *owners_); }

namespace detail {

// Meant to run with the session lock released: a waker that takes the lock itself would otherwise
// block on it. Empty wakers are skipped, and clearing the list keeps a second call from waking
// anyone twice.
void wake_all(std::vector<LspWaker>& wakers) {
    for (auto& waker : wakers) {
        if (waker) waker();
    }
    wakers.clear();
}

std::vector<std::string> take_documents(LspSessionState& session) {
    std::vector<std::string> uris;
    uris.reserve(session.documents.size());
    for (auto& [uri, document] : session.documents) uris.push_back(uri);
    session.documents.clear();
    return uris;
}

// Marks the running requests stale but leaves them in inFlight, where InFlightGuard removes them.
// The caller holds the lock and passes the gathered wakers to wake_all once it is released.
void mark_all_stale(LspSessionState& session, StaleReason reason, std::vector<LspWaker>& wakers) {
    for (auto& [id, record] : session.inFlight) mark_request_stale(wakers, *record, reason);
}

}  // namespace detail

// The state change and the emptying of the document table share one locked block, so another
// thread cannot see an Exited session that still has documents. A repeated call finds the table
// empty and releases nothing more.
void close_session(LspSessionState& session, DocumentOwnerTable& owners) {
    std::vector<LspWaker> wakers;
    std::vector<std::string> removed;
    {
        std::lock_guard guard(session.lock);
        session.state = Lifecycle::Exited;
        detail::mark_all_stale(session, StaleReason::ShuttingDown, wakers);
        removed = detail::take_documents(session);
    }
    for (const auto& uri : removed) owner::release_document(owners, uri);
    detail::wake_all(wakers);
}

namespace {

// Reads the flags that answer_initialize has just stored, so they must be complete before this
// call. A provider the client cannot use is left out, not set to false.
json::value initialize_result(const ClientFlags& flags) {
    json::object caps;
    caps["positionEncoding"] = "utf-16";
    // In LSP, change 2 is incremental sync: a change may carry just the edited range, so one
    // missed change leaves the stored text wrong from then on.
    caps["textDocumentSync"] = json::object{{"change", 2}, {"openClose", true}};
    caps["completionProvider"] =
        json::object{{"resolveProvider", false}, {"triggerCharacters", json::array{".", " ", "/"}}};
    if (flags.hover) caps["hoverProvider"] = true;
    if (flags.signature.support == SignatureHelpCapabilities::Support::Usable) {
        caps["signatureHelpProvider"] = json::object{{"retriggerCharacters", json::array{",", ")"}},
                                                     {"triggerCharacters", json::array{"(", ","}}};
    }
    if (flags.definition) caps["definitionProvider"] = true;
    if (flags.references) caps["referencesProvider"] = true;
    if (flags.documentSymbols) caps["documentSymbolProvider"] = true;
    // Formatting and code actions need nothing from the client beyond
    // TextEdit[] and, for actions, the form the answer takes.
    caps["documentFormattingProvider"] = true;
    caps["documentRangeFormattingProvider"] = true;
    caps["codeActionProvider"] = json::object{{"codeActionKinds", json::array{"quickfix"}}, {"resolveProvider", false}};
    if (flags.diagnostics) {
        caps["diagnosticProvider"] = json::object{{"interFileDependencies", false}, {"workspaceDiagnostics", false}};
    }
    json::object result;
    result["capabilities"] = std::move(caps);
    result["serverInfo"] = json::object{{"name", "DEVORO"}};
    return result;
}

// The value at a path of object keys, or nullptr.
const json::value* find_path(const json::value& root, std::initializer_list<std::string_view> keys) {
    const json::value* at = &root;
    for (const auto key : keys) {
        // A missing key and a non-object on the way both give nullptr, so {"textDocument": 5}
        // reads as a client without the capability. A null at the end of the path is a found
        // value: with "diagnostic": null, diagnostic_client_support returns 2 and initialize is
        // refused.
        const auto* object = at->if_object();
        if (!object) return nullptr;
        const auto it = object->find(key);
        if (it == object->end()) return nullptr;
        at = &it->value();
    }
    return at;
}

}  // namespace

bool accepts_plaintext(const json::value& value) {
    const auto* array = value.if_array();
    if (!array) return false;
    for (const auto& element : *array) {
        if (const auto* s = element.if_string(); s && *s == "plaintext") return true;
    }
    return false;
}

std::uint8_t diagnostic_client_support(const json::value& capabilities) {
    const auto* at = find_path(capabilities, {"textDocument", "diagnostic"});
    if (!at) return 0;
    return at->is_object() ? 1 : 2;
}

// Tells a client without the feature from one that describes it wrongly. Without codeAction or
// codeActionLiteralSupport the result is NotOffered, and code actions are still advertised; with
// literal support but no codeActionKind.valueSet it is Invalid, which makes initialize fail.
CapabilitySupport code_action_client_support(const json::value& capabilities) {
    const auto* action = find_path(capabilities, {"textDocument", "codeAction"});
    if (!action) return CapabilitySupport::NotOffered;
    if (!action->is_object()) return CapabilitySupport::Invalid;
    const auto* literals = find_path(*action, {"codeActionLiteralSupport"});
    if (!literals) return CapabilitySupport::NotOffered;
    const auto* kinds = find_path(*literals, {"codeActionKind", "valueSet"});
    if (!kinds) return CapabilitySupport::Invalid;
    const auto* array = kinds->if_array();
    // Bounds on client input: 32 kinds pass and 33 are refused, as is a kind that is not a string,
    // is longer than 128 bytes or holds a NUL.
    if (!array || array->size() > 32) return CapabilitySupport::Invalid;
    for (const auto& kind : *array) {
        const auto* s = kind.if_string();
        if (!s || s->size() > 128 || std::string_view(*s).find('\0') != std::string_view::npos) {
            return CapabilitySupport::Invalid;
        }
    }
    // A client that takes literals takes every kind, falling back for one
    // outside its set, so a quick fix is always expressible.
    return CapabilitySupport::Offered;
}

bool document_changes_support(const json::value& capabilities) {
    const auto* changes = find_path(capabilities, {"workspace", "workspaceEdit", "documentChanges"});
    return changes && changes->is_bool() && changes->get_bool();
}

std::optional<NavigationFlags> read_navigation_capabilities(const json::value& capabilities) {
    NavigationFlags flags;
    const std::pair<std::string_view, bool*> members[] = {
        {"definition", &flags.definition},     {"references", &flags.references},
        {"documentSymbol", &flags.documentSymbols}, {"formatting", &flags.formatting},
        {"rangeFormatting", &flags.rangeFormatting},
    };
    // An object under textDocument is enough to set a flag, even an empty one. answer_initialize
    // does not use the two formatting flags, but listing them here still refuses a client that
    // sends a non-object for either.
    for (const auto& [name, flag] : members) {
        const auto* at = find_path(capabilities, {"textDocument", name});
        if (!at) continue;
        if (!at->is_object()) return std::nullopt;
        *flag = true;
    }
    // Document symbols need the hierarchical form as well: "documentSymbol": {} turns the flag
    // back to false.
    if (flags.documentSymbols) {
        const auto* hierarchical =
            find_path(capabilities, {"textDocument", "documentSymbol", "hierarchicalDocumentSymbolSupport"});
        flags.documentSymbols = hierarchical && hierarchical->is_bool() && hierarchical->get_bool();
    }
    return flags;
}

namespace {

// Answers initialize under the session lock; the state stays Uninitialized on a refusal.
json::value answer_initialize(LspSessionState& session, const LspRequestId& id, const json::value& params) {
    const auto refuse = [&] { return refuse_request(id, error_row(kInvalidParams)); };
    const auto* object = params.if_object();
    if (!object) return refuse();
    const auto it = object->find("capabilities");
    if (it == object->end() || !it->value().is_object()) return refuse();
    const auto& capabilities = it->value();
    // The flags are written in place while checks are still running, so a refusal can leave some
    // of them changed. A later initialize assigns them again on its way to success, and the state
    // is set last.
    auto& flags = session.flags;
    // Without a contentFormat list hover is on. With one, it needs "plaintext" among at most 8
    // strings: ["markdown"] is valid but turns hover off, while a non-string element refuses the
    // whole initialize.
    if (const auto* format = find_path(capabilities, {"textDocument", "hover", "contentFormat"})) {
        const auto* array = format->if_array();
        if (!array || array->size() > 8) return refuse();
        for (const auto& element : *array) {
            if (!element.is_string()) return refuse();
        }
        flags.hover = accepts_plaintext(*format);
    } else {
        flags.hover = true;
    }
    flags.signature = signature_help_capabilities(params);
    if (flags.signature.support == SignatureHelpCapabilities::Support::Invalid) return refuse();
    const auto diagnostics = diagnostic_client_support(capabilities);
    if (diagnostics == 2) return refuse();
    flags.diagnostics = diagnostics == 1;
    const auto actions = code_action_client_support(capabilities);
    if (actions == CapabilitySupport::Invalid) return refuse();
    flags.codeActions = true;
    flags.codeActionLiterals = actions == CapabilitySupport::Offered;
    flags.documentChanges = document_changes_support(capabilities);
    const auto navigation = read_navigation_capabilities(capabilities);
    if (!navigation) return refuse();
    flags.definition = navigation->definition;
    flags.references = navigation->references;
    flags.documentSymbols = navigation->documentSymbols;
    flags.formatting = true;
    flags.rangeFormatting = true;
    session.state = Lifecycle::Initializing;
    return success_response(id, initialize_result(flags));
}

// Follows the order of close_session, but the state becomes ShuttingDown, in which other_request
// still answers, with kInvalidRequest. Takes the session lock, so the caller must have released
// it.
json::value answer_shutdown(LspServer& server, const LspRequestId& id) {
    std::vector<LspWaker> wakers;
    std::vector<std::string> removed;
    {
        auto& session = *server.session();
        std::lock_guard guard(session.lock);
        session.state = Lifecycle::ShuttingDown;
        detail::mark_all_stale(session, StaleReason::ShuttingDown, wakers);
        removed = detail::take_documents(session);
    }
    for (const auto& uri : removed) owner::release_document(*server.owners(), uri);
    detail::wake_all(wakers);
    return success_response(id, nullptr);
}

LspAnswer refuse_null(std::int32_t code) { return {error_response(nullptr, code, error_message(code))}; }

// Answers initialize, shutdown and unknown methods. The repeated-id check comes first, so an id
// still in flight is refused with kInvalidRequest whatever the method or state.
LspAnswer other_request(LspServer& server, const LspRequestId& id, std::string_view method,
                        const json::value* params) {
    auto& session = *server.session();
    std::unique_lock guard(session.lock);
    if (session.inFlight.contains(id)) return {refuse_request(id, error_row(kInvalidRequest))};
    // An explicit null counts as no params. A shutdown with other params while Running skips the
    // branch below and ends at the last line as kInvalidParams; before Running it gets
    // kServerNotInitialized.
    const bool no_params = !params || params->is_null();
    if (method == "shutdown" && session.state == Lifecycle::Running && no_params) {
        // answer_shutdown locks the session again, so this lock has to go first.
        guard.unlock();
        return {answer_shutdown(server, id)};
    }
    if (method == "initialize") {
        if (session.state != Lifecycle::Uninitialized) return {refuse_request(id, error_row(kInvalidRequest))};
        return {answer_initialize(session, id, params ? *params : json::value(nullptr))};
    }
    switch (session.state) {
        case Lifecycle::Uninitialized:
        case Lifecycle::Initializing:
            return {refuse_request(id, error_row(kServerNotInitialized))};
        case Lifecycle::ShuttingDown:
        case Lifecycle::Exited:
            return {refuse_request(id, error_row(kInvalidRequest))};
        case Lifecycle::Running:
            break;
    }
    return {refuse_request(id, error_row(method == "shutdown" ? kInvalidParams : kMethodNotFound))};
}

}  // namespace

LspAnswer serve_message(LspServer& server, std::string_view body) {
    if (body.size() > kMaxBodyBytes) return refuse_null(kLimitReached);
    auto parsed = parse_message_body(body);
    if (!parsed) {
        // A change that cannot be parsed would leave the stored text behind the editor's, so the
        // document's text is given up before the error is answered. The body is at most
        // kMaxBodyBytes long here, which bounds this second scan.
        lose_unreadable_change(server, body);
        return refuse_null(parsed.error() == BodyFailure::Syntax ? kParseError : kInvalidRequest);
    }
    auto* message = parsed->if_object();
    if (!message) return refuse_null(kInvalidRequest);
    const bool has_method = message->contains("method");
    // A message with a result or an error and no method is a response from the client; it needs no
    // answer.
    if (!has_method && (message->contains("result") || message->contains("error"))) return {};
    std::optional<LspRequestId> id;
    if (const auto it = message->find("id"); it != message->end()) {
        id = parse_request_id(it->value());
        if (!id) return refuse_null(kInvalidRequest);
    }
    const auto refuse_with_id = [&](std::int32_t code) -> LspAnswer {
        return {error_response(id ? request_id_to_json(*id) : json::value(nullptr), code, error_message(code))};
    };
    const auto method_it = message->find("method");
    const auto* method_text = method_it == message->end() ? nullptr : method_it->value().if_string();
    if (!method_text || method_text->size() > 256) return refuse_with_id(kInvalidRequest);
    const auto jsonrpc = message->find("jsonrpc");
    // A message without the 2.0 marker is refused when it has an id and otherwise dropped in
    // silence, whereas a bad method above is answered in both cases.
    if (jsonrpc == message->end() || !jsonrpc->value().is_string() || jsonrpc->value().get_string() != "2.0") {
        if (id) return refuse_with_id(kInvalidRequest);
        return {};
    }
    const std::string method(*method_text);
    json::value params = nullptr;
    bool has_params = false;
    if (const auto it = message->find("params"); it != message->end()) {
        params = std::move(it->value());
        has_params = true;
    }
    if (!id) {
        // The id decides the path, not the method: textDocument/hover sent without an id goes to
        // the notification handler and gets no answer.
        documents::handle_document_notification(server, method, std::move(params));
        return {};
    }
    if (const auto kind = classify_navigation_method(method)) {
        return admit_navigation_request(server, std::move(*id), std::move(params), *kind);
    }
    if (method == "textDocument/codeAction") {
        return code_actions::admit_code_action_request(server, std::move(*id), std::move(params));
    }
    if (method == "textDocument/diagnostic") {
        return diagnostics::admit_diagnostic_request(server, std::move(*id), std::move(params));
    }
    if (method == "textDocument/completion") {
        return admit_position_request(server, std::move(*id), std::move(params), PositionMethod::Completion);
    }
    if (method == "textDocument/hover") {
        return admit_position_request(server, std::move(*id), std::move(params), PositionMethod::Hover);
    }
    if (method == "textDocument/signatureHelp") {
        return admit_position_request(server, std::move(*id), std::move(params), PositionMethod::SignatureHelp);
    }
    return other_request(server, *id, method, has_params ? &params : nullptr);
}

}  // namespace devoro::lsp
