#pragma once
// Which SQL owner (an editor session) answers for which document, and the
// owner's side as the language server sees it: its ticket for a request, or
// one of the nine refusal codes, and the position work it answers later.
// One table per language-server listener, shared with the SQL pipe connection
// that authorizes documents; the table only refers to owners weakly, so an
// ended owner is found as gone and never kept alive.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>

#include "DEVORO/src/completion/completion.hpp"
#include "DEVORO/src/lsp/keyword_hover/keyword_hover.hpp"
#include "DEVORO/src/lsp/params/validity.hpp"
#include "DEVORO/src/lsp/request_identity/request_identity.hpp"
#include "DEVORO/src/lsp/signature_help/function_signature.hpp"

namespace devoro::analysis {
struct SqlAnalysisRequest;
}  // namespace devoro::analysis

namespace devoro::lsp {

// Refusals of the owner side, one enumeration for the owner table, the
// editor's owner admission and the completion bridge.
// 7 (the owner took a newer request instead) answers -32801 "Document or SQL
// context changed", as every superseded request does; 8 "Invalid backend
// completion result" (-32603); 1, 2 and 4 are limits of the owner (-32803).
enum class LspBridgeStatus : std::uint8_t {
    noOwner = 0,
    busy = 1,
    transactionNeedsRollback = 2,
    contextChanged = 3,
    unavailable = 4,
    invalidRequest = 5,
    limitReached = 6,
    superseded = 7,
    internal = 8,
};

struct LspError {
    std::int32_t code = 0;
    std::string message;
    friend bool operator==(const LspError&, const LspError&) = default;
};

// The JSON-RPC error of a refusal code.
LspError owner_refusal_error(LspBridgeStatus status);

// The owner's acceptance of a request (its label is the owner's own).
struct OwnerContext {
    std::string ownerId;
    std::string contextId;
    std::string contextRevision;
    std::string label;
    std::uint8_t kind = 0;
};

// The acceptance as a request carries it: the authorization number of the
// document's table entry takes the label's place.
struct OwnerTicket {
    std::string ownerId;
    std::string contextId;
    std::string contextRevision;
    std::string authorization;
    std::uint8_t kind = 0;
    friend bool operator==(const OwnerTicket&, const OwnerTicket&) = default;
};

inline constexpr std::uint8_t kEditorOwnerKind = 3;

// The identity of one position request, as the owner's answer must echo it.
struct RequestStamp {
    std::string documentId;
    std::string documentRevision;
    std::string requestId;
    std::string contextId;
    std::string contextRevision;
    TextPosition cursor;
    friend bool operator==(const RequestStamp&, const RequestStamp&) = default;
};

enum class PositionMethod : std::uint8_t { Completion = 0, Hover = 1, SignatureHelp = 2 };

// Which catalog answer a hover can take, decided from the text before the
// owner is asked, and compared with the owner's answer (names byte for byte).
enum class HoverNeedKind : std::uint8_t {
    // A column of a named object: a column target with these three names,
    // shown with the query column's projected output text.
    ColumnOfNamedObject,
    // A column target whose column name is the hovered name.
    ColumnNamedByHoveredText,
    // An object target whose object name, or a schema target whose schema
    // name, is the hovered name.
    ObjectOrSchemaNamedByHoveredText,
    // Nothing the catalog says can be shown.
    Unanswerable,
};
struct HoverCatalogNeed {
    HoverNeedKind kind = HoverNeedKind::Unanswerable;
    // ColumnOfNamedObject: the origin's schema (none when the text does not
    // qualify the object: the owner's current schema decides), object and
    // column, and the output text the hovered query column projects.
    std::optional<std::string> schema;
    std::string object;
    std::string column;
    std::string projected;
    // The hovered name (identifier rules: a word upper-cased, a delimited
    // identifier unquoted).
    std::string hovered;
    friend bool operator==(const HoverCatalogNeed&, const HoverCatalogNeed&) = default;
};

// The names of the catalog target an owner's hover describes; each as its
// SQL name and its system name (a need's name matches either).
enum class HoverTargetKind : std::uint8_t { Column, Object, Schema };
struct HoverTargetName {
    std::string sql;
    std::string system;
    bool is(std::string_view name) const { return name == sql || name == system; }
};
struct HoverTargetNames {
    HoverTargetKind kind = HoverTargetKind::Column;
    HoverTargetName schema;
    HoverTargetName object;  // empty for a schema
    HoverTargetName column;  // empty unless a column
};

// Whether a need accepts a target; no need accepts none.
bool accepts_target(const std::optional<HoverCatalogNeed>& need, const HoverTargetNames& target);

// The name under a hover's cursor that a catalog answer may describe: its
// text (identifier rules: a word upper-cased, a delimited identifier
// unquoted) and the range it covers.
struct HoverTarget {
    std::string text;
    TextRange range;
};

// The catalog hover target at a position: none when no name there can be a
// catalog name (a reserved word, a function call, no name at all); a failure
// when the position is not in the text or the text is over a limit.
std::expected<std::optional<HoverTarget>, SqlTextError> hover_target_at(
    std::string_view text, std::uint32_t line, std::uint32_t character, const tokenizer::DocumentStatements* statements = nullptr);

// The hover analysis of a request's text at its cursor under an owner of kind
// `selector` (the owner's analysis mode; `allow_slash` lets the system-naming
// separator qualify a name): none when nothing under the cursor is a catalog
// name, else the need; a text the analysis cannot read refuses with
// invalidRequest (a limit with limitReached). A column of a named object is
// given only under selector 3.
std::expected<std::optional<HoverCatalogNeed>, LspBridgeStatus> hover_analysis(
    const analysis::SqlAnalysisRequest& request, std::uint8_t selector, bool allow_slash);

// The need of an owner-backed hover: the hover analysis of the snapshot text
// at the stamp's cursor (the stamp names the request), with the owner kind of
// its ticket as the selector.
std::expected<std::optional<HoverCatalogNeed>, LspBridgeStatus> hover_catalog_need(
    const RequestStamp& stamp, std::string_view text, std::uint8_t selector,
    tokenizer::SharedDocumentStatements statements = {});

// What the owner needs to answer completion, hover or signature help.
struct PositionRequest {
    PositionMethod method = PositionMethod::Completion;
    RequestStamp stamp;
    std::string text;
    // The statement boundaries kept with the text's document version.
    tokenizer::SharedDocumentStatements statements;
    std::uint8_t ownerKind = 0;
    TriggerClass trigger = TriggerClass::Invoked;
    std::optional<keyword_hover::KeywordHover> keyword;
    // Without a keyword entry: the range of the name under the cursor that a catalog hover describes.
    std::optional<TextRange> hoverName;
    // The catalog answer the hover can take (none: no need).
    std::optional<HoverCatalogNeed> hoverNeed;
    std::optional<signature_help::SignatureAtPosition> function;
};

struct OwnerNothing {};
struct OwnerCompletion {
    completion::CompletionResult result;
    std::uint8_t ownerKind = 0;
};
struct OwnerKeywordHover {
    keyword_hover::KeywordHover entry;
};
struct OwnerSignature {
    std::optional<signature_help::SignatureAtPosition> entry;
};
// A catalog schema, object or column the owner resolved for a hover, already
// written as the Hover value, and the range of the name it describes.
struct OwnerCatalogHover {
    boost::json::object hover;
    TextRange range;
    HoverTargetNames target;
};
using OwnerOutcome =
    std::variant<LspError, OwnerNothing, OwnerCompletion, OwnerKeywordHover, OwnerSignature, OwnerCatalogHover>;

// One owner-side answer in progress. While it is not finished it keeps the
// given waker in the request's in-flight record, so that marking the request
// stale wakes the caller. Destroying it abandons the owner request.
class OwnerOperation {
public:
    virtual ~OwnerOperation() = default;
    virtual std::optional<OwnerOutcome> poll(const LspWaker& waker) = 0;
};

// An SQL owner (an editor session) as the language server uses it.
class LspOwner {
public:
    virtual ~LspOwner() = default;
    virtual std::expected<OwnerContext, LspBridgeStatus> admit_owner_request() = 0;
    virtual std::unique_ptr<OwnerOperation> complete(PositionRequest request,
                                                     std::shared_ptr<InFlightLspRequest> in_flight) = 0;
};

struct DocumentAuthorization {
    std::string number;
    std::weak_ptr<LspOwner> owner;
};

inline constexpr std::size_t kMaxAuthorizedDocuments = 16;

class DocumentOwnerTable;

namespace owner {

struct Authorized {
    OwnerContext context;
    std::string number;
};

// Enters or replaces the URI's entry. Refusals: invalidRequest for a URI that
// breaks the URI rule, the owner's own code (unavailable when it has ended),
// limitReached for a 17th document or a spent counter.
std::expected<Authorized, LspBridgeStatus> authorize_document(DocumentOwnerTable& table, std::string_view uri,
                                                              const std::shared_ptr<LspOwner>& owner);
// Removes the URI's entry if there is one.
void release_document(DocumentOwnerTable& table, std::string_view uri);
// The URI's entry, looked up under the table's lock by exact bytes: a copy of
// its authorization number and a new weak reference to its owner; none when
// the URI is not registered.
std::optional<DocumentAuthorization> owner_for_document(const DocumentOwnerTable& table, std::string_view uri);
// The document's owner's ticket now, or a refusal (noOwner without an entry,
// unavailable when the owner has ended, else the owner's own refusal).
std::expected<OwnerTicket, LspBridgeStatus> admit_with_owner(const DocumentOwnerTable& table, std::string_view uri);

}  // namespace owner

// Which owner answers for which document URI: at most 16 entries under one
// lock, numbered by a counter that only grows.
class DocumentOwnerTable {
public:
    std::size_t size() const;

private:
    friend std::expected<owner::Authorized, LspBridgeStatus> owner::authorize_document(
        DocumentOwnerTable& table, std::string_view uri, const std::shared_ptr<LspOwner>& owner);
    friend void owner::release_document(DocumentOwnerTable& table, std::string_view uri);
    friend std::optional<DocumentAuthorization> owner::owner_for_document(const DocumentOwnerTable& table,
                                                                          std::string_view uri);

    mutable std::mutex lock_;
    std::map<std::string, DocumentAuthorization, std::less<>> entries_;
    std::uint64_t counter_ = 0;
};

}  // namespace devoro::lsp
