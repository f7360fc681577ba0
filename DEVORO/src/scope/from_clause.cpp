// The FROM clause of one SELECT block: its table references, correlation names,
// join syntax and, in navigation mode, the qualifiers used in ON conditions.

#include <algorithm>

#include "DEVORO/src/scope/scope.hpp"
#include "DEVORO/src/scope/token_ops.hpp"
#include "DEVORO/src/sql/metadata/metadata.hpp"
#include "DEVORO/src/syntax/condition.hpp"

namespace devoro::scope {

using namespace detail;

namespace {

// Indices of the skeleton tokens (depth 0, and the parentheses of each top-level group).
std::expected<std::vector<std::size_t>, ScopeStatus> skeleton_indices(TokenSpan tokens) {
    // A parenthesized group leaves exactly two neighbouring entries, its "(" and its ")". For FROM
    // ( SELECT A ) X, the token indices 0 to 5 shrink to 0, 1, 4, 5.
    std::vector<std::size_t> skeleton;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Groups are jumped over as a whole, so a ")" met here has no opening partner.
        if (is_close(*tokens[i])) return std::unexpected(kUnsupportedScope);
        skeleton.push_back(i);
        if (is_open(*tokens[i])) {
            auto close = matching_parenthesis(tokens, i);
            if (!close) return std::unexpected(close.error());
            skeleton.push_back(*close);
            // The loop's ++i then continues behind the closing parenthesis.
            i = *close;
        }
    }
    return skeleton;
}

bool is_join_word(const SqlToken& t, std::string_view text) {
    for (std::string_view k : {"INNER", "LEFT", "RIGHT", "FULL", "OUTER", "CROSS"}) {
        if (kw(t, text, k)) return true;
    }
    return false;
}

// Words such as LEFT or ON are word tokens too; without this test "T1 LEFT JOIN T2" would give T1
// the alias LEFT.
bool ends_item_without_alias(const SqlToken& t, std::string_view text) {
    if (is_char(t, U',')) return true;
    for (std::string_view k : {"ON", "USING", "JOIN", "INNER", "LEFT", "RIGHT", "FULL", "OUTER", "CROSS"}) {
        if (kw(t, text, k)) return true;
    }
    return false;
}

// *LIBL is refused as a default schema only under system naming; otherwise the value is used as it
// stands.
bool usable_default_schema(const StatementContext& context) {
    return context.default_schema && !(context.system_naming && *context.default_schema == "*LIBL");
}

ColumnSet empty_set() { return ColumnSet{}; }

}  // namespace

// Records the schema and object as a source. The schema enters the lineage entry only when period
// is true; a slash-qualified name or one completed from the default schema passes false and is
// entered there by object name alone.
ColumnsOrStatus catalog_table_reference(ScopeBuilder& builder, const std::string& schema, const std::string& object,
                                        bool period) {
    if (sql::metadata::is_session_schema(schema)) return std::unexpected(kTemporaryScope);
    ColumnSet set;
    set.sources.emplace_back(schema, object);
    if (builder.catalog_sources) {
        if (!charge(builder.work, 3)) return std::unexpected(kUnsupportedScope);
        CatalogTable table{object, period ? std::optional<std::string>(schema) : std::nullopt};
        set.source = std::make_shared<const ColumnSource>(std::move(table));
    }
    return set;
}

// Leaves the sources list empty, since no schema is known, and carries just the object name as
// lineage.
ColumnsOrStatus unqualified_catalog_reference(ScopeBuilder& builder, const std::string& object) {
    if (!charge(builder.work, 2)) return std::unexpected(kUnsupportedScope);
    ColumnSet set;
    set.source = std::make_shared<const ColumnSource>(CatalogTable{object, std::nullopt});
    return set;
}

