// Query layout: WITH lists, set operators, query terms, SELECT clauses, FROM.

#include "DEVORO/src/formatting/query/query.hpp"

#include "DEVORO/src/formatting/layout_support.hpp"

namespace devoro::formatting {

using detail::check_level;
using detail::deeper;
using detail::own_line;
using detail::space_before;

// Lays out an optional WITH list and then the query terms joined by set operators. Subqueries,
// parenthesised terms and table expression bodies all come back here one level deeper. A stop can
// leave earlier parts in the plan, since nothing is rolled back at this level.
LayoutResult format_query_expression(const FormattingContext& ctx, std::size_t first, std::size_t end,
                                     const LineBreak& d, FormattingPlan& plan, WorkCounter& counter) {
    std::size_t start = first;
    // Runs again after a WITH list with start on the main query, and leaves the loop at the first
    // token that is not WITH.
    for (;;) {
        DEVORO_FMT_TRY(f, first_significant_token(ctx, start, end, counter));
        if (!f) return LayoutOutcome::not_handled();
        if (!is_keyword(ctx, *f, "WITH")) {
            start = *f;
            break;
        }
        // Common table expressions.
        DEVORO_FMT_TRY(p, first_significant_token(ctx, *f + 1, end, counter));
        if (p && is_keyword(ctx, *p, "RECURSIVE")) {
            DEVORO_FMT_TRY(q, first_significant_token(ctx, *p + 1, end, counter));
            p = q;
        }
        std::optional<std::size_t> main_query;
        for (;;) {
            if (!p) return LayoutOutcome::stopped_at(end);
            // First token of the current table expression. A missing AS, or an AS without a closed
            // group behind it, is reported at this position, so the stop falls before the whole
            // entry.
            const std::size_t cte = *p;
            std::optional<std::size_t> as;
            for (std::size_t i = cte; i < end; ++i) {
                DEVORO_FMT_CHECK(light(counter));
                if (ctx.token(i).is_character(U'(')) {
                    auto m = ctx.match_before(i, end);
                    if (!m) return LayoutOutcome::stopped_at(cte);
                    // A group before AS is the column list, as in "t (a, b) AS (...)". It is laid
                    // out inline at the current level.
                    DEVORO_FMT_TRY(columns, format_item_list(ctx, i + 1, *m, d, false, plan, counter));
                    if (!columns.is_complete()) return columns;
                    i = *m;
                    continue;
                }
                if (is_keyword(ctx, i, "AS")) {
                    as = i;
                    break;
                }
            }
            if (!as) return LayoutOutcome::stopped_at(cte);
            DEVORO_FMT_TRY(open, first_significant_token(ctx, *as + 1, end, counter));
            // The parenthesis has to be the next significant token after AS; any word in between
            // stops the layout at this entry.
            if (!open || !ctx.token(*open).is_character(U'(')) return LayoutOutcome::stopped_at(cte);
            auto close = ctx.match_before(*open, end);
            if (!close) return LayoutOutcome::stopped_at(cte);
            DEVORO_FMT_TRY(inner, first_significant_token(ctx, *open + 1, *close, counter));
            if (!inner) return LayoutOutcome::stopped_at(*open);
            DEVORO_FMT_CHECK(check_level(d));
            const LineBreak in = deeper(d);
            DEVORO_FMT_CHECK(own_line(plan, *inner, in, counter));
            // The body may itself start with WITH, which the recursive call handles. Its first
            // token has already been given its line, because the callee does not place one for it.
            DEVORO_FMT_TRY(body, format_query_expression(ctx, *open + 1, *close, in, plan, counter));
            if (!body.is_complete()) return body;
            DEVORO_FMT_CHECK(own_line(plan, *close, d, counter));
            DEVORO_FMT_TRY(after, first_significant_token(ctx, *close + 1, end, counter));
            // A WITH list needs a main query behind it, so running out of tokens after the last
            // body is a stop at the end and not a complete result.
            if (!after) return LayoutOutcome::stopped_at(end);
            // A comma leads to the next table expression, which starts a line at the same level.
            // Any other token is taken as the start of the main query.
            if (ctx.token(*after).is_character(U',')) {
                DEVORO_FMT_TRY(next, first_significant_token(ctx, *after + 1, end, counter));
                if (!next) return LayoutOutcome::stopped_at(end);
                DEVORO_FMT_CHECK(own_line(plan, *next, d, counter));
                p = next;
                continue;
            }
            main_query = after;
            break;
        }
        DEVORO_FMT_CHECK(own_line(plan, *main_query, d, counter));
        start = *main_query;
    }

    // Set operators between query terms.
    std::size_t term = start;
    // Only set operators at the top level divide the terms: groups and CASE expressions are
    // jumped, so a UNION inside a subquery is left to the recursive call for that subquery.
    for (std::size_t i = start; i < end; ++i) {
        DEVORO_FMT_CHECK(light(counter));
        const SqlToken& t = ctx.token(i);
        if (t.is_character(U'(')) {
            auto m = ctx.match_before(i, end);
            // With an unmatched parenthesis or an unclosed CASE the search ends, and the rest from
            // `term` on is passed on as one last term, where the layout can report its own stop.
            if (!m) break;
            i = *m;
            continue;
        }
        if (is_keyword(ctx, i, "CASE")) {
            DEVORO_FMT_TRY(e, skip_case_end(ctx, i, end, counter));
            if (!e) break;
            i = *e;
            continue;
        }
        if (!is_any_keyword(ctx, i, {"UNION", "EXCEPT", "INTERSECT"})) continue;
        // A term is laid out when the operator after it is found, so the plan fills from left to
        // right and a stop in this term leaves the operator untouched.
        DEVORO_FMT_TRY(left, format_query_term(ctx, term, i, d, plan, counter));
        if (!left.is_complete()) return left;
        DEVORO_FMT_CHECK(own_line(plan, i, d, counter));
        DEVORO_FMT_TRY(next, first_significant_token(ctx, i + 1, end, counter));
        if (next && is_any_keyword(ctx, *next, {"ALL", "DISTINCT"})) {
            DEVORO_FMT_CHECK(space_before(plan, *next, counter));
            DEVORO_FMT_TRY(after, first_significant_token(ctx, *next + 1, end, counter));
            // ALL or DISTINCT stays on the operator's line, and the next term begins with the
            // token after it.
            next = after;
        }
        if (!next) return LayoutOutcome::stopped_at(i);
        DEVORO_FMT_CHECK(own_line(plan, *next, d, counter));
        term = *next;
        // The loop's increment then lands exactly on the first token of the next term, so a '('
        // there is still seen and jumped. For "SELECT a UNION ALL SELECT b" the term starts at
        // token 4 and i is set to 3.
        i = *next - 1;
    }
    return format_query_term(ctx, term, end, d, plan, counter);
}

namespace {

// Lays out every clause of a list, each up to the next clause keyword or `end`.
LayoutResult format_clauses(const FormattingContext& ctx, const std::vector<query::SelectClause>& clauses,
                            std::size_t end, const LineBreak& d, FormattingPlan& plan, WorkCounter& counter) {
    for (std::size_t k = 0; k < clauses.size(); ++k) {
        // The clauses are in source order, so the keyword of the next one marks the end of this
        // one.
        const std::size_t clause_end = k + 1 < clauses.size() ? clauses[k + 1].keyword : end;
        DEVORO_FMT_TRY(r, query::format_clause(ctx, clauses[k], clause_end, d, plan, counter));
        if (!r.is_complete()) return r;
    }
    return LayoutOutcome::complete();
}

}  // namespace

// Lays out one operand of a set operator: a parenthesised query, VALUES or SELECT. Any other start
// is reported as not handled before the plan is touched. The first token gets no line break from
// here; that is up to the caller.
LayoutResult format_query_term(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                               FormattingPlan& plan, WorkCounter& counter) {
    DEVORO_FMT_TRY(f, first_significant_token(ctx, first, end, counter));
    if (!f) return LayoutOutcome::not_handled();
    if (ctx.token(*f).is_character(U'(')) {
        auto close = ctx.match_before(*f, end);
        if (!close) return LayoutOutcome::stopped_at(*f);
        DEVORO_FMT_TRY(query_inside, is_query_start(ctx, *f + 1, *close, counter));
        if (!query_inside) return LayoutOutcome::not_handled();
        DEVORO_FMT_TRY(inner, first_significant_token(ctx, *f + 1, *close, counter));
        DEVORO_FMT_CHECK(check_level(d));
        const LineBreak in = deeper(d);
        DEVORO_FMT_CHECK(own_line(plan, *inner, in, counter));
        DEVORO_FMT_TRY(body, format_query_expression(ctx, *f + 1, *close, in, plan, counter));
        if (!body.is_complete()) return body;
        DEVORO_FMT_CHECK(own_line(plan, *close, d, counter));
        // Clauses may follow a parenthesised query, as in "(SELECT a FROM t) ORDER BY a". They
        // belong to the outer level and are laid out at d.
        DEVORO_FMT_TRY(clauses, query::find_clauses(ctx, *close + 1, end, counter));
        return format_clauses(ctx, clauses, end, d, plan, counter);
    }
    if (is_keyword(ctx, *f, "VALUES")) {
        DEVORO_FMT_CHECK(check_level(d));
        // Each row is one item, because the commas between rows follow a closing parenthesis. The
        // rows get a line each, one level below VALUES.
        return format_item_list(ctx, *f + 1, end, deeper(d), true, plan, counter);
    }
    if (is_keyword(ctx, *f, "SELECT")) {
        std::size_t list_start = *f + 1;
        DEVORO_FMT_TRY(q, first_significant_token(ctx, list_start, end, counter));
        if (q && is_any_keyword(ctx, *q, {"ALL", "DISTINCT"})) {
            DEVORO_FMT_TRY(after, first_significant_token(ctx, *q + 1, end, counter));
            // Moving the list start past ALL or DISTINCT keeps that word on the SELECT line. If
            // nothing follows it the list is empty, and format_item_list stops at the end.
            list_start = after ? *after : end;
        }
        DEVORO_FMT_TRY(clauses, query::find_clauses(ctx, list_start, end, counter));
        // The select list runs to the first clause keyword. In "SELECT FROM t" it is empty, so the
        // layout stops before any clause is placed.
        const std::size_t list_end = clauses.empty() ? end : clauses.front().keyword;
        DEVORO_FMT_CHECK(check_level(d));
        DEVORO_FMT_TRY(list, format_item_list(ctx, list_start, list_end, deeper(d), true, plan, counter));
        if (!list.is_complete()) return list;
        return format_clauses(ctx, clauses, end, d, plan, counter);
    }
    return LayoutOutcome::not_handled();
}

LayoutResult format_from_clause(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                                FormattingPlan& plan, WorkCounter& counter) {
    // The first word of the join operator that ends at JOIN token j, not before `floor`.
    auto join_operator_start = [&](std::size_t j, std::size_t floor) {
        // Walks backwards over the words that belong to the operator. In "a LEFT OUTER JOIN b" it
        // goes from JOIN at 3 to 2 and 1, and stops at a. The floor keeps it from reaching into
        // tokens that were already dealt with.
        std::size_t start = j;
        for (auto p = ctx.previous_significant[j]; p && *p >= floor; p = ctx.previous_significant[*p]) {
            if (!is_any_keyword(ctx, *p, {"LEFT", "RIGHT", "FULL", "INNER", "OUTER", "CROSS", "EXCEPTION"})) break;
            start = *p;
        }
        return start;
    };
    // Lays out one table reference; an empty one (right after an ON condition) has nothing to lay out.
    auto table_reference = [&](std::size_t a, std::size_t b) -> LayoutResult {
        DEVORO_FMT_TRY(sig, first_significant_token(ctx, a, b, counter));
        if (!sig) return LayoutOutcome::complete();
        return format_expression(ctx, a, b, d, plan, counter);
    };

    // Start of the table reference that is still open. It is laid out when a JOIN, an ON or the
    // end of the clause closes it.
    std::size_t ref_start = first;
    for (std::size_t i = first; i < end; ++i) {
        DEVORO_FMT_CHECK(light(counter));
        const SqlToken& t = ctx.token(i);
        // There is no layout for these two, so the clause stops at the keyword and what was
        // planned before it stays.
        if (is_any_keyword(ctx, i, {"NATURAL", "LATERAL"})) return LayoutOutcome::stopped_at(i);
        if (t.is_character(U'(')) {
            auto m = ctx.match_before(i, end);
            if (!m) return LayoutOutcome::stopped_at(i);
            // Derived tables are jumped here and laid out as subqueries when the reference around
            // them goes through format_expression.
            i = *m;
            continue;
        }
        if (is_keyword(ctx, i, "JOIN")) {
            const std::size_t op = join_operator_start(i, ref_start);
            DEVORO_FMT_TRY(ref, table_reference(ref_start, op));
            if (!ref.is_complete()) return ref;
            // The break goes before the first word of the operator, so "LEFT OUTER JOIN" moves to
            // the new line together.
            DEVORO_FMT_CHECK(own_line(plan, op, d, counter));
            ref_start = i + 1;
            continue;
        }
        if (is_keyword(ctx, i, "ON")) {
            DEVORO_FMT_TRY(ref, table_reference(ref_start, i));
            if (!ref.is_complete()) return ref;
            // ON goes one level below d and its condition two, so the level is tested before
            // either step is taken.
            if (d.level >= kMaxBaseLevel) return std::unexpected(FormatFailure::Limit);
            DEVORO_FMT_CHECK(own_line(plan, i, deeper(d), counter));
            DEVORO_FMT_TRY(cond, first_significant_token(ctx, i + 1, end, counter));
            if (!cond) return LayoutOutcome::stopped_at(end);
            // The condition runs to the next join operator or the end.
            std::size_t cond_end = end;
            for (std::size_t j = *cond; j < end; ++j) {
                DEVORO_FMT_CHECK(light(counter));
                if (ctx.token(j).is_character(U'(')) {
                    if (auto m = ctx.match_before(j, end)) j = *m;
                    continue;
                }
                if (is_keyword(ctx, j, "JOIN")) {
                    // The condition has to end before LEFT or INNER, not at JOIN itself, or those
                    // words would become part of its last term.
                    cond_end = join_operator_start(j, *cond);
                    break;
                }
            }
            // Taken after ON has its line. If the condition stops without getting past its first
            // token, the space and everything planned for the condition are taken back, while the
            // break before ON stays.
            const PlanMark mark = plan.mark();
            DEVORO_FMT_CHECK(space_before(plan, *cond, counter));
            DEVORO_FMT_TRY(r, query::format_condition(ctx, *cond, cond_end, deeper(d, 2), plan, counter));
            if (!r.is_complete()) {
                if (!r.stopped_with_progress(*cond)) plan.restore(mark);
                return r;
            }
            ref_start = cond_end;
            // The next round begins at cond_end, the first word of the next join operator. When
            // its JOIN is reached, the reference from ref_start to the operator is empty, which
            // table_reference accepts.
            i = cond_end - 1;
            continue;
        }
    }
    return table_reference(ref_start, end);
}

}  // namespace devoro::formatting

