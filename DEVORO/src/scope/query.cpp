// The query-level walk: WITH list, the SELECT block, and the descent into the
// common table expression or subquery around a position.

#include <algorithm>

#include "DEVORO/src/scope/scope.hpp"
#include "DEVORO/src/scope/token_ops.hpp"

namespace devoro::scope {

using namespace detail;

namespace {

bool starts_query(const SqlToken& t, std::string_view text) { return kw(t, text, "SELECT") || kw(t, text, "WITH"); }

// `main_start` is the index of the first token after the list. Each entry's body is a subspan of
// the tokens passed in, so it is indexed from the body's own first token.
struct WithList {
    std::vector<CteEntry> entries;
    std::size_t main_start = 0;
};

// Reads the WITH list that starts at token 0 (the keyword WITH).
std::expected<WithList, ScopeStatus> read_with_list(ScopeBuilder& builder, TokenSpan tokens) {
    const std::string_view text = builder.text();
    WithList list;
    std::size_t i = 1;
    // Each pass reads one entry: name, optional column list, AS, parenthesised body. The only way
    // round again is a comma with at least one token after it.
    while (true) {
        if (i >= tokens.size()) return std::unexpected(kIncompleteSource);
        const SqlToken& name_token = *tokens[i];
        auto name = checked_name(&name_token, text);
        if (!name) return std::unexpected(name.error());
        // Two entries of one list may not share a name, since later lookups and removals go by
        // name alone.
        for (const auto& e : list.entries) {
            if (e.name == *name) return std::unexpected(kUnsupportedScope);
        }
        ++i;
        CteEntry entry;
        entry.name = std::move(*name);
        if (i < tokens.size() && is_open(*tokens[i])) {
            auto close = matching_parenthesis(tokens, i);
            if (!close) return std::unexpected(close.error());
            std::size_t part_start = i + 1;
            long depth = 0;
            // The closing parenthesis ends the last column name. Each part must be exactly one
            // token, so `()`, `(a,)` and `(a b)` are all refused, while `(a, b)` gives two names.
            for (std::size_t j = i + 1; j <= *close; ++j) {
                const SqlToken& t = *tokens[j];
                bool at_end = j == *close;
                if (at_end || (depth == 0 && is_char(t, U','))) {
                    if (j - part_start != 1) return std::unexpected(kUnsupportedScope);
                    auto column = checked_name(tokens[part_start], text);
                    if (!column) return std::unexpected(column.error());
                    if (builder.navigating()) {
                        auto checked = checked_definition_name(tokens[part_start], text);
                        if (!checked) return std::unexpected(checked.error());
                    }
                    if (std::find(entry.column_names.begin(), entry.column_names.end(), *column) !=
                        entry.column_names.end()) {
                        return std::unexpected(kUnsupportedScope);
                    }
                    if (entry.column_names.size() >= kMaxColumns) return std::unexpected(kCandidateLimit);
                    entry.column_names.push_back(std::move(*column));
                    part_start = j + 1;
                    continue;
                }
                if (is_open(t)) ++depth;
                if (is_close(t)) --depth;
            }
            i = *close + 1;
        }
        // The opening parenthesis must follow AS directly, so a modifier such as MATERIALIZED
        // between them is unsupported.
        if (i + 1 >= tokens.size() || !kw(*tokens[i], text, "AS") || !is_open(*tokens[i + 1])) {
            return std::unexpected(kUnsupportedScope);
        }
        std::size_t open = i + 1;
        auto close = matching_parenthesis(tokens, open);
        if (!close) return std::unexpected(close.error());
        // Only a navigating builder records a definition; otherwise `entry.definition` keeps its
        // initial value.
        if (builder.navigating()) {
            auto id = define_name(builder, name_token, tokens[*close]->end, DefinitionKind::CommonTableExpression);
            if (!id) return std::unexpected(id.error());
            entry.definition = *id;
        }
        // The body leaves out both parentheses. Their start offsets are kept separately so that
        // `scope_query` can test a source position against the body without the token list.
        entry.body = tokens.subspan(open + 1, *close - open - 1);
        entry.open_start = tokens[open]->start;
        entry.close_start = tokens[*close]->start;
        list.entries.push_back(std::move(entry));
        i = *close + 1;
        if (i + 1 < tokens.size() && is_char(*tokens[i], U',')) {
            ++i;
            continue;
        }
        break;
    }
    list.main_start = i;
    // This guarantees that the caller's `main` has at least one token, so reading `main[0]` is
    // valid. A dangling comma at the end also lands here, because a comma is not a word.
    if (i >= tokens.size() || !tokens[i]->is_word()) return std::unexpected(kUnsupportedStatement);
    return list;
}

std::vector<std::string> visible_names(const References& visible, const std::vector<std::string>& forbidden) {
    std::vector<std::string> names;
    for (const auto& r : visible) {
        if (std::find(forbidden.begin(), forbidden.end(), r.name) == forbidden.end()) names.push_back(r.name);
    }
    return names;
}

}  // namespace

// With `position_mode` set, the call goes down into the innermost query around `position` and
// returns that query's scope directly; the enclosing scopes are never built. Without it, the scope
// of `tokens` itself is returned and `position` is unused. `outer` holds the table references of
// enclosing queries that this one may see.
ScopeOrStatus scope_query(ScopeBuilder& builder, TokenSpan tokens, bool position_mode, std::uint64_t position,
                          const References& visible_ctes, const std::vector<std::string>& forbidden,
                          const References& outer, unsigned depth) {
    const std::string_view text = builder.text();
    if (!charge(builder.work, tokens.size()) || depth > kMaxDepth) return std::unexpected(kUnsupportedScope);
    // The cost of the lists is paid before they are copied below. A visible entry named `t` with
    // columns `id` and `qty` costs 2 + 3 + 4 = 9.
    if (builder.navigating()) {
        std::uint64_t cost = 0;
        for (const auto& r : visible_ctes) {
            cost += r.name.size() + 1;
            if (r.columns) {
                for (const auto& c : r.columns->columns) cost += c.size() + 1;
            }
        }
        for (const auto& f : forbidden) cost += f.size() + 1;
        for (const auto& r : outer) cost += r.name.size() + 1;
        if (!charge(builder.work, cost)) return std::unexpected(kUnsupportedScope);
    }
    References working_visible = visible_ctes;
    std::vector<std::string> working_forbidden = forbidden;
    if (tokens.empty()) return std::unexpected(kUnsupportedStatement);

    TokenSpan main = tokens;
    if (kw(*tokens[0], text, "WITH")) {
        auto list = read_with_list(builder, tokens);
        if (!list) return std::unexpected(list.error());
        auto& entries = list->entries;
        if (builder.navigating()) {
            std::uint64_t cost = 0;
            for (const auto& e : entries) {
                cost += e.name.size() + e.body.size();
                for (const auto& c : e.column_names) cost += c.size() + 1;
            }
            if (!charge(builder.work, cost)) return std::unexpected(kUnsupportedScope);
        }
        const std::vector<std::string> names = collect_entry_names(entries);
        // Entries are handled in written order because each one becomes visible only to the
        // entries after it and to the main query.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            CteEntry& entry = entries[i];
            if (builder.navigating()) {
                std::uint64_t cost = 0;
                for (const auto& f : working_forbidden) cost += f.size() + 1;
                for (std::size_t j = i; j < names.size(); ++j) cost += names[j].size() + 1;
                if (!charge(builder.work, cost)) return std::unexpected(kUnsupportedScope);
            }
            // An entry's body may use neither its own name nor a later one. For entries a, b and
            // c, the body of b sees a as visible and has b and c forbidden.
            std::vector<std::string> body_forbidden = working_forbidden;
            body_forbidden.insert(body_forbidden.end(), names.begin() + static_cast<std::ptrdiff_t>(i), names.end());
            // The range runs from just after the opening parenthesis up to just before the closing
            // one. With parentheses at offsets 10 and 30, positions 11 to 30 descend. The empty
            // outer list means a body sees no tables of the surrounding query.
            if (position_mode && position > entry.open_start && position <= entry.close_start) {
                return scope_query(builder, entry.body, true, position, working_visible, body_forbidden, {}, depth + 1);
            }
            ColumnsOrStatus columns = std::unexpected(kUnsupportedScope);
            auto body = scope_query(builder, entry.body, false, 0, working_visible, body_forbidden, {}, depth + 1);
            if (!body) {
                columns = std::unexpected(body.error());
            } else {
                columns = derive_column_set(builder, *body, entry.column_names);
                // A declared column list replaces the derived names only when the select list has
                // the same number of items and no unresolved `sources` remain. `t(a, b)` over
                // `SELECT x, y` can fit; over `SELECT x` it is unsupported.
                if (columns && !entry.column_names.empty()) {
                    bool fits = columns->sources.empty() &&
                                split_select_items(body->visible_tokens, text).size() == entry.column_names.size();
                    if (!fits) {
                        columns = std::unexpected(kUnsupportedScope);
                    } else {
                        columns->columns = entry.column_names;
                        if (builder.catalog_sources) columns->source.reset();
                    }
                }
                if (columns) columns->derived = true;
            }
            // When not navigating, a failed body does not end the walk. The entry is still added
            // under its name, carrying the error in place of its columns.
            if (builder.navigating() && !columns) return std::unexpected(columns.error());
            // Both removals come before the push, so from here on the name means this entry: an
            // inherited one of the same name is hidden, and an inherited ban on the name is
            // lifted.
            remove_references_named(working_visible, entry.name);
            remove_equal_names(working_forbidden, entry.name);
            working_visible.push_back(TableReference{entry.definition, entry.name, std::move(columns)});
        }
        main = tokens.subspan(list->main_start);
    }

