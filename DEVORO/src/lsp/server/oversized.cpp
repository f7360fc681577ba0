/*
 * Recovers the method, id and document URI from a message that is too long or does not parse, and
 * acts on them. The scan is a state machine fed one character at a time: on_char follows strings,
 * escapes and brackets, start_value picks what to capture from the role and key of the innermost
 * frame, and end_string or end_scalar stores it. The functions after the scan use the result: a
 * lost change makes the document's text unknown and its requests stale, and other oversized
 * notifications lead to a message for the editor.
 */
#include "DEVORO/src/lsp/server/oversized.hpp"

#include <charconv>

#include <boost/json/object.hpp>

#include "DEVORO/src/lsp/server/internal.hpp"

namespace devoro::lsp {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxScannedKeyBytes = 256;
constexpr std::size_t kMaxScannedValueBytes = 4'096;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

}  // namespace

// The state lives in the object, so a message may arrive in pieces cut at an arbitrary byte, even
// inside an escape. After the first malformed character the rest is ignored, but what was found
// before it is kept.
void OversizedMessageScan::feed(std::string_view piece) {
    for (const char c : piece) {
        if (broken_) return;
        on_char(c);
    }
}

OversizedMessage OversizedMessageScan::finish(std::uint64_t length) {
    // A number at the very end has no following character to close it.
    if (in_scalar_ && !broken_) end_scalar();
    OversizedMessage out = std::move(found_);
    out.length = length;
    *this = OversizedMessageScan();
    return out;
}

// The role ties a key to its place: "uri" counts just inside params.textDocument, so the same key
// elsewhere in the message is passed over.
OversizedMessageScan::Want OversizedMessageScan::value_wanted() const {
    if (stack_.empty() || !stack_.back().object) return Want::Nothing;
    const auto& top = stack_.back();
    if (top.role == Role::Message && top.key == "method") return Want::Method;
    if (top.role == Role::Message && top.key == "id") return Want::Id;
    if (top.role == Role::TextDocument && top.key == "uri") return Want::Uri;
    return Want::Nothing;
}

void OversizedMessageScan::on_char(char c) {
    if (in_string_) {
        if (unicode_left_ > 0) {
            const int v = hex_value(c);
            if (v < 0) {
                broken_ = true;
                return;
            }
            unicode_ = unicode_ * 16 + static_cast<std::uint32_t>(v);
            // Four digits build one unit; for 00e9 the value runs 0, 0, 14, 233.
            if (--unicode_left_ > 0) return;
            // A surrogate half cannot be told alone: the string is left out.
            if (unicode_ >= 0xD800 && unicode_ <= 0xDFFF) overflow_ = true;
            if (capturing_ != Want::Nothing && !overflow_) append_utf8(text_, unicode_);
            return;
        }
        if (escape_) {
            escape_ = false;
            char plain = c;
            switch (c) {
                case '"':
                case '\\':
                case '/':
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u':
                    unicode_left_ = 4;
                    unicode_ = 0;
                    return;
                default:
                    broken_ = true;
                    return;
            }
            // The decoded character goes on to the append below. An escaped quote arrives here and
            // not in the closing-quote branch, so it stays part of the string.
            c = plain;
        } else if (c == '\\') {
            escape_ = true;
            return;
        } else if (c == '"') {
            in_string_ = false;
            end_string();
            return;
        }
        if (capturing_ == Want::Nothing || overflow_) return;
        const auto bound =
            capturing_ == Want::Key || capturing_ == Want::Method ? kMaxScannedKeyBytes : kMaxScannedValueBytes;
        // On a full buffer the capture is given up, but the scan goes on to the closing quote, so
        // what follows is still read in step.
        if (text_.size() >= bound) {
            overflow_ = true;
            return;
        }
        text_.push_back(c);
        return;
    }
    if (in_scalar_) {
        const bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                          c == '+' || c == '.';
        if (part) {
            if (text_.size() < kMaxScannedKeyBytes) text_.push_back(c);
            return;
        }
        // A number or word has no end mark, so the first foreign character closes it and is then
        // handled itself: in `7,` the comma ends the 7 and, inside an object, also starts the wait
        // for the next key.
        end_scalar();
    }
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case ':':
            return;
        // In an object the comma brings the next key; in an array there is none, and the frame
        // stays as it is.
        case ',':
            if (!stack_.empty() && stack_.back().object) {
                stack_.back().expecting_key = true;
                stack_.back().key.clear();
            }
            return;
        case '}':
        case ']':
            if (stack_.empty()) {
                broken_ = true;
                return;
            }
            stack_.pop_back();
            return;
        default:
            start_value(c);
    }
}

