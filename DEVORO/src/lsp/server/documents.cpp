#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "DEVORO/src/lsp/request_checks.hpp"
#include "DEVORO/src/lsp/server/internal.hpp"
#include "DEVORO/src/text/text.hpp"

namespace devoro::lsp {

namespace json = boost::json;

std::optional<std::size_t> position_offset(std::string_view text, Point position) {
    const auto offset = text::position_to_offset(text, position.line, position.character);
    if (!offset) return std::nullopt;
    return static_cast<std::size_t>(*offset);
}

namespace {

std::uint64_t utf16_units(std::string_view span) {
    std::uint64_t units = 0;
    for (const char c : span) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) == 0x80) continue;
        units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace

std::optional<std::string> apply_content_changes(std::optional<std::string> text, std::vector<ContentChange> changes) {
    if (changes.empty() || changes.size() > kMaxContentChanges) return std::nullopt;
    // The start of the line the previous change began on: a change leaves the
    // text before it as it was, so a later change on that line or below is
    // found from there instead of from the document's start (128 edits of a
    // 256 KiB document walked its lines 256 times).
    std::uint32_t known_line = 0;
    std::size_t known_offset = 0;
    for (auto& change : changes) {
        if (change.text.size() > kMaxDocumentBytes) return std::nullopt;
        if (!change.range) {
            if (change.rangeLength) return std::nullopt;
            text = std::move(change.text);
            known_line = 0;
            known_offset = 0;
            continue;
        }
        if (!text) return std::nullopt;
        const auto& range = *change.range;
        if (range.end.line < range.start.line) return std::nullopt;
        if (range.start.line < known_line) {
            known_line = 0;
            known_offset = 0;
        }
        const std::string_view all(*text);
        const auto line_start = text::position_to_offset(all.substr(known_offset), range.start.line - known_line, 0);
        if (!line_start) return std::nullopt;
        const std::size_t base = known_offset + static_cast<std::size_t>(*line_start);
        const auto from_line = all.substr(base);
        const auto start = text::position_to_offset(from_line, 0, range.start.character);
        const auto end = text::position_to_offset(from_line, range.end.line - range.start.line, range.end.character);
        if (!start || !end || *end < *start) return std::nullopt;
        const auto replaced = from_line.substr(*start, *end - *start);
        if (change.rangeLength && utf16_units(replaced) != *change.rangeLength) return std::nullopt;
        if (text->size() - replaced.size() + change.text.size() > kMaxDocumentBytes) return std::nullopt;
        text->replace(base + static_cast<std::size_t>(*start), replaced.size(), change.text);
        // After a lone CR an inserted LF would join the line break, moving the line's start.
        if (base == 0 || (*text)[base - 1] != '\r') {
            known_line = range.start.line;
            known_offset = base;
        } else {
            known_line = 0;
            known_offset = 0;
        }
    }
    return text;
}

namespace {

// The string at params.textDocument.uri, if there is one.
std::optional<std::string> document_uri_of(const json::value& params) {
    const auto* object = params.if_object();
    if (!object) return std::nullopt;
    const auto doc = object->find("textDocument");
    if (doc == object->end() || !doc->value().is_object()) return std::nullopt;
    const auto uri = doc->value().get_object().find("uri");
    if (uri == doc->value().get_object().end() || !uri->value().is_string()) return std::nullopt;
    return std::string(uri->value().get_string());
}

// Diagnostics go out unasked to a client that cannot pull them.
void diagnostics_changed(LspSessionState& session, const std::string& uri) {
    if (session.flags.diagnostics) return;
    auto& due = session.outbox.diagnosticsChanged;
    if (std::find(due.begin(), due.end(), uri) == due.end()) due.push_back(uri);
}

// A document the server will not serve because of its languageId is left
// alone, but the editor hears why, once per document.
void tell_language_refused(LspSessionState& session, const std::string& uri, const std::string& language) {
    auto& told = session.outbox.toldLanguage;
    if (told.size() >= kMaxToldDocuments || std::find(told.begin(), told.end(), uri) != told.end()) return;
    told.push_back(uri);
    json::object params;
    params["type"] = 2;
    params["message"] = "SQL language server: " + uri + " has languageId \"" + language +
                        "\"; only documents with languageId \"sql\" or \"devoro\" are served";
    queue_notification(session, "window/showMessage", std::move(params));
}

void did_open(LspSessionState& session, json::value params, std::vector<LspWaker>& wakers) {
    auto open = open_from_json(std::move(params));
    if (!open) return;
    auto& doc = open->textDocument;
    if (!document_uri_is_valid(doc.uri)) return;
    if (doc.languageId != "devoro" && doc.languageId != "sql") {
        // The URI is bounded by its rule; a languageId is repeated only when short.
        if (doc.languageId.size() <= 256) tell_language_refused(session, doc.uri, doc.languageId);
        return;
    }
    mark_document_requests_stale(session.inFlight, doc.uri, StaleReason::Superseded, wakers);
    if (const auto it = session.documents.find(doc.uri); it != session.documents.end()) {
        // A second open without a close: the server can no longer tell which text the editor has.
        session.documents.erase(it);
        return;
    }
    if (session.documents.size() >= kMaxOpenDocuments) return;
    const auto n = ++session.counter;
    LspDocument stored;
    stored.id = "lsp-document-" + std::to_string(n);
    if (doc.text.size() <= kMaxDocumentBytes) stored.text = std::move(doc.text);
    stored.version = doc.version;
    stored.generation = n;
    diagnostics_changed(session, doc.uri);
    session.documents.emplace(std::move(doc.uri), std::move(stored));
}

void did_change(LspSessionState& session, json::value params, std::vector<LspWaker>& wakers) {
    const auto fallback_uri = document_uri_of(params);
    auto change = change_from_json(std::move(params));
    if (!change) {
        if (!fallback_uri) return;
        mark_document_requests_stale(session.inFlight, *fallback_uri, StaleReason::Superseded, wakers);
        session.documents.erase(*fallback_uri);
        return;
    }
    const auto& uri = change->textDocument.uri;
    mark_document_requests_stale(session.inFlight, uri, StaleReason::Superseded, wakers);
    ++session.counter;
    const auto it = session.documents.find(uri);
    if (it == session.documents.end()) return;
    auto& doc = it->second;
    doc.generation = session.counter;
    if (change->textDocument.version <= doc.version) {
        doc.text.reset();
        return;
    }
    doc.version = change->textDocument.version;
    doc.text = apply_content_changes(std::move(doc.text), std::move(change->contentChanges));
    // The new version's boundaries are found when a request first needs them.
    doc.statements = std::make_shared<tokenizer::DocumentStatements>();
    diagnostics_changed(session, uri);
}

}  // namespace

namespace documents {

void handle_document_notification(LspServer& server, const std::string& method, json::value params) {
    auto& session = *server.session();
    if (method == "exit") {
        close_session(session, *server.owners());
        return;
    }
    std::vector<LspWaker> wakers;
    std::optional<std::string> closed;
    {
        std::lock_guard guard(session.lock);
        if (method == "$/cancelRequest") {
            if (const auto* object = params.if_object()) {
                if (const auto it = object->find("id"); it != object->end()) {
                    if (const auto id = parse_request_id(it->value())) {
                        if (const auto found = session.inFlight.find(*id); found != session.inFlight.end()) {
                            mark_request_stale(wakers, *found->second, StaleReason::Cancelled);
                        }
                    }
                }
            }
        } else if (method == "initialized") {
            if (session.state == Lifecycle::Initializing) session.state = Lifecycle::Running;
        } else if (session.state == Lifecycle::Running) {
            if (method == "textDocument/didOpen") {
                did_open(session, std::move(params), wakers);
            } else if (method == "textDocument/didChange") {
                did_change(session, std::move(params), wakers);
            } else if (method == "textDocument/didClose") {
                if (auto close = close_from_json(std::move(params))) {
                    auto& uri = close->textDocument.uri;
                    mark_document_requests_stale(session.inFlight, uri, StaleReason::Superseded, wakers);
                    if (session.documents.erase(uri) != 0 && !session.flags.diagnostics) {
                        // A closed document's pushed diagnostics are taken back.
                        std::erase(session.outbox.diagnosticsChanged, uri);
                        queue_notification(session, "textDocument/publishDiagnostics",
                                           json::object{{"uri", uri}, {"diagnostics", json::array{}}});
                    }
                    closed = std::move(uri);
                }
            }
        }
    }
    if (closed) owner::release_document(*server.owners(), *closed);
    detail::wake_all(wakers);
}

}  // namespace documents

}  // namespace devoro::lsp
