// The columns that a derived table or common table expression produces, from the
// select list of its query, and where each comes from when that is known.

#include <algorithm>

#include "DEVORO/src/analysis/qualifier.hpp"
#include "DEVORO/src/scope/scope.hpp"
#include "DEVORO/src/scope/token_ops.hpp"

namespace devoro::scope {

using namespace detail;

namespace {

bool holds_from(const TokenList& skeleton, std::string_view text) {
    return std::any_of(skeleton.begin(), skeleton.end(), [&](TokenRef t) { return kw(*t, text, "FROM"); });
}

// Tests only the token count and the middle dot; callers still have to check the outer two tokens.
bool is_dotted(TokenSpan item) { return item.size() == 3 && is_char(*item[1], U'.'); }

// The catalog origin of a named output column; a status ends the derivation.
std::expected<std::optional<ColumnOriginTarget>, ScopeStatus> column_origin(ScopeBuilder& builder,
                                                                            const QueryScope& inner,
                                                                            TokenSpan expression) {
    // There are three outcomes: an error ends the whole derivation, an empty optional means the
    // origin is not known, and otherwise the cached lookup decides.
    const std::string_view text = builder.text();
    // Remembered so that the probe charge of 1 can be taken back once the real cost is known.
    const std::uint64_t before = builder.work;
    if (!charge(builder.work, 1)) return std::unexpected(kUnsupportedScope);
    std::optional<std::string> qualifier;
    const SqlToken* column_token = nullptr;
    if (is_dotted(expression)) {
        auto q = checked_name(expression[0], text);
        if (!q) return std::unexpected(q.error());
        qualifier = std::move(*q);
        column_token = expression[2];
    } else if (expression.size() == 1) {
        column_token = expression[0];
    } else {
        return std::nullopt;
    }
    if (!(column_token->is_word() || is_delimited(*column_token)) || !column_token->closed) return std::nullopt;
    auto column = checked_name(column_token, text);
    if (!column) return std::unexpected(column.error());
    if (column_token->is_word() && tokenizer::is_reserved_word(*column)) return std::nullopt;
    if (!inner.from_references) {
        ScopeStatus s = inner.from_references.error();
        // These two failures only make the origin unknown; other failures of the FROM clause end
        // the derivation.
        if (s == kUnsupportedScope || s == kUnknownQualifier) return std::nullopt;
        return std::unexpected(s);
    }
    const References& own = *inner.from_references;
    // Replaces the probe charge with the cost of the search: 2 own and 1 outer reference cost 4
    // units in total. Running out here leaves the origin unknown instead of failing.
    builder.work = before;
    if (!charge(builder.work, own.size() + inner.outer_references.size() + 1)) return std::nullopt;
    const TableReference* ref = nullptr;
    if (qualifier) {
        // Own references are searched before outer ones and the first match is kept, so an inner
        // name hides an equal outer one.
        for (const auto* list : {&own, &inner.outer_references}) {
            for (const auto& r : *list) {
                if (!ref && r.name == *qualifier) ref = &r;
            }
        }
    } else if (own.size() == 1) {
        // A column without a qualifier is traced only when there is exactly one own reference;
        // with two or more, its table is left undecided.
        ref = &own.front();
    }
    if (!ref || !ref->columns) return std::nullopt;
    return analysis::find_cached_column(ref->columns->source, *column, builder.work);
}

}  // namespace

// Adds the columns and sources of an expanded "*" to the target and refuses duplicates of either.
// A refusal leaves the target partly filled: merging {B, A} into {A} adds B and then fails on A,
// so callers must drop the target on failure. The source's lineage is not carried over.
ScopeStatus merge_column_sets(ColumnSet& target, const ColumnSet& source) {
    for (const auto& c : source.columns) {
        if (std::find(target.columns.begin(), target.columns.end(), c) != target.columns.end())
            return kUnsupportedScope;
        target.columns.push_back(c);
    }
    for (const auto& p : source.sources) {
        if (std::find(target.sources.begin(), target.sources.end(), p) != target.sources.end())
            return kUnsupportedScope;
        target.sources.push_back(p);
    }
    target.irregular = target.irregular || source.irregular;
    if (target.columns.size() > kMaxColumns || target.sources.size() > kMaxSources) return kCandidateLimit;
    return kScopeSuccess;
}

// Walks the select items in order; each one adds a named column, expands a "*" or marks the set as
// irregular or nameless. Names from explicit_names replace the item's own name by position. When
// catalog_sources is on, origins are gathered alongside, one for each named item.
ColumnsOrStatus derive_column_set(ScopeBuilder& builder, const QueryScope& inner,
                                  std::span<const std::string> explicit_names) {
    const std::string_view text = builder.text();
    const bool lineage = builder.catalog_sources;
    auto skeleton = outer_tokens(inner.visible_tokens);
    if (!skeleton) return std::unexpected(skeleton.error());
    // A query without FROM may go on; its items can still have names.
    if (holds_from(*skeleton, text) && !inner.from_references) return std::unexpected(inner.from_references.error());

    ColumnSet set;
    set.derived = true;
    ColumnOrigins origins;
    bool expansion_seen = false;
    bool nameless_seen = false;
    auto items = split_select_items(inner.visible_tokens, text);
    for (std::size_t t = 0; t < items.size(); ++t) {
        TokenSpan item = items[t];
        if (lineage && !charge(builder.work, item.size() + 1)) return std::unexpected(kUnsupportedScope);
        // DISTINCT or ALL is cut off before the item is measured, so that "DISTINCT A" counts as
        // one token. It is expected only on the first item; with lineage on, a later one makes the
        // set irregular.
        if (!item.empty() && tokenizer::is_keyword_distinct_or_all(*item[0], text)) {
            item = item.subspan(1);
            if (lineage && t != 0) set.irregular = true;
        }
        auto item_skeleton = outer_tokens(item);
        if (!item_skeleton) return std::unexpected(item_skeleton.error());

        std::optional<std::string> name;
        TokenSpan expression = item;
        bool expansion = false;
        bool partial_empty = false;
        bool as_found = false;
        // Searches backwards and stops at the last AS in the item's skeleton.
        for (std::size_t k = item_skeleton->size(); k-- > 0;) {
            if (!kw(*(*item_skeleton)[k], text, "AS")) continue;
            as_found = true;
            // AS introduces an alias only with exactly one skeleton token behind it. In "A + 1 AS
            // B" the skeleton has 5 tokens and AS sits at k = 3, so 3 + 2 == 5 holds.
            if (k + 2 == item_skeleton->size()) {
                auto alias = checked_name(item.back(), text);
                if (!alias) return std::unexpected(alias.error());
                name = std::move(*alias);
                // k counts skeleton tokens, so the AS token has to be found again in the full item
                // before the expression can be cut there.
                auto as_at = std::find(item.begin(), item.end(), (*item_skeleton)[k]);
                expression = item.first(static_cast<std::size_t>(as_at - item.begin()));
            } else {
                set.irregular = true;
            }
            break;
        }
        if (!as_found) {
            if (auto alias = implicit_alias(item, text)) {
                name = std::move(*alias);
                expression = item.first(item.size() - 1);
            } else if (item.size() == 1) {
                const SqlToken& only = *item[0];
                if (only.is_word() || is_delimited(only)) {
                    auto n = checked_name(&only, text);
                    if (!n) return std::unexpected(n.error());
                    name = std::move(*n);
                } else if (is_char(only, U'*')) {
                    if (!inner.from_references) return std::unexpected(inner.from_references.error());
                    // An unqualified "*" is expanded only for a single reference.
                    if (inner.from_references->size() != 1) return std::unexpected(kUnsupportedScope);
                    const auto& ref = inner.from_references->front();
                    if (!ref.columns) return std::unexpected(ref.columns.error());
                    ScopeStatus s = merge_column_sets(set, *ref.columns);
                    if (s != kScopeSuccess) return std::unexpected(s);
                    expansion = true;
                }
            } else if (is_dotted(item)) {
                auto q = checked_name(item[0], text);
                if (!q) return std::unexpected(q.error());
                // The qualifier is resolved even for a plain column, so an unresolved one fails
                // the whole derivation.
                auto found = analysis::resolve_qualifier(inner, std::string_view(*q));
                if (!found) return std::unexpected(found.error());
                const SqlToken& third = *item[2];
                if (third.is_word() || is_delimited(third)) {
                    auto n = checked_name(&third, text);
                    if (!n) return std::unexpected(n.error());
                    name = std::move(*n);
                } else if (is_char(third, U'*')) {
                    ScopeStatus s = merge_column_sets(set, *found);
                    if (s != kScopeSuccess) return std::unexpected(s);
                    expansion = true;
                }
            } else if (item.size() == 0 || item.size() == 2) {
                // With lineage on, an empty item at the end, as in "SELECT A,", is taken as a list
                // still being typed: the shape is marked partial, but the set stays regular. It
                // must not be the only item, and no explicit names may be given.
                if (lineage && item.empty() && t + 1 == items.size() && t != 0 && explicit_names.empty()) {
                    builder.partial_shape = true;
                    partial_empty = true;
                } else {
                    set.irregular = true;
                }
            }
        }
        if (!explicit_names.empty()) {
            // More select items than explicit names is an error.
            if (t >= explicit_names.size()) return std::unexpected(kUnsupportedScope);
            name = explicit_names[t];
        }
        if (lineage) {
            if (expansion) expansion_seen = true;
            if (!name && !partial_empty) nameless_seen = true;
        }
        // Expanded items without an explicit name leave here; their columns were already merged
        // into the set.
        if (!name) continue;
        // Also catches a name that an earlier "*" brought in.
        if (std::find(set.columns.begin(), set.columns.end(), *name) != set.columns.end())
            return std::unexpected(kUnsupportedScope);
        if (lineage) {
            auto origin = column_origin(builder, inner, expression);
            if (!origin) return std::unexpected(origin.error());
            origins.push_back(ColumnOrigin{*name, std::move(*origin)});
        }
        if (set.columns.size() >= kMaxColumns) return std::unexpected(kCandidateLimit);
        set.columns.push_back(std::move(*name));
    }
    // The origins are published only when they describe the complete column list. An expansion
    // adds columns without origins and a nameless item has no entry, so either of them leaves
    // source unset.
    if (explicit_names.empty() && lineage && !expansion_seen && !nameless_seen && !set.irregular) {
        if (!charge(builder.work, 1)) return std::unexpected(kUnsupportedScope);
        set.source = std::make_shared<const ColumnSource>(std::move(origins));
    }
    return set;
}

}  // namespace devoro::scope
