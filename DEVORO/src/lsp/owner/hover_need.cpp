// The catalog answer a hover can take, decided from the text alone before
// the owner is asked, and the test of the owner's answer against it.

#include "DEVORO/src/lsp/owner/owner.hpp"

#include "DEVORO/src/hover/object_plan/object_plan.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::lsp {

namespace {

// The four limit errors become limitReached, which owner_refusal_error answers with -32803. The
// rest, such as InvalidPosition, fall to the default and become invalidRequest, answered with
// -32602. A limit error added to SqlTextError later needs its own case here, or it is reported as
// invalid parameters.
LspBridgeStatus refusal_of(SqlTextError error) {
    switch (error) {
        case SqlTextError::DocumentLimit:
        case SqlTextError::StatementLimit:
        case SqlTextError::TokenLimit:
        case SqlTextError::NestingLimit:
            return LspBridgeStatus::limitReached;
        default:
            return LspBridgeStatus::invalidRequest;
    }
}

}  // namespace

bool accepts_target(const std::optional<HoverCatalogNeed>& need, const HoverTargetNames& target) {
    if (!need) return false;
    switch (need->kind) {
        case HoverNeedKind::ColumnOfNamedObject:
            // A need without a schema accepts the column in whatever schema the owner found it,
            // because the text left the schema open. With the schema given, all three names must
            // match: a need for A.T.C refuses a target B.T.C.
            return target.kind == HoverTargetKind::Column && (!need->schema || target.schema.is(*need->schema)) &&
                   target.object.is(need->object) && target.column.is(need->column);
        case HoverNeedKind::ColumnNamedByHoveredText:
            return target.kind == HoverTargetKind::Column && target.column.is(need->hovered);
        // The kind is tested along with the name because a target carries several names: a column
        // of object T also has T as its object name, and must not pass for the object itself.
        case HoverNeedKind::ObjectOrSchemaNamedByHoveredText:
            return (target.kind == HoverTargetKind::Object && target.object.is(need->hovered)) ||
                   (target.kind == HoverTargetKind::Schema && target.schema.is(need->hovered));
        case HoverNeedKind::Unanswerable:
            return false;
    }
    return false;
}

std::expected<std::optional<HoverTarget>, SqlTextError> hover_target_at(
    std::string_view text, std::uint32_t line, std::uint32_t character, const tokenizer::DocumentStatements* statements) {
    auto name = hover::name_at_cursor(text, TextPosition{line, character}, statements);
    if (!name) return std::unexpected(name.error());
    // An empty result inside a successful one means there is no catalog name here, which is not an
    // error. The error test has to come first, since reading the inner optional is only valid on
    // success.
    if (!*name) return std::nullopt;
    return HoverTarget{std::move((*name)->name), (*name)->range};
}

// Works in two stages: hover_target_at first finds the name, then plan_column_hover decides what
// the catalog could say about it. If either finds nothing, the result is none. That differs from a
// need left Unanswerable, where a name was found but accepts_target will refuse every target.
std::expected<std::optional<HoverCatalogNeed>, LspBridgeStatus> hover_analysis(
    const analysis::SqlAnalysisRequest& request, std::uint8_t selector, bool allow_slash) {
    auto target = hover_target_at(request.text, request.cursor.line, request.cursor.character,
                                  request.statements.get());
    if (!target) return std::unexpected(refusal_of(target.error()));
    if (!*target) return std::nullopt;
    auto outcome = hover::plan_column_hover(request, selector, allow_slash);
    if (!outcome) return std::unexpected(refusal_of(outcome.error()));
    if (!*outcome) return std::nullopt;
    HoverCatalogNeed need;
    // Set before the switch so that each kind of need carries the hovered name, and because the
    // projected text below is built from it.
    need.hovered = std::move((*target)->text);
    switch ((*outcome)->kind) {
        case hover::ColumnHoverKind::Catalog:
            need.kind = HoverNeedKind::ColumnNamedByHoveredText;
            break;
        case hover::ColumnHoverKind::TryObject:
            need.kind = HoverNeedKind::ObjectOrSchemaNamedByHoveredText;
            break;
        case hover::ColumnHoverKind::Resolved: {
            const auto& origin = (*outcome)->origin;
            // Leaving here keeps the default kind, Unanswerable: a resolved column without a known
            // origin, or under a selector other than 3, takes no catalog answer.
            if (selector != kEditorOwnerKind || !origin) break;
            need.kind = HoverNeedKind::ColumnOfNamedObject;
            need.schema = origin->schema;
            need.object = origin->object;
            need.column = origin->column;
            // The query column as the statement projects it: its name, with
            // the correlation or derived-table name that qualifies it there.
            const auto& qualifier = (*outcome)->target.qualifier;
            need.projected = tokenizer::qualified_name(
                qualifier ? std::optional<std::string_view>(*qualifier) : std::nullopt, need.hovered);
            break;
        }
        case hover::ColumnHoverKind::Unresolved:
        case hover::ColumnHoverKind::NoColumn:
            break;
    }
    return need;
}

std::expected<std::optional<HoverCatalogNeed>, LspBridgeStatus> hover_catalog_need(
    const RequestStamp& stamp, std::string_view text, std::uint8_t selector,
    tokenizer::SharedDocumentStatements statements) {
    const analysis::SqlAnalysisRequest request{.document_id = stamp.documentId,
                                               .document_revision = stamp.documentRevision,
                                               .request_id = stamp.requestId,
                                               .context_id = stamp.contextId,
                                               .context_revision = stamp.contextRevision,
                                               .cursor = stamp.cursor,
                                               .text = std::string(text),
                                               .statements = std::move(statements)};
    // The slash separator is allowed here whatever the selector is; a caller that needs it refused
    // has to call hover_analysis directly.
    return hover_analysis(request, selector, true);
}

}  // namespace devoro::lsp
