#pragma once
// The language server's catalog requests as an editor session's controller
// takes them: the request the bridge leaves in the session's shared state,
// the owner context a document is authorized against, the failure kinds of a
// catalog answer (also the bridge's statuses, 0 meaning "no owner"), and the
// answer that travels back through the request's one-shot responder.

#include "DEVORO/database/src/sql/metadata/catalog.hpp"
#include "DEVORO/src/completion/completion.hpp"

#include "base/async/oneshot.hpp"

#include "DEVORO/src/lsp/owner/owner.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace devoro::editor::controller {

// The bridge's statuses; 1-8 are also the failure kinds of a catalog answer.
// One enumeration with the language server's owner refusals.
using OwnerFailure = lsp::LspBridgeStatus;
using LspBridgeStatus = lsp::LspBridgeStatus;

// The owner text of every editor session, and the version index of its
// completion snapshots (version 4).
inline constexpr std::string_view kEditorOwner = "editor-owner";
inline constexpr std::uint8_t kEditorVersionIndex = 3;

struct OwnerContext {
    std::string ownerId;
    std::string contextId;
    std::string contextRevision;
    std::string owner{kEditorOwner};
    std::uint8_t versionIndex = kEditorVersionIndex;
    friend bool operator==(const OwnerContext&, const OwnerContext&) = default;
};
// Equal in ownerId, contextId, contextRevision and version index (the owner
// text is not compared).
bool same_context(const OwnerContext& a, const OwnerContext& b);

enum class LspRequestKind : std::uint8_t { completion = 0, hover = 1, relationships = 2 };
// "complete", "hover", "relationships".
std::string_view to_string(LspRequestKind kind);

struct LspStamp {
    std::string documentId;
    std::string documentRevision;
    std::string requestId;
    std::string contextId;
    std::string contextRevision;
    std::uint32_t line = 0;
    std::uint32_t character = 0;
};

struct LspCatalogRequest {
    std::string uri;
    OwnerContext owner;
    LspStamp stamp;
    std::string text;
    // 0 "manual", 1 "space", 2 "dot".
    std::uint8_t trigger = 0;
    // The statement boundaries kept with the text's document version.
    tokenizer::SharedDocumentStatements statements;
};

// One catalog name of a relationships target.
struct CatalogName {
    bool system = false;
    std::string text;
};
// Two tables: schema and table of each side.
struct RelationshipsTarget {
    CatalogName schema0;
    CatalogName table0;
    CatalogName schema1;
    CatalogName table1;
};

// The catalog entry a hover shows: a column, an object (with up to 16 of its
// columns for tables and views) or a schema (with up to 16 of its objects).
struct ColumnHoverTarget {
    sql::metadata::CatalogColumn column;
    TextRange range;
    std::uint8_t versionIndex = 0;
};
struct ObjectHoverTarget {
    sql::metadata::CatalogTable object;
    std::optional<std::vector<sql::metadata::CatalogColumn>> columns;
    bool more = false;
    TextRange range;
    std::uint8_t versionIndex = 0;
};
struct SchemaHoverTarget {
    sql::metadata::CatalogSchema schema;
    std::vector<sql::metadata::CatalogTable> objects;
    bool more = false;
    TextRange range;
    std::uint8_t versionIndex = 0;
};
using HoverTarget = std::variant<ColumnHoverTarget, ObjectHoverTarget, SchemaHoverTarget>;

// What the controller found: the operation's JSON body (its success form is
// the typed result the language server converts) and, for a hover, whether a
// target was found.
struct CatalogResult {
    LspRequestKind kind = LspRequestKind::completion;
    boost::json::object body;
    bool hover_found = false;
    // For a completion: the result the language server converts.
    std::optional<completion::CompletionResult> completion;
    // For a hover that found one: its target.
    std::optional<HoverTarget> hover;
};
using CatalogAnswer = std::expected<CatalogResult, OwnerFailure>;
using CatalogResponder = base::async::OneshotSender<CatalogAnswer>;

struct PendingLspRequest {
    LspCatalogRequest request;
    LspRequestKind kind = LspRequestKind::completion;
    // The object-hover flag of a hover request.
    bool object_hover = false;
    std::optional<RelationshipsTarget> target;
    std::uint64_t generation = 0;
    CatalogResponder responder;
};

// The failure kind a body without a typed result stands for, by its `code`.
OwnerFailure failure_kind_for_code(const boost::json::object& body);

}  // namespace devoro::editor::controller