// Takes a fixed charge and returns the index just after JOIN. LEFT OUTER JOIN at index 4 gives
// next = 7 with a condition needed; CROSS JOIN at 4 gives 6 with none.
std::expected<JoinOperator, ScopeStatus> parse_join_operator(TokenSpan tokens, std::size_t index, std::string_view text,
                                                             std::uint64_t& work) {
    if (!charge(work, 32)) return std::unexpected(kCandidateLimit);
    std::size_t i = index;
    auto at = [&](std::string_view k) { return i < tokens.size() && kw(*tokens[i], text, k); };
    bool needs_condition = true;
    if (at("LEFT") || at("RIGHT") || at("FULL")) {
        ++i;
        if (at("OUTER")) ++i;
    } else if (at("INNER")) {
        ++i;
    } else if (at("CROSS")) {
        ++i;
        needs_condition = false;
    }
    if (!at("JOIN")) return std::unexpected(kUnsupportedScope);  // also OUTER after INNER, CROSS or nothing
    return JoinOperator{i + 1, needs_condition};
}

// Returns the index in the given tokens, not in a skeleton, where the condition stops: at a comma
// or join word outside parentheses, or at the end of the tokens.
std::expected<std::size_t, ScopeStatus> join_condition_end(TokenSpan tokens, std::size_t start, std::string_view text,
                                                           std::uint64_t& work) {
    std::uint64_t count = start < tokens.size() ? tokens.size() - start : 0;
    // The division keeps 8 * count from overflowing before it is charged.
    if (count > UINT64_MAX / 8 || !charge(work, 8 * count)) return std::unexpected(kCandidateLimit);
    long depth = 0;
    for (std::size_t i = start; i < tokens.size(); ++i) {
        const SqlToken& t = *tokens[i];
        if (is_open(t)) {
            if (++depth > 32) return std::unexpected(kUnsupportedScope);
        } else if (is_close(t)) {
            // A ")" without its "(" inside the condition is refused, and so is a "(" still open
            // after the loop.
            if (--depth < 0) return std::unexpected(kUnsupportedScope);
        } else if (depth == 0 &&
                   (is_char(t, U',') || kw(t, text, "JOIN") || kw(t, text, "INNER") || kw(t, text, "LEFT") ||
                    kw(t, text, "RIGHT") || kw(t, text, "FULL") || kw(t, text, "CROSS"))) {
            return i;
        }
    }
    if (depth != 0) return std::unexpected(kUnsupportedScope);
    return tokens.size();
}

