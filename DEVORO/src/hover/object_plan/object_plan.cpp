/*
 * Works out from SQL text alone what the name under the cursor denotes, and narrows the answer to
 * a single catalog lookup. plan_object_hover asks plan_column_hover first and goes on to tables
 * and schemas only when that returns TryObject. Both locate the token under the cursor, move the
 * cursor to the end of the relevant name and let the statement analysis classify that spot. An
 * empty optional means there is nothing to show, while an error means the text or a position could
 * not be processed. The last functions vet a catalog answer and format column lines.
 */
#include "DEVORO/src/hover/object_plan/object_plan.hpp"

#include "DEVORO/src/sql/metadata/metadata.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::hover {

namespace {

bool is_name_token(const SqlToken& t) { return t.is_word() || t.kind == kind_value(SqlTokenKind::DelimitedIdentifier); }

// The index of the next non-comment token after `i`, or the size.
std::size_t next_significant(const std::vector<SqlToken>& tokens, std::size_t i) {
    // Steps past token i before looking, so the result is greater than i even when i itself is a
    // comment.
    ++i;
    while (i < tokens.size() && tokens[i].is_comment()) ++i;
    return i;
}

// The hover rules for a name token: closed Word or delimited identifier, not a
// function call, with a name, and no reserved word.
std::optional<std::string> hover_name_of(const std::vector<SqlToken>& tokens, std::size_t i, std::string_view text) {
    const SqlToken& t = tokens[i];
    if (!t.closed || !is_name_token(t)) return std::nullopt;
    std::size_t next = next_significant(tokens, i);
    if (next < tokens.size() && tokens[next].is_character(U'(')) return std::nullopt;
    auto name = tokenizer::identifier_name(t, text);
    // Only bare words are checked against the reserved list. A delimited identifier spelled like a
    // keyword remains a name.
    if (!name || (t.is_word() && tokenizer::is_reserved_word(*name))) return std::nullopt;
    return name;
}

// Looks for control characters in UTF-8 text: bytes below 0x20, DEL, and U+0080 to U+009F, which
// are encoded as C2 followed by 80 to 9F. For example C2 85 is found, while C2 A0, a no-break
// space, is not.
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    }
    return false;
}

// Works on a copy, so the caller's request keeps the real cursor, which plan_object_hover still
// reads after the column attempt.
analysis::SqlAnalysisRequest moved_request(const analysis::SqlAnalysisRequest& request, TextPosition cursor) {
    analysis::SqlAnalysisRequest fresh = request;
    fresh.cursor = cursor;
    return fresh;
}

}  // namespace

std::expected<std::optional<HoverName>, SqlTextError> name_at_cursor(std::string_view text, TextPosition cursor,
                                                                  const tokenizer::DocumentStatements* statements) {
    auto offset = text::position_to_offset(text, cursor);
    if (!offset) return std::unexpected(offset.error());
    auto tokens = tokenizer::tokenize_statement_around(text, *offset, statements);
    if (!tokens) return std::unexpected(tokens.error());
    // Token ranges are half open. For a name at bytes 0 to 3, offset 2 is on it and offset 3 is
    // not, so a cursor just behind a name finds the next token or none.
    std::size_t i = 0;
    while (i < tokens->size() && !((*tokens)[i].start <= *offset && (*tokens)[i].end > *offset)) ++i;
    if (i == tokens->size()) return std::nullopt;
    auto name = hover_name_of(*tokens, i, text);
    if (!name) return std::nullopt;
    HoverName hover;
    hover.name = std::move(*name);
    std::size_t next = next_significant(*tokens, i);
    // A slash counts as a separator here whatever the naming mode; plan_object_hover applies the
    // stricter test itself.
    if (next < tokens->size() && ((*tokens)[next].is_character(U'.') || (*tokens)[next].is_character(U'/'))) {
        std::size_t member = next_significant(*tokens, next);
        // A separator without a closed name behind it leaves has_member false, and the hovered
        // name is still returned.
        if (member < tokens->size() && (*tokens)[member].closed && is_name_token((*tokens)[member])) {
            auto range = text::position_at(text, (*tokens)[member].start, (*tokens)[member].end);
            if (!range) return std::unexpected(range.error());
            hover.has_member = true;
            hover.member_range = *range;
        }
    }
    auto range = text::position_at(text, (*tokens)[i].start, (*tokens)[i].end);
    if (!range) return std::unexpected(range.error());
    hover.range = *range;
    return hover;
}