namespace devoro::formatting::query {

using detail::check_level;
using detail::deeper;
using detail::own_line;
using detail::space_before;

// Lists the top-level clauses of a query in source order, each with its keyword and the start of
// its body. Clauses in subqueries are not found, because groups are jumped. An unmatched
// parenthesis or unclosed CASE ends the search with what was found so far.
std::expected<std::vector<SelectClause>, FormatFailure> find_clauses(const FormattingContext& ctx, std::size_t first,
                                                                     std::size_t end, WorkCounter& counter) {
    std::vector<SelectClause> clauses;
    std::size_t capacity = 0;
    bool from_found = false;
    auto add = [&](std::size_t keyword, std::size_t body, SelectClauseKind kind) -> Status {
        if (clauses.size() >= kMaxListEntries) return std::unexpected(FormatFailure::Limit);
        // Grows in the same way as split_items, with the charge made before the memory is
        // reserved.
        if (clauses.size() == capacity) {
            capacity = capacity == 0 ? 4 : std::min(capacity * 2, kMaxListEntries);
            DEVORO_FMT_CHECK(charge(counter, 24ull * capacity));
            clauses.reserve(capacity);
        }
        DEVORO_FMT_CHECK(charge(counter, 1));
        clauses.push_back(SelectClause{keyword, body, kind});
        return {};
    };
    for (std::size_t i = first; i < end; ++i) {
        DEVORO_FMT_CHECK(charge(counter, 1));
        const SqlToken& t = ctx.token(i);
        if (t.is_character(U'(')) {
            auto m = ctx.match_before(i, end);
            if (!m) break;
            i = *m;
            continue;
        }
        if (!t.is_word()) continue;
        if (is_keyword(ctx, i, "CASE")) {
            DEVORO_FMT_TRY(e, skip_case_end(ctx, i, end, counter));
            if (!e) break;
            i = *e;
            continue;
        }
        // Just the first FROM opens a clause, so the one in "a IS DISTINCT FROM b" within a WHERE
        // is not mistaken for another. INTO is likewise accepted only before FROM.
        if (!from_found && is_keyword(ctx, i, "FROM")) {
            from_found = true;
            DEVORO_FMT_CHECK(add(i, i + 1, SelectClauseKind::From));
        } else if (!from_found && is_keyword(ctx, i, "INTO")) {
            DEVORO_FMT_CHECK(add(i, i + 1, SelectClauseKind::Into));
        } else if (is_keyword(ctx, i, "WHERE")) {
            DEVORO_FMT_CHECK(add(i, i + 1, SelectClauseKind::Where));
        } else if (is_any_keyword(ctx, i, {"GROUP", "ORDER"})) {
            DEVORO_FMT_TRY(by, first_significant_token(ctx, i + 1, end, counter));
            // GROUP and ORDER count only with BY as the next significant token. The body then
            // starts after BY: for "GROUP BY a" the keyword is token 0 and the body token 2.
            if (by && is_keyword(ctx, *by, "BY")) {
                DEVORO_FMT_CHECK(add(
                    i, *by + 1, is_keyword(ctx, i, "GROUP") ? SelectClauseKind::GroupBy : SelectClauseKind::OrderBy));
            }
        } else if (is_keyword(ctx, i, "HAVING")) {
            DEVORO_FMT_CHECK(add(i, i + 1, SelectClauseKind::Having));
        } else if (is_keyword(ctx, i, "OFFSET")) {
            DEVORO_FMT_CHECK(add(i, i + 1, SelectClauseKind::Offset));
        } else if (is_keyword(ctx, i, "FETCH")) {
            DEVORO_FMT_CHECK(add(i, i + 1, SelectClauseKind::Fetch));
        } else if (is_keyword(ctx, i, "LIMIT")) {
            DEVORO_FMT_CHECK(add(i, i + 1, SelectClauseKind::Limit));
        }
    }
    return clauses;
}

// Puts the clause keyword on its own line and lays out the body according to its kind. `end` must
// be the next clause's keyword or the end of the term, because the body is taken to fill the whole
// range.
LayoutResult format_clause(const FormattingContext& ctx, const SelectClause& clause, std::size_t end,
                           const LineBreak& d, FormattingPlan& plan, WorkCounter& counter) {
    DEVORO_FMT_CHECK(own_line(plan, clause.keyword, d, counter));
    DEVORO_FMT_TRY(body, first_significant_token(ctx, clause.body_start, end, counter));
    if (!body) return LayoutOutcome::stopped_at(clause.body_start);
    // The mark comes after the keyword's break, so a rollback below undoes the body but leaves the
    // keyword on its own line.
    const PlanMark mark = plan.mark();
    LayoutOutcome r = LayoutOutcome::complete();
    switch (clause.kind) {
        case SelectClauseKind::From: {
            DEVORO_FMT_CHECK(space_before(plan, *body, counter));
            DEVORO_FMT_TRY(x, format_from_clause(ctx, *body, end, d, plan, counter));
            r = x;
            break;
        }
        case SelectClauseKind::Where:
        case SelectClauseKind::Having: {
            DEVORO_FMT_CHECK(check_level(d));
            // format_condition gives lines to the connectors but not to the first term, so the
            // break before the body has to be placed here.
            DEVORO_FMT_CHECK(own_line(plan, *body, deeper(d), counter));
            DEVORO_FMT_TRY(x, format_condition(ctx, *body, end, deeper(d), plan, counter));
            r = x;
            break;
        }
        case SelectClauseKind::GroupBy:
        case SelectClauseKind::OrderBy: {
            DEVORO_FMT_TRY(items, split_items(ctx, *body, end, counter));
            // A single item stays on the keyword's line, while two or more get a line each, one
            // level deeper. The count follows split_items, so "ORDER BY a, b" is broken up but
            // "ORDER BY 1, 2" counts as one item.
            if (items.size() < 2) {
                DEVORO_FMT_CHECK(space_before(plan, *body, counter));
                DEVORO_FMT_TRY(x, format_item_list(ctx, *body, end, d, false, plan, counter));
                r = x;
            } else {
                DEVORO_FMT_CHECK(check_level(d));
                DEVORO_FMT_TRY(x, format_item_list(ctx, *body, end, deeper(d), true, plan, counter));
                r = x;
            }
            break;
        }
        case SelectClauseKind::Into:
        case SelectClauseKind::Offset:
        case SelectClauseKind::Fetch:
        case SelectClauseKind::Limit:
            // These bodies get just the space after the keyword; the rest of their tokens is not
            // planned, so the rollback test below does not concern them.
            DEVORO_FMT_CHECK(space_before(plan, *body, counter));
            return LayoutOutcome::complete();
    }
    // A stop at or before the first body token means nothing useful was laid out, so the body's
    // entries are undone. With a body at token 10, a stop at 10 is rolled back, while a stop at 14
    // keeps the layout made so far.
    if (r.is_not_handled() || (r.is_stopped() && r.token <= *body)) plan.restore(mark);
    return r;
}

}  // namespace devoro::formatting::query