// Reads the items between FROM and the next clause keyword from left to right. Each round reads
// one item, then its correlation name, then whatever links it to the next item. Navigation mode is
// stricter about joins and records definitions and uses as it goes; the other mode resolves
// columns and skips over join conditions. Indices i, j, from and end count skeleton entries, while
// sk maps them to positions in tokens.
ReferencesOrStatus scope_from_clause(ScopeBuilder& builder, TokenSpan tokens, const References& visible_ctes,
                                     const std::vector<std::string>& forbidden, const References& outer, unsigned depth,
                                     bool stop, std::uint64_t stop_position) {
    const std::string_view text = builder.text();
    const bool nav = builder.navigating();
    if (stop && !charge(builder.work, tokens.size())) return std::unexpected(kUnsupportedScope);
    auto sk_or = skeleton_indices(tokens);
    if (!sk_or) return std::unexpected(sk_or.error());
    const std::vector<std::size_t>& sk = *sk_or;
    TokenList sk_tokens;
    sk_tokens.reserve(sk.size());
    for (std::size_t i : sk) sk_tokens.push_back(tokens[i]);
    // Takes a skeleton index; passing a position in tokens would read the wrong token.
    auto tok = [&](std::size_t skeleton_index) -> const SqlToken& { return *tokens[sk[skeleton_index]]; };

    std::size_t from = sk.size();
    for (std::size_t j = 0; j < sk.size(); ++j) {
        if (kw(tok(j), text, "FROM")) {
            from = j;
            break;
        }
    }
    if (from == sk.size()) return std::unexpected(kIncompleteSource);
    // A second FROM outside parentheses is refused instead of guessing which one counts.
    for (std::size_t j = from + 1; j < sk.size(); ++j) {
        if (kw(tok(j), text, "FROM")) return std::unexpected(kUnsupportedScope);
    }
    // Without a later clause keyword, the FROM clause runs to the end of the skeleton.
    std::size_t end = sk.size();
    for (std::size_t j = from + 1; j < sk.size(); ++j) {
        if (is_clause_keyword(tok(j), text)) {
            end = j;
            break;
        }
    }
    // The same end as a position in tokens, needed where join conditions are read in full.
    const std::size_t end_full = end < sk.size() ? sk[end] : tokens.size();
    // Refuses RIGHT or FULL anywhere after a LATERAL in this clause, before an item is read.
    if (builder.lateral_allowed) {
        bool lateral_seen = false;
        for (std::size_t j = from + 1; j < end; ++j) {
            if (kw(tok(j), text, "LATERAL")) lateral_seen = true;
            else if (lateral_seen && (kw(tok(j), text, "RIGHT") || kw(tok(j), text, "FULL")))
                return std::unexpected(kUnsupportedScope);
        }
    }
    if (from + 1 == end) return std::unexpected(kIncompleteSource);

    References refs;
    bool condition_join_seen = false;
    bool had_comma = false;
    bool had_parenthesized = false;
    bool item_needs_condition = false;
    std::size_t i = from + 1;
    // i stands on the first token of an item at the top of each round, and each path that
    // continues sets it there again.
    while (true) {
        // A trailing comma or JOIN ends up here, because nothing follows it before the end of the
        // clause.
        if (i >= end) return std::unexpected(kIncompleteSource);
        const SqlToken& first = tok(i);
        // Returns only the references to the left of the stop position; the item that starts there
        // is not included.
        if (stop && first.start == stop_position) return refs;

        TableReference ref;
        std::size_t j = i;  // skeleton index after the item
        std::optional<std::size_t> derived_open;
        bool lateral = false;
        bool handled = false;

        // Without lateral_allowed, neither this branch nor the LATERAL one applies, and the word
        // is read below as an ordinary table name.
        if (kw(first, text, "JSON_TABLE") && i + 1 < end && is_open(tok(i + 1))) {
            if (nav) return std::unexpected(kUnsupportedScope);
            if (builder.lateral_allowed) {
                auto json = json_table_columns(builder, tokens, sk[i + 1]);
                if (!json) return std::unexpected(json.error());
                ref.columns = std::move(json->columns);
                // Three skeleton entries are used up: the word and its two parentheses.
                j = i + 3;
                handled = true;
            }
        } else if (kw(first, text, "LATERAL") && builder.lateral_allowed) {
            if (i + 1 >= end) return std::unexpected(kIncompleteSource);
            if (nav || !is_open(tok(i + 1))) return std::unexpected(kUnsupportedScope);
            derived_open = i + 1;
            lateral = true;
        } else if (is_open(first)) {
            derived_open = i;
        }

        if (derived_open) {
            if (nav) {
                // In navigation mode, a derived table may not be the right side of a join that
                // needs a condition.
                if (item_needs_condition) return std::unexpected(kUnsupportedScope);
                had_parenthesized = true;
            }
            std::size_t open = sk[*derived_open];
            auto close = matching_parenthesis(tokens, open);
            if (!close) return std::unexpected(close.error());
            References inner_outer;
            // LATERAL lets the inner query see the items to its left. They go before the outer
            // references, so a search from the front meets the nearer name first.
            if (lateral) inner_outer = refs;
            inner_outer.insert(inner_outer.end(), outer.begin(), outer.end());
            // Passes just the tokens between the parentheses and goes one level deeper.
            auto inner = scope_query(builder, tokens.subspan(open + 1, *close - open - 1), false, 0, visible_ctes,
                                     forbidden, inner_outer, depth + 1);
            if (!inner) return std::unexpected(inner.error());
            auto set = derive_column_set(builder, *inner, {});
            if (!set) return std::unexpected(set.error());
            ref.columns = std::move(*set);
            // Skips both parentheses, which are neighbours in the skeleton. The name stays empty,
            // so a correlation name has to follow.
            j = *derived_open + 2;
        } else if (!handled) {
            const SqlToken* name_token = &first;
            auto name = checked_name(name_token, text);
            if (!name) return std::unexpected(name.error());
            if (nav) {
                auto checked = checked_definition_name(name_token, text);
                if (!checked) return std::unexpected(checked.error());
            }
            j = i + 1;
            bool qualified = false;
            bool slash = false;
            std::string schema;
            std::string object = *name;
            // A slash separates schema and object only under system naming or when slash_qualifier
            // is set; otherwise it is left for the checks after the item.
            if (j < end && (is_char(tok(j), U'.') ||
                            (is_char(tok(j), U'/') && (builder.slash_qualifier || builder.context.system_naming)))) {
                qualified = true;
                slash = is_char(tok(j), U'/');
                const SqlToken* object_token = j + 1 < end ? &tok(j + 1) : nullptr;
                auto object_name = checked_name(object_token, text);
                if (!object_name) return std::unexpected(object_name.error());
                if (nav) {
                    auto checked = checked_definition_name(object_token, text);
                    if (!checked) return std::unexpected(checked.error());
                }
                schema = std::move(*name);
                object = std::move(*object_name);
                j += 2;
            }
            if (qualified) {
                if (nav) {
                    // Navigation needs names and positions only, so tables outside the query get
                    // an empty column set.
                    ref.columns = empty_set();
                } else if (slash && builder.slash_qualifier) {
                    ref.columns = unqualified_catalog_reference(builder, object);
                } else {
                    ref.columns = catalog_table_reference(builder, schema, object, !slash);
                }
                if (!ref.columns) return std::unexpected(ref.columns.error());
            } else {
                // Tested before the common table expressions, so a forbidden name is refused even
                // if one of that name is visible. Qualified names skip both tests.
                if (std::find(forbidden.begin(), forbidden.end(), object) != forbidden.end())
                    return std::unexpected(kUnsupportedScope);
                // Searched from the back, so the entry added last wins when two share a name.
                auto cte = std::find_if(visible_ctes.rbegin(), visible_ctes.rend(),
                                        [&](const TableReference& r) { return r.name == object; });
                if (cte != visible_ctes.rend()) {
                    if (!cte->columns) return std::unexpected(cte->columns.error());
                    ref.columns = cte->columns;
                    if (nav) {
                        if (!cte->definition) return std::unexpected(kUnsupportedScope);
                        // Ties this use of the name to the definition of the common table
                        // expression.
                        ScopeStatus s = record_reference(builder, *cte->definition, first.start, first.end);
                        if (s != kScopeSuccess) return std::unexpected(s);
                        ref.definition = cte->definition;
                    }
                } else if (nav) {
                    ref.columns = empty_set();
                } else {
                    const StatementContext& ctx = builder.context;
                    // The order matters: a usable default schema wins, then a lineage entry by
                    // object name alone, and only when neither applies does the naming mode choose
                    // the error.
                    if (usable_default_schema(ctx)) {
                        ref.columns = catalog_table_reference(builder, *ctx.default_schema, object, false);
                    } else if (builder.catalog_sources) {
                        ref.columns = unqualified_catalog_reference(builder, object);
                    } else if (ctx.system_naming) {
                        return std::unexpected(kUnsupportedScope);
                    } else {
                        return std::unexpected(kUnverifiedDefaultSchema);
                    }
                    if (!ref.columns) return std::unexpected(ref.columns.error());
                }
            }
            // The name is the object without its schema, so S1.T and S2.T clash below unless one
            // of them has a correlation name.
            ref.name = object;
        }

        // Correlation name.
        if (j < end) {
            const SqlToken& next = tok(j);
            const SqlToken* alias_token = nullptr;
            bool has_alias = false;
            // After AS, the next token is taken as the name whatever it is, and checked_name
            // judges it. Without AS, the token must be a word or delimited name that neither ends
            // the item nor starts a clause.
            if (kw(next, text, "AS")) {
                alias_token = j + 1 < end ? &tok(j + 1) : nullptr;
                has_alias = true;
                j += 2;
            } else if (!ends_item_without_alias(next, text) && (next.is_word() || is_delimited(next)) &&
                       !is_clause_keyword(next, text)) {
                alias_token = &next;
                has_alias = true;
                j += 1;
            }
            if (has_alias) {
                auto alias = checked_name(alias_token, text);
                if (!alias) return std::unexpected(alias.error());
                if (nav) {
                    auto id = define_name(builder, *alias_token, alias_token->end, DefinitionKind::CorrelationName);
                    if (!id) return std::unexpected(id.error());
                    // Replaces a definition taken from a common table expression, so qualifiers in
                    // ON conditions lead to the correlation name.
                    ref.definition = *id;
                }
                ref.name = std::move(*alias);
            }
        }
        // Catches a derived table, LATERAL item or JSON_TABLE without a correlation name.
        if (ref.name.empty()) return std::unexpected(kIncompleteSource);
        // "FROM T, T" is refused, while "FROM T A, T B" passes.
        for (const auto& r : refs) {
            if (r.name == ref.name) return std::unexpected(kUnsupportedScope);
        }
        if (refs.size() >= kMaxFromReferences) return std::unexpected(kUnsupportedScope);
        refs.push_back(std::move(ref));

        // Between items.
        if (nav) {
            // This flag was set by the join operator read in the previous round, so the item just
            // added is the right side of that join.
            if (item_needs_condition) {
                if (j >= end || !kw(tok(j), text, "ON")) return std::unexpected(kUnsupportedScope);
                if (!charge(builder.work, tokens.size() + end)) return std::unexpected(kUnsupportedScope);
                const std::size_t condition_start = sk[j] + 1;
                // Cut at end_full so that the condition cannot run on into WHERE or a later
                // clause.
                auto condition_end = join_condition_end(tokens.first(end_full), condition_start, text, builder.work);
                if (!condition_end) return std::unexpected(condition_end.error());
                TokenSpan condition = tokens.subspan(condition_start, *condition_end - condition_start);
                auto ranges = syntax::condition_qualifiers(condition, text, builder.work);
                if (!ranges) return std::unexpected(status_of(ranges.error()));
                // scan is not reset between ranges, so each token is visited at most once. This
                // relies on the ranges coming in ascending order; one out of order would not be
                // found and would be refused.
                std::size_t scan = condition_start;
                for (const auto& [start, stop_offset] : *ranges) {
                    const SqlToken* qualifier = nullptr;
                    for (; scan < *condition_end; ++scan) {
                        if (!charge(builder.work, 1)) return std::unexpected(kUnsupportedScope);
                        if (tokens[scan]->start == start && tokens[scan]->end == stop_offset) {
                            qualifier = tokens[scan];
                            ++scan;
                            break;
                        }
                    }
                    if (qualifier == nullptr) return std::unexpected(kUnsupportedScope);
                    auto name = checked_definition_name(qualifier, text);
                    if (!name) return std::unexpected(name.error());
                    // The cost grows with the qualifier and with the names it is compared to: a
                    // qualifier of length 2 against references A and B costs 6 + 24 + 2 + 2 = 34.
                    std::uint64_t cost = 3 * qualifier->length() + 24;
                    for (const auto& r : refs) cost += r.name.size() + 1;
                    if (!charge(builder.work, cost)) return std::unexpected(kUnsupportedScope);
                    // Searches the items read so far, including the one just joined. A qualifier
                    // that names a later item or an outer query is therefore unknown.
                    auto match = std::find_if(refs.begin(), refs.end(),
                                              [&](const TableReference& r) { return r.name == *name; });
                    if (match == refs.end()) return std::unexpected(kUnknownQualifier);
                    // A plain table without a correlation name has no definition in the text, so
                    // there is nothing to record.
                    if (match->definition) {
                        ScopeStatus s = record_reference(builder, *match->definition, qualifier->start, qualifier->end);
                        if (s != kScopeSuccess) return std::unexpected(s);
                    }
                }
                // Turns the position in tokens back into a skeleton index. With sk = {0, 1, 2, 9,
                // 10} and a condition end of 10, j becomes 4.
                j = std::lower_bound(sk.begin(), sk.end(), *condition_end) - sk.begin();
                item_needs_condition = false;
            } else if (j < end && (kw(tok(j), text, "ON") || kw(tok(j), text, "USING"))) {
                // A condition is refused where no join asked for one, for example after CROSS
                // JOIN.
                return std::unexpected(kUnsupportedScope);
            }
            if (j >= end) return refs;
            if (is_char(tok(j), U',')) {
                // Navigation refuses commas mixed with joins that need a condition; this catches
                // the comma coming second, and the check after the join operator catches it coming
                // first.
                if (condition_join_seen) return std::unexpected(kUnsupportedScope);
                had_comma = true;
                i = j + 1;
                continue;
            }
            // Gets the skeleton's own tokens, so that the returned index is a skeleton index like
            // i.
            auto join = parse_join_operator(sk_tokens, j, text, builder.work);
            if (!join) return std::unexpected(join.error());
            if (join->needs_condition && (had_comma || had_parenthesized)) return std::unexpected(kUnsupportedScope);
            if (join->needs_condition) condition_join_seen = true;
            item_needs_condition = join->needs_condition;
            i = join->next;
            continue;
        }

        if (j >= end) return refs;
        // The condition is skipped unread up to the next JOIN or comma. Commas inside parentheses,
        // as in USING (A, B), are not in the skeleton and do not stop it, and a LEFT before the
        // next JOIN is skipped along with the condition.
        if (kw(tok(j), text, "ON") || kw(tok(j), text, "USING")) {
            while (j < end && !kw(tok(j), text, "JOIN") && !is_char(tok(j), U',')) ++j;
            if (j >= end) return refs;
            if (kw(tok(j), text, "JOIN")) {
                i = j + 1;
                continue;
            }
        }
        if (is_char(tok(j), U',')) {
            i = j + 1;
            if (builder.catalog_sources) {
                std::size_t m = j + 1;
                if (m < end && kw(tok(m), text, "LEFT")) {
                    ++m;
                    if (m < end && kw(tok(m), text, "OUTER")) ++m;
                    // Accepts a gap in unfinished text such as "FROM A, LEFT JOIN LATERAL (...)
                    // X": the missing item is passed over, the shape is marked partial and reading
                    // resumes at LATERAL.
                    if (m + 2 < end && kw(tok(m), text, "JOIN") && kw(tok(m + 1), text, "LATERAL") &&
                        is_open(tok(m + 2))) {
                        if (!charge(builder.work, 5)) return std::unexpected(kUnsupportedScope);
                        builder.partial_shape = true;
                        i = m + 1;
                    }
                }
            }
            continue;
        }
        while (j < end && is_join_word(tok(j), text)) ++j;
        // Join words before this point are skipped without checking their order.
        if (j < end && !kw(tok(j), text, "JOIN")) return std::unexpected(kUnsupportedScope);
        // If the clause ends right after a join word, as in "FROM A LEFT", this puts i past the
        // end and the next round reports an incomplete source.
        i = j + 1;
    }
}

}  // namespace devoro::scope