    if (!kw(*main[0], text, "SELECT")) return std::unexpected(kUnsupportedStatement);
    auto skeleton = outer_tokens(main);
    if (!skeleton) return std::unexpected(skeleton.error());
    // Starting at 1 skips the leading SELECT, which would otherwise match the list below.
    for (std::size_t i = 1; i < skeleton->size(); ++i) {
        const SqlToken& t = *(*skeleton)[i];
        for (std::string_view k : {"UNION", "INTERSECT", "EXCEPT", "INTO", "SELECT", "WITH"}) {
            if (kw(t, text, k)) return std::unexpected(kUnsupportedScope);
        }
    }
    // Navigation accepts a narrower query shape, so these clauses are refused at this level before
    // any references are recorded.
    if (builder.navigating()) {
        if (!charge(builder.work, skeleton->size())) return std::unexpected(kUnsupportedScope);
        for (TokenRef t : *skeleton) {
            for (std::string_view k : {"WHERE", "USING", "GROUP", "ORDER", "HAVING", "FETCH", "OFFSET"}) {
                if (kw(*t, text, k)) return std::unexpected(kUnsupportedScope);
            }
        }
    }
    // A failure here is deliberately not returned at once. The descent below can still go on
    // without these references, and otherwise the error is stored in the scope for the caller to
    // read.
    ReferencesOrStatus from =
        scope_from_clause(builder, main, working_visible, working_forbidden, outer, depth, false, 0);