std::expected<std::optional<ColumnHoverOutcome>, SqlTextError> plan_column_hover(
    const analysis::SqlAnalysisRequest& request, std::uint8_t mode, bool allow_slash) {
    if (request.text.size() > analysis::kMaxDocumentBytes) return std::unexpected(SqlTextError::DocumentLimit);
    auto name = name_at_cursor(request.text, request.cursor, request.statements.get());
    if (!name) return std::unexpected(name.error());
    if (!*name) return std::nullopt;
    const HoverName& hovered = **name;
    ColumnHoverOutcome outcome;
    // The analysis describes the name that ends at the cursor, so the cursor goes to the end of
    // the whole name. With A.B and the cursor on A, it goes to the end of B.
    auto cursor = hovered.has_member ? hovered.member_range.end : hovered.range.end;
    auto analyzed = analysis::analyze_statement(moved_request(request, cursor), mode, &outcome.target, allow_slash);
    if (!analyzed) return std::unexpected(analyzed.error());
    outcome.analysis = std::move(*analyzed);
    const auto& a = outcome.analysis;
    // Must come before the has_member test below, or a qualified table name such as APP.ORDERS
    // would be dropped instead of being passed on as TryObject.
    if (a.context == analysis::AnalysisContext::Tables) {
        outcome.kind = ColumnHoverKind::TryObject;
        return outcome;
    }
    // The range comparison makes sure that the analysis speaks of exactly the hovered token and
    // not of some neighbouring text.
    if (a.context != analysis::AnalysisContext::Columns || hovered.has_member || a.replace_range != hovered.range)
        return std::nullopt;
    using analysis::ColumnTargetKind;
    // Issues take precedence over the target kind. They give Unresolved when derived columns are
    // involved and otherwise no hover at all.
    if (!a.issues.empty()) {
        if (!a.derived_columns) return std::nullopt;
        outcome.kind = ColumnHoverKind::Unresolved;
    } else if (outcome.target.kind == ColumnTargetKind::Empty) {
        outcome.kind = ColumnHoverKind::NoColumn;
    } else if (outcome.target.kind == ColumnTargetKind::NoCatalog) {
        outcome.kind = a.derived_columns ? ColumnHoverKind::Unresolved : ColumnHoverKind::NoColumn;
    } else if (outcome.target.kind == ColumnTargetKind::Catalog) {
        // When derived columns are in play, a catalog target is reported as NoColumn, so no lookup
        // is planned for it.
        outcome.kind = a.derived_columns ? ColumnHoverKind::NoColumn : ColumnHoverKind::Catalog;
    } else if (mode == 3) {
        // The dereference relies on target.origin being set for each target kind that gets past
        // the branches above in this mode.
        const auto& origin = *outcome.target.origin;
        if (origin.column.empty()) return std::nullopt;
        outcome.kind = ColumnHoverKind::Resolved;
        outcome.origin = origin;
        outcome.display_name = tokenizer::qualified_name(
            origin.schema ? std::optional<std::string_view>(*origin.schema) : std::nullopt, origin.object);
    } else {
        outcome.kind = ColumnHoverKind::NoColumn;
    }
    return outcome;
}

// Accepts a catalog answer only if all three names are usable and free of control characters, the
// type has 1 to 128 bytes, and the stamps fit the snapshot. The first stamp must match and the
// second must be strictly lower: 4/7 passes against snapshot 4/8, but 4/8 does not.
bool is_presentable_catalog_object(const CatalogObjectAnswer& object) {
    for (const auto* name : {&object.schema, &object.name, &object.system_name}) {
        if (!scope::is_usable_name(*name) || has_control(*name)) return false;
    }
    if (object.type.empty() || object.type.size() > 128 || has_control(object.type)) return false;
    return object.stamp_first == object.snapshot_first && object.stamp_second < object.snapshot_second;
}

}  // namespace devoro::hover

