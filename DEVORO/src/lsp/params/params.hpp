#pragma once
// The records the language server reads a message's params into, with one
// strict rule for all of them: an object by key (unknown keys fail at every
// level) or an array by position (exactly one element per field); optional
// fields may be missing or null; integers whole and in range, without fraction
// or exponent. Value rules (lengths, characters, kinds) are checked after
// reading. A failure carries no detail: every caller answers it the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "DEVORO/src/lsp/diagnostic_params.hpp"

namespace devoro::lsp {

struct Point {
    std::uint32_t line = 0;
    std::uint32_t character = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Span {
    Point start;
    Point end;
    friend bool operator==(const Span&, const Span&) = default;
};

struct ReferencesContext {
    bool includeDeclaration = false;
};

// Formatting options. Further client properties whose values are booleans,
// integers or strings are accepted and ignored, as the protocol allows them.
struct Options {
    std::uint32_t tabSize = 0;
    bool insertSpaces = false;
    std::optional<bool> trimTrailingWhitespace;
    std::optional<bool> insertFinalNewline;
    std::optional<bool> trimFinalNewlines;
};

// The five navigation and formatting methods.
struct Params {
    DocumentId textDocument;
    std::optional<Point> position;
    std::optional<Span> range;
    std::optional<ReferencesContext> context;
    std::optional<Options> options;
    std::optional<boost::json::value> workDoneToken;
    std::optional<boost::json::value> partialResultToken;

    // The field index (0 to 6, in the order above) of a key, matched byte for
    // byte; nothing for any other key, which makes the whole object unreadable.
    static std::optional<std::uint8_t> field_for_key(std::string_view key);
};

struct OpenDocument {
    std::string uri;
    std::string languageId;
    std::int32_t version = 0;
    std::string text;
};
struct Open {
    OpenDocument textDocument;
};

struct VersionedDocument {
    std::string uri;
    std::int32_t version = 0;
};
struct ContentChange {
    std::optional<Span> range;
    std::optional<std::uint32_t> rangeLength;
    std::string text;
};
struct Change {
    VersionedDocument textDocument;
    std::vector<ContentChange> contentChanges;
};

struct Close {
    DocumentId textDocument;
};

struct CodeActionContext {
    std::vector<boost::json::value> diagnostics;
    std::optional<std::vector<std::string>> only;
    std::optional<std::uint32_t> triggerKind;
};
struct CodeActionParams {
    DocumentId textDocument;
    Span range;
    CodeActionContext context;
    std::optional<boost::json::value> workDoneToken;
    std::optional<boost::json::value> partialResultToken;
};

struct Context {
    std::uint32_t triggerKind = 0;
    std::optional<std::string> triggerCharacter;
};
struct Completion {
    DocumentId textDocument;
    Point position;
    std::optional<Context> context;
    std::optional<boost::json::value> workDoneToken;
    std::optional<boost::json::value> partialResultToken;
};

struct Hover {
    DocumentId textDocument;
    Point position;
    std::optional<boost::json::value> workDoneToken;
};

struct SignatureContext {
    std::uint32_t triggerKind = 0;
    std::optional<std::string> triggerCharacter;
    bool isRetrigger = false;
    std::optional<boost::json::value> activeSignatureHelp;
};
struct SignatureHelp {
    DocumentId textDocument;
    Point position;
    std::optional<SignatureContext> context;
    std::optional<boost::json::value> workDoneToken;
};

struct ReadFailure {};

template <class T>
using ReadOutcome = std::optional<T>;

// Each reader takes the value over (its texts are moved into the record).
ReadOutcome<Params> params_from_json(boost::json::value value);
ReadOutcome<Open> open_from_json(boost::json::value value);
ReadOutcome<Change> change_from_json(boost::json::value value);
ReadOutcome<Close> close_from_json(boost::json::value value);
ReadOutcome<CodeActionParams> code_action_params_from_json(boost::json::value value);
ReadOutcome<DiagnosticParams> diagnostic_params_from_json(boost::json::value value);
ReadOutcome<Completion> completion_from_json(boost::json::value value);
ReadOutcome<Hover> hover_from_json(boost::json::value value);
ReadOutcome<SignatureHelp> signature_help_from_json(boost::json::value value);

// The field number 0-4 of a known formatting option key, or none.
std::optional<std::uint8_t> formatting_option_field(std::string_view key);

// 1 to 256 bytes, no zero byte.
bool identity_text_is_valid(std::string_view text);
// True as soon as one text fails the identity rule; false for an empty list.
bool has_invalid_identity_text(std::initializer_list<std::string_view> texts);

}  // namespace devoro::lsp