void OversizedMessageScan::start_value(char c) {
    const bool key = !stack_.empty() && stack_.back().object && stack_.back().expecting_key;
    if (key && c != '"') {
        broken_ = true;
        return;
    }
    // One value at the top: what follows it is not the message.
    if (stack_.empty()) {
        if (top_seen_) {
            broken_ = true;
            return;
        }
        top_seen_ = true;
    }
    const Want want = key ? Want::Key : value_wanted();
    if (c == '{' || c == '[') {
        // Roles pass from frame to frame: the top-level object, its params, their textDocument. In
        // a different place, or for an array, the role stays Other and no field beneath it is
        // captured.
        Role role = Role::Other;
        if (c == '{' && stack_.empty()) {
            role = Role::Message;
        } else if (c == '{' && !stack_.empty()) {
            const auto& top = stack_.back();
            if (top.role == Role::Message && top.key == "params") role = Role::Params;
            if (top.role == Role::Params && top.key == "textDocument") role = Role::TextDocument;
        }
        // Only the frames the scan looks into are kept apart; a value nested
        // deeper is walked by its brackets alone.
        stack_.push_back(Frame{c == '{', role, true, {}});
        return;
    }
    text_.clear();
    overflow_ = false;
    capturing_ = want;
    if (c == '"') {
        in_string_ = true;
        return;
    }
    in_scalar_ = true;
    text_.push_back(c);
}

void OversizedMessageScan::end_string() {
    const Want was = std::exchange(capturing_, Want::Nothing);
    if (was == Want::Key) {
        auto& top = stack_.back();
        // A key too long to hold becomes empty, which matches no wanted name, so its value is
        // skipped.
        top.key = overflow_ ? std::string() : std::move(text_);
        top.expecting_key = false;
        return;
    }
    if (overflow_) return;
    if (was == Want::Method) found_.method = std::move(text_);
    if (was == Want::Id) found_.id = json::value(std::move(text_));
    if (was == Want::Uri) found_.uri = std::move(text_);
}

void OversizedMessageScan::end_scalar() {
    in_scalar_ = false;
    if (std::exchange(capturing_, Want::Nothing) != Want::Id) return;
    std::int64_t n = 0;
    // The whole text must be a 64-bit integer: 12 becomes the id, while 1.5 stops at the dot and
    // null at its first letter, and neither is stored.
    const auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), n);
    if (ec == std::errc{} && end == text_.data() + text_.size()) found_.id = json::value(n);
}

namespace {

// A change the server cannot read: nothing may be answered on the text before
// it, and the text is unknown until a whole one comes (the caller holds the lock).
void lose_unread_change(LspSessionState& session, const std::string& uri, std::string_view why,
                        std::vector<LspWaker>& wakers) {
    mark_document_requests_stale(session.inFlight, uri, StaleReason::Superseded, wakers);
    // The counter moves even when the document is not open; an open one takes the new value, so a
    // generation noted earlier no longer matches.
    ++session.counter;
    if (const auto it = session.documents.find(uri); it != session.documents.end()) {
        it->second.generation = session.counter;
    }
    documents::lose_text(session, uri, why);
}

}  // namespace

// Works on a body the JSON reader refused. An id, another method or a missing URI ends it early,
// as there is then no document change to give up.
void lose_unreadable_change(LspServer& server, std::string_view body) {
    OversizedMessageScan scan;
    scan.feed(body);
    const auto message = scan.finish(body.size());
    if (message.id || message.method != "textDocument/didChange" || !message.uri) return;
    std::vector<LspWaker> wakers;
    {
        auto& session = *server.session();
        std::lock_guard guard(session.lock);
        if (session.state == Lifecycle::Running) lose_unread_change(session, *message.uri, "a change could not be read", wakers);
    }
    detail::wake_all(wakers);
}

LspAnswer serve_oversized_message(LspServer& server, const OversizedMessage& message) {
    const auto limit = std::to_string(kMaxBodyBytes);
    const auto size = std::to_string(message.length);
    std::vector<LspWaker> wakers;
    {
        auto& session = *server.session();
        std::lock_guard guard(session.lock);
        // With an id the message is a request and leaves the documents alone; it is answered with
        // kLimitReached at the end.
        if (session.state == Lifecycle::Running && !message.id) {
            const auto method = message.method.value_or("");
            if (method == "textDocument/didChange" && message.uri) {
                lose_unread_change(session, *message.uri,
                                   "a change of " + size + " bytes is over the " + limit + "-byte message limit",
                                   wakers);
            } else {
                std::string text = "SQL language server: ";
                if (method == "textDocument/didOpen" && message.uri) {
                    text += *message.uri + " is not served: it came in a message of " + size + " bytes, over the " +
                            limit + "-byte message limit (documents over " + std::to_string(kMaxDocumentBytes) +
                            " bytes are not served)";
                } else {
                    text += "a message of " + size + " bytes" + (method.empty() ? "" : " (" + method + ")") +
                            " was dropped; messages over " + limit + " bytes are not read";
                }
                // In LSP, type 2 is a warning.
                queue_notification(session, "window/showMessage", json::object{{"type", 2}, {"message", text}});
            }
        }
    }
    detail::wake_all(wakers);
    if (!message.id) return {};
    // The scanned id may still be refused by parse_request_id; the error then carries null.
    const auto id = parse_request_id(*message.id);
    return {error_response(id ? request_id_to_json(*id) : json::value(nullptr), kLimitReached,
                           error_message(kLimitReached))};
}

}  // namespace devoro::lsp