namespace devoro::hover::object_plan {

// Produces a plan with exactly one need, for a column, an object or a schema. Whenever the
// analysis leaves more than one reading or does not match the hovered text, it returns nothing
// rather than guess.
std::expected<std::optional<HoverPlan>, SqlTextError> plan_object_hover(const analysis::SqlAnalysisRequest& request,
                                                                        std::uint8_t mode) {
    auto column = plan_column_hover(request, mode, false);
    if (!column) return std::unexpected(column.error());
    if (!*column) return std::nullopt;
    ColumnHoverOutcome& outcome = **column;
    if (outcome.kind == ColumnHoverKind::Catalog) {
        const auto& a = outcome.analysis;
        // A single ColumnNeed is required, because a plan may trigger only one lookup.
        if (!a.column_names.empty() || !a.join_sources.empty() || a.needs.size() != 1 ||
            !std::holds_alternative<analysis::ColumnNeed>(a.needs[0])) {
            return std::nullopt;
        }
        // Copied first because the analysis is moved into the plan before the range member is
        // initialized.
        auto range = a.replace_range;
        return HoverPlan{std::move(outcome.analysis), ColumnTargetPlan{}, range, request.system_naming};
    }
    if (outcome.kind == ColumnHoverKind::Resolved) {
        const auto& origin = *outcome.origin;
        // An origin without a schema falls back to the default schema; with neither there is
        // nothing to look up.
        std::optional<std::string> schema = origin.schema ? origin.schema : request.default_schema;
        if (!schema) return std::nullopt;
        auto range = outcome.analysis.replace_range;
        // Replaces the needs collected by the analysis with one lookup for the column's origin.
        outcome.analysis.needs = {analysis::ColumnNeed{*schema, origin.object, origin.column}};
        return HoverPlan{std::move(outcome.analysis), ColumnTargetPlan{}, range, request.system_naming};
    }
    if (outcome.kind != ColumnHoverKind::TryObject) return std::nullopt;

    const std::string_view text = request.text;
    auto hovered = name_at_cursor(text, request.cursor, request.statements.get());
    if (!hovered) return std::unexpected(hovered.error());
    if (!*hovered) return std::nullopt;
    auto offset = text::position_to_offset(text, request.cursor);
    if (!offset) return std::unexpected(offset.error());
    // name_at_cursor returns no token index, so the statement is tokenized again to reach the
    // tokens after the name.
    auto tokens_or = tokenizer::tokenize_statement_around(text, *offset, request.statements.get());
    if (!tokens_or) return std::unexpected(tokens_or.error());
    const std::vector<SqlToken>& tokens = *tokens_or;
    std::size_t i = 0;
    while (i < tokens.size() && !(tokens[i].start <= *offset && tokens[i].end > *offset)) ++i;
    if (i == tokens.size()) return std::nullopt;

    bool hovered_qualifier = false;
    std::size_t target = i;
    std::size_t next = i + 1;
    while (next < tokens.size() && tokens[next].is_comment()) ++next;
    // A slash separates qualifier and object only under system naming; otherwise the hovered token
    // itself stays the target.
    if (next < tokens.size() &&
        (tokens[next].is_character(U'.') || (tokens[next].is_character(U'/') && request.system_naming))) {
        std::size_t member = next + 1;
        while (member < tokens.size() && tokens[member].is_comment()) ++member;
        if (member >= tokens.size()) return std::nullopt;
        auto member_range = text::position_at(text, tokens[member].start, tokens[member].end);
        if (!member_range) return std::unexpected(member_range.error());
        // The member must pass the same rules as a hovered name, so the qualifier of a function
        // call such as APP.F( gives no hover.
        if (!hover_name_of(tokens, member, text)) return std::nullopt;
        hovered_qualifier = true;
        // Even when the qualifier is hovered, the analysis runs at the member, since only there
        // does it report an object need that carries the schema.
        target = member;
    }
    auto target_range = text::position_at(text, tokens[target].start, tokens[target].end);
    if (!target_range) return std::unexpected(target_range.error());
    auto analyzed = analysis::analyze_statement(moved_request(request, target_range->end), mode, nullptr, false);
    if (!analyzed) return std::unexpected(analyzed.error());
    analysis::StatementAnalysis a = std::move(*analyzed);
    // Anything beyond a plain table position, such as CTE names, join sources or derived columns,
    // could give the name another meaning, so the hover is dropped.
    if (a.context != analysis::AnalysisContext::Tables || a.replace_range != *target_range || !a.issues.empty() ||
        !a.column_names.empty() || !a.cte_names.empty() || !a.join_sources.empty() || a.derived_columns) {
        return std::nullopt;
    }
    const std::string& name = (*hovered)->name;
    std::variant<ColumnTargetPlan, ObjectTargetPlan, SchemaTargetPlan> plan_target;
    std::string schema;
    // Three cases follow: the name itself is read as a schema, the name is an object, or the name
    // qualifies an object.
    if (a.schema_names && !hovered_qualifier) {
        if (a.needs.size() != 1) return std::nullopt;
        const auto* need = std::get_if<analysis::SchemaNeed>(&a.needs[0]);
        if (!need || need->prefix != name) return std::nullopt;
        schema = name;
        plan_target = SchemaTargetPlan{name};
        a.needs = {analysis::SchemaNeed{name}};
    } else {
        if (a.needs.size() != 1) return std::nullopt;
        const auto* need = std::get_if<analysis::ObjectNeed>(&a.needs[0]);
        if (!need) return std::nullopt;
        if (!hovered_qualifier) {
            if (need->prefix != name) return std::nullopt;
            // An unqualified object is accepted only if the schema chosen by the analysis is the
            // request's default schema.
            if (!a.qualified && !(request.default_schema && *request.default_schema == need->schema))
                return std::nullopt;
            // need points into a.needs, so the schema is copied out before that vector is
            // replaced.
            schema = need->schema;
            plan_target = ObjectTargetPlan{need->schema, name};
            a.needs = {analysis::ObjectNeed{schema, name}};
        } else {
            // For APP.ORDERS with the cursor on APP, the need found at ORDERS must name schema
            // APP; the plan then looks up the schema, not the table.
            if (!a.qualified || need->schema != name) return std::nullopt;
            schema = name;
            plan_target = SchemaTargetPlan{name};
            a.needs = {analysis::SchemaNeed{name}};
        }
    }
    // Covers all three cases above, as each of them sets schema. Session schemas and the library
    // list *LIBL name no fixed catalog schema.
    if (sql::metadata::is_session_schema(schema) || schema == "*LIBL") return std::nullopt;
    // Reads a.schema_names, so it has to be computed before a is moved into the plan.
    const bool library_object = request.system_naming && !a.schema_names;
    return HoverPlan{std::move(a), std::move(plan_target), (*hovered)->range, library_object};
}

}  // namespace devoro::hover::object_plan

namespace devoro::analysis {

// Returns one line per call and advances the iterator. Both spans share one running index: with 2
// columns in first and 3 in second, index 3 reads second[1]. Once both are used up the index stays
// put, and further calls keep returning nothing.
std::optional<std::string> column_type_detail(ColumnDetailIterator& columns) {
    const CatalogColumn* column = nullptr;
    if (columns.index < columns.first.size()) {
        column = &columns.first[columns.index];
    } else if (columns.index - columns.first.size() < columns.second.size()) {
        column = &columns.second[columns.index - columns.first.size()];
    } else {
        return std::nullopt;
    }
    ++columns.index;
    // Attributes are appended only when present, so a decimal column may end in "DECIMAL, numeric
    // precision: 9, numeric scale: 2", followed by a tab and "No".
    std::string line = tokenizer::quote_identifier(column->name, false) + "\t" + column->type_name;
    if (column->character_length) line += ", character length: " + std::to_string(*column->character_length);
    if (column->numeric_precision) line += ", numeric precision: " + std::to_string(*column->numeric_precision);
    if (column->numeric_scale) line += ", numeric scale: " + std::to_string(*column->numeric_scale);
    line += column->nullable ? "\tYes" : "\tNo";
    return line;
}

}  // namespace devoro::analysis