    if (position_mode) {
        for (std::size_t i = 0; i + 1 < main.size(); ++i) {
            if (!is_open(*main[i])) continue;
            auto close = matching_parenthesis(main, i);
            if (!close) return std::unexpected(close.error());
            // For a parenthesis that opens no query, the scan simply moves to the next token, so a
            // subquery nested inside it is still found.
            if (!starts_query(*main[i + 1], text)) continue;
            // A subquery that does not contain the position is jumped over whole, including any
            // queries inside it.
            if (position < main[i]->end || position > main[*close]->start) {
                i = *close;
                continue;
            }
            // `k` marks where the item begins, at LATERAL if present and otherwise at the
            // parenthesis, so that the token before it shows which kind of place the subquery
            // stands in.
            std::size_t k = i;
            bool lateral = false;
            if (builder.lateral_allowed && k > 0 && kw(*main[k - 1], text, "LATERAL")) {
                --k;
                lateral = true;
            }
            bool derived = false;
            if (k > 0) {
                const SqlToken& before = *main[k - 1];
                if (kw(before, text, "FROM") || kw(before, text, "JOIN")) {
                    derived = true;
                } else if (is_char(before, U',')) {
                    bool from_open = false;
                    for (TokenRef t : *skeleton) {
                        if (t->start >= main[k]->start) break;
                        if (kw(*t, text, "FROM")) from_open = true;
                        else if (is_clause_keyword(*t, text)) from_open = false;
                    }
                    derived = from_open;
                }
            }
            if (lateral && !derived) return std::unexpected(kUnsupportedScope);
            // What the inner query sees depends on its place. A lateral one gets the references
            // gathered up to its own start, an expression subquery gets the whole FROM clause if
            // that resolved, and a plain derived table gets none of its siblings.
            References inner_outer;
            if (lateral) {
                auto left = scope_from_clause(builder, main, working_visible, working_forbidden, outer, depth, true,
                                              main[k]->start);
                if (!left) return std::unexpected(left.error());
                inner_outer = std::move(*left);
            } else if (!derived && from) {
                inner_outer = *from;
            }
            // The enclosing references go at the end, so the nearest query's tables come first in
            // the list.
            inner_outer.insert(inner_outer.end(), outer.begin(), outer.end());
            return scope_query(builder, main.subspan(i + 1, *close - i - 1), true, position, working_visible,
                               working_forbidden, inner_outer, depth + 1);
        }
    }

    QueryScope scope;
    // Nested query bodies are dropped but both parentheses stay, so `a IN (SELECT b, c FROM u)`
    // becomes `a IN ( )`. Commas inside a subquery therefore cannot add to the item count taken
    // when a declared column list is matched.
    for (std::size_t i = 0; i < main.size(); ++i) {
        scope.visible_tokens.push_back(main[i]);
        if (is_open(*main[i]) && i + 1 < main.size() && starts_query(*main[i + 1], text)) {
            auto close = matching_parenthesis(main, i);
            if (!close) return std::unexpected(close.error());
            scope.visible_tokens.push_back(main[*close]);
            i = *close;
        }
    }
    // A name still forbidden at this point is left out, even if an entry of that name is in the
    // visible list.
    scope.cte_names = visible_names(working_visible, working_forbidden);
    scope.outer_references = outer;
    scope.from_references = std::move(from);
    // The work total is copied before references are recorded, so it does not include whatever
    // that step adds.
    scope.work_at_end = builder.work;
    scope.partial_shape = builder.partial_shape;
    // This runs last because it takes the scope with its tokens and references already filled in.
    // Any status other than success discards the scope.
    if (builder.navigating()) {
        ScopeStatus s = record_select_references(builder, scope);
        if (s != kScopeSuccess) return std::unexpected(s);
    }
    return scope;
}

}  // namespace devoro::scope
