#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "DEVORO/src/lsp/request_checks.hpp"
#include "DEVORO/src/lsp/server/internal.hpp"
#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/unicode.hpp"

namespace devoro::lsp {

namespace json = boost::json;

namespace {

// An LSP column on the line that starts at `line_start`: its byte offset and
// the column itself, a column past the line's end standing for the end (as
// LSP 3.17 reads it); none inside a surrogate pair.
struct Column {
    std::size_t offset = 0;
    std::uint32_t character = 0;
};
std::optional<Column> column_at(std::string_view text, std::size_t line_start, std::uint32_t character) {
    text::LineCursor cursor(text);
    cursor.next = line_start;
    const auto line = text::next_line(cursor);
    const std::string_view chars = line ? line->text : std::string_view();
    std::uint64_t units = 0;
    std::size_t walked = 0;
    while (walked < chars.size() && units < character) {
        const auto ch = tokenizer::decode_utf8(chars, walked);
        walked += std::max<std::size_t>(ch.length, 1);
        units += tokenizer::utf16_units(ch.value);
    }
    if (units > character) return std::nullopt;
    return Column{line_start + walked, static_cast<std::uint32_t>(units)};
}

// The offset line `line` starts at, or none past the last line.
std::optional<std::size_t> line_start_of(std::string_view text, std::uint32_t line) {
    const auto start = text::position_to_offset(text, line, 0);
    if (!start) return std::nullopt;
    return static_cast<std::size_t>(*start);
}

}  // namespace

std::optional<std::size_t> position_offset(std::string_view text, Point position) {
    const auto start = line_start_of(text, position.line);
    if (!start) return std::nullopt;
    const auto column = column_at(text, *start, position.character);
    if (!column) return std::nullopt;
    return column->offset;
}

std::optional<Point> clamp_position(std::string_view text, Point position) {
    const auto start = line_start_of(text, position.line);
    if (!start) return std::nullopt;
    const auto column = column_at(text, *start, position.character);
    if (!column) return std::nullopt;
    return Point{position.line, column->character};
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

namespace {

// The starts of a text's lines, found as far as a change asks and kept
// across changes for the lines up to the one a change began on (a change
// leaves the text before it as it was). Changes in increasing order walk the
// text once; in decreasing order (as an editor applies a formatting) each is
// found in the table. Either way a list of any length costs about one walk.
class LineStarts {
public:
    // The offset line `line` starts at, or none past the text's last line.
    std::optional<std::size_t> find(std::string_view text, std::uint32_t line) {
        while (starts_.size() <= line) {
            if (ended_) return std::nullopt;
            text::LineCursor cursor(text);
            cursor.next = starts_.back();
            (void)text::next_line(cursor);
            if (cursor.finished) {
                ended_ = true;
                return std::nullopt;
            }
            starts_.push_back(static_cast<std::size_t>(cursor.next));
        }
        return starts_[line];
    }
    // The text changed from line `line`'s start on: later lines must be found again.
    void keep_through(std::uint32_t line) {
        if (starts_.size() > std::size_t{line} + 1) starts_.resize(std::size_t{line} + 1);
        ended_ = false;
    }
    void reset() {
        starts_.assign(1, 0);
        ended_ = false;
    }

private:
    std::vector<std::size_t> starts_{0};
    bool ended_ = false;
};

// Applies one change with a range to a known text; false when it cannot be.
bool apply_range_change(std::string& text, const ContentChange& change, LineStarts& lines) {
    const auto& range = *change.range;
    if (range.end.line < range.start.line) return false;
    const std::string_view all(text);
    const auto start_line = lines.find(all, range.start.line);
    const auto end_line = lines.find(all, range.end.line);
    if (!start_line || !end_line) return false;
    const auto start = column_at(all, *start_line, range.start.character);
    const auto end = column_at(all, *end_line, range.end.character);
    if (!start || !end) return false;
    const std::size_t from = start->offset;
    const std::size_t to = end->offset;
    if (to < from) return false;
    const auto replaced = all.substr(from, to - from);
    if (change.rangeLength && utf16_units(replaced) != *change.rangeLength) return false;
    if (text.size() - replaced.size() + change.text.size() > kMaxDocumentBytes) return false;
    // After a lone CR an inserted LF would join the line break, moving the start line's own start.
    const bool after_cr = *start_line > 0 && text[*start_line - 1] == '\r';
    text.replace(from, replaced.size(), change.text);
    if (after_cr) {
        lines.keep_through(range.start.line - 1);
    } else {
        lines.keep_through(range.start.line);
    }
    return true;
}

}  // namespace

std::optional<std::string> apply_content_changes(std::optional<std::string> text, std::vector<ContentChange> changes) {
    // Any number of changes: the message's own bounds limit the list.
    if (changes.empty()) return std::nullopt;
    LineStarts lines;
    for (auto& change : changes) {
        if (change.text.size() > kMaxDocumentBytes) return std::nullopt;
        if (!change.range) {
            if (change.rangeLength) return std::nullopt;
            text = std::move(change.text);
            lines.reset();
            continue;
        }
        if (!text || !apply_range_change(*text, change, lines)) return std::nullopt;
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

// A document whose text the server can no longer follow stays open with its
// text unknown (requests on it are refused, nothing is computed on an old
// text) until a change gives its whole text again; the editor hears once,
// when the text is lost, why and how it comes back.
void tell_text_lost(LspSessionState& session, const std::string& uri, std::string_view why) {
    json::object params;
    params["type"] = 2;
    params["message"] = "SQL language server: " + uri + ": " + std::string(why) +
                        "; its text is unknown until the editor sends the whole text again (reopen the file)";
    queue_notification(session, "window/showMessage", std::move(params));
}

// A document over the size the server serves is kept unknown, and the editor hears the limit.
void tell_too_large(LspSessionState& session, const std::string& uri, std::uint64_t size) {
    json::object params;
    params["type"] = 2;
    params["message"] = "SQL language server: " + uri + " is " + std::to_string(size) + " bytes; documents over " +
                        std::to_string(kMaxDocumentBytes) + " bytes are not served";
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
    const auto size = doc.text.size();
    if (size <= kMaxDocumentBytes) stored.text = std::move(doc.text);
    stored.version = doc.version;
    stored.generation = n;
    diagnostics_changed(session, doc.uri);
    const auto& uri = session.documents.emplace(std::move(doc.uri), std::move(stored)).first->first;
    if (size > kMaxDocumentBytes) tell_too_large(session, uri, size);
}

void did_change(LspSessionState& session, json::value params, std::vector<LspWaker>& wakers) {
    const auto fallback_uri = document_uri_of(params);
    auto change = change_from_json(std::move(params));
    if (!change) {
        if (!fallback_uri) return;
        mark_document_requests_stale(session.inFlight, *fallback_uri, StaleReason::Superseded, wakers);
        documents::lose_text(session, *fallback_uri, "a change could not be read");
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
        documents::lose_text(session, uri, "a change came with version " + std::to_string(change->textDocument.version) +
                                    ", not after " + std::to_string(doc.version));
        return;
    }
    doc.version = change->textDocument.version;
    const bool was_known = doc.text.has_value();
    doc.text = apply_content_changes(std::move(doc.text), std::move(change->contentChanges));
    // The new version's boundaries are found when a request first needs them.
    doc.statements = std::make_shared<tokenizer::DocumentStatements>();
    diagnostics_changed(session, uri);
    if (was_known && !doc.text) {
        tell_text_lost(session, uri,
                  "a change could not be applied (a range outside the text, or a text over " +
                      std::to_string(kMaxDocumentBytes) + " bytes)");
    }
}

}  // namespace

namespace documents {

void lose_text(LspSessionState& session, const std::string& uri, std::string_view why) {
    const auto it = session.documents.find(uri);
    if (it == session.documents.end()) return;
    auto& doc = it->second;
    doc.statements = std::make_shared<tokenizer::DocumentStatements>();
    if (!doc.text) return;
    doc.text.reset();
    tell_text_lost(session, uri, why);
}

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
