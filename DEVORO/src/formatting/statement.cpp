/*
 * Lays out one SQL statement by adding spaces, joins and line breaks to a FormattingPlan, without
 * touching the text itself. format_statement finds the first significant token and picks a handler
 * by keyword; handlers share helpers for embedded queries, parenthesized lists, assignments and
 * keyword conditions. Token ranges exclude their end, and a LineBreak stands for the current
 * level, with deeper(d) used for nested parts. Outcomes tell the caller how far layout got:
 * complete, stopped at a token, or not handled, while exceeded limits travel separately as a
 * FormatFailure. Helpers that try something uncertain take a plan mark first and restore it when
 * the attempt made no progress.
 */
#include "DEVORO/src/formatting/statement.hpp"

#include "DEVORO/src/formatting/layout_support.hpp"
#include "DEVORO/src/formatting/query/query.hpp"

namespace devoro::formatting {

using detail::check_level;
using detail::deeper;
using detail::join_before;
using detail::own_line;
using detail::space_before;

namespace {

// Charges the work budget for looking at one token. The flat 32 makes even the shortest token cost
// something, so a token of length 8 costs 40. Loops call this before inspecting the token, and a
// failed charge ends the whole layout through DEVORO_FMT_CHECK.
Status scan(const FormattingContext& ctx, std::size_t i, WorkCounter& counter) {
    return charge(counter, ctx.token(i).length() + 32);
}

// Skips the optional word pairs to find what is being created, then lays out by that word. For an
// object kind it does not know it returns not_handled before anything has been added to the plan.
LayoutResult format_create(const FormattingContext& ctx, std::size_t create, std::size_t end, const LineBreak& d,
                           FormattingPlan& plan, WorkCounter& counter) {
    std::size_t s = create + 1;
    // Each pair is skipped only as a whole. With CREATE at 0, OR at 1 and REPLACE at 2, s moves
    // from 1 to 3, where the object word is expected.
    if (s + 1 < end && is_keyword(ctx, s, "OR") && is_keyword(ctx, s + 1, "REPLACE")) s += 2;
    if (s + 1 < end && is_keyword(ctx, s, "GLOBAL") && is_keyword(ctx, s + 1, "TEMPORARY")) s += 2;
    if (s >= end) return LayoutOutcome::stopped_at(end);

    if (is_keyword(ctx, s, "TABLE")) {
        auto query_after_as = [&](std::size_t as) -> LayoutResult {
            DEVORO_FMT_CHECK(check_level(d));
            return format_query_at(ctx, as + 1, end, deeper(d), plan, counter);
        };
        // The walk restarts right after CREATE rather than at s, so the skipped optional words get
        // their spacing too. It ends at the first AS or the first parenthesis, whichever comes
        // first.
        for (std::size_t i = create + 1; i < end; ++i) {
            DEVORO_FMT_CHECK(scan(ctx, i, counter));
            if (is_keyword(ctx, i, "AS")) {
                DEVORO_FMT_CHECK(single_space_before(plan, i, counter));
                return query_after_as(i);
            }
            // A parenthesis seen before any AS is taken as the table's own list. Without a match
            // inside the range its extent is unknown, so layout stops on the parenthesis itself.
            if (ctx.token(i).is_character(U'(')) {
                auto close = ctx.match_before(i, end);
                if (!close) return LayoutOutcome::stopped_at(i);
                DEVORO_FMT_TRY(list, format_parenthesized_list(ctx, i, *close, d, plan, counter));
                if (!list.is_complete()) return list;
                // After the list there are three cases: nothing more completes the statement, AS
                // leads into a query, and anything else stops just past the closing parenthesis so
                // that the trailing clauses are reported as not laid out.
                DEVORO_FMT_TRY(after, next_significant_token(ctx, *close + 1, end, counter));
                if (!after) return LayoutOutcome::complete();
                if (is_keyword(ctx, *after, "AS")) {
                    DEVORO_FMT_CHECK(single_space_before(plan, *after, counter));
                    return query_after_as(*after);
                }
                return LayoutOutcome::stopped_at(*close + 1);
            }
            if (i > 0 && is_word_like(ctx.token(i)) && is_word_like(ctx.token(i - 1)))
                DEVORO_FMT_CHECK(space_before(plan, i, counter));
        }
        // Neither a list nor AS turned up. The words have been spaced by now, but the result is
        // still a stop at the end, not a completion.
        return LayoutOutcome::stopped_at(end);
    }
    if (is_keyword(ctx, s, "VIEW")) {
        DEVORO_FMT_TRY(as, find_keyword_in_range(ctx, s + 1, end, {"AS"}, counter));
        if (!as) return LayoutOutcome::stopped_at(end);
        // The range end is exclusive, so *as + 1 brings AS itself into the single-spaced words.
        // The query after it gets its own line one level deeper.
        DEVORO_FMT_CHECK(single_space_words(plan, create, *as + 1, counter));
        DEVORO_FMT_CHECK(check_level(d));
        return format_query_at(ctx, *as + 1, end, deeper(d), plan, counter);
    }
    if (is_any_keyword(ctx, s, {"SCHEMA", "PROCEDURE", "FUNCTION"})) {
        DEVORO_FMT_CHECK(single_space_words(plan, create, end, counter));
        return LayoutOutcome::complete();
    }
    return LayoutOutcome::not_handled();
}

// Spaces the leading words, lays out each parenthesized list on the way, and hands over to the
// query layout at the first query keyword.
LayoutResult format_insert(const FormattingContext& ctx, std::size_t insert, std::size_t end, const LineBreak& d,
                           FormattingPlan& plan, WorkCounter& counter) {
    for (std::size_t i = insert + 1; i < end; ++i) {
        DEVORO_FMT_CHECK(scan(ctx, i, counter));
        // The query starts at i, the keyword itself, and stays at level d. This differs from the
        // query after AS in a CREATE, which goes one level deeper.
        if (is_query_keyword(ctx, i)) return format_query_at(ctx, i, end, d, plan, counter);
        if (ctx.token(i).is_character(U'(')) {
            auto close = ctx.match_before(i, end);
            if (!close) return LayoutOutcome::stopped_at(i);
            DEVORO_FMT_TRY(list, format_parenthesized_list(ctx, i, *close, d, plan, counter));
            if (!list.is_complete()) return list;
            // Continuing from the closing parenthesis keeps the list's inner tokens from being
            // read as words or query keywords of the statement.
            i = *close;
            continue;
        }
        if (i > 0 && is_word_like(ctx.token(i)) && is_word_like(ctx.token(i - 1)))
            DEVORO_FMT_CHECK(space_before(plan, i, counter));
    }
    return LayoutOutcome::stopped_at(end);
}

LayoutResult format_delete(const FormattingContext& ctx, std::size_t del, std::size_t end, const LineBreak& d,
                           FormattingPlan& plan, WorkCounter& counter) {
    DEVORO_FMT_TRY(where, find_keyword_in_range(ctx, del + 1, end, {"WHERE"}, counter));
    // Spacing stops short of WHERE because format_keyword_condition gives that word a line of its
    // own. With no WHERE the whole statement is a single spaced run.
    DEVORO_FMT_CHECK(single_space_words(plan, del, where ? *where : end, counter));
    if (!where) return LayoutOutcome::complete();
    return format_keyword_condition(ctx, *where, end, d, plan, counter);
}

// The DECLARE CURSOR layout when the statement declares a cursor for a query.
std::expected<std::optional<LayoutOutcome>, FormatFailure> format_declare_cursor(const FormattingContext& ctx,
                                                                                 std::size_t declare, std::size_t end,
                                                                                 const LineBreak& d,
                                                                                 FormattingPlan& plan,
                                                                                 WorkCounter& counter) {
    // All three checks, CURSOR, then FOR, then a query keyword, come before the first change to
    // the plan. An empty optional therefore leaves the plan untouched, and format_statement can go
    // on to format_declare_variable. The outer expected is kept for failures.
    DEVORO_FMT_TRY(cursor, find_keyword_in_range(ctx, declare + 1, end, {"CURSOR"}, counter));
    if (!cursor) return std::optional<LayoutOutcome>{};
    DEVORO_FMT_TRY(for_word, find_keyword_in_range(ctx, *cursor + 1, end, {"FOR"}, counter));
    if (!for_word) return std::optional<LayoutOutcome>{};
    DEVORO_FMT_TRY(query, next_significant_token(ctx, *for_word + 1, end, counter));
    if (!query || !is_query_keyword(ctx, *query)) return std::optional<LayoutOutcome>{};
    DEVORO_FMT_CHECK(single_space_words(plan, declare, *for_word + 1, counter));
    DEVORO_FMT_CHECK(check_level(d));
    DEVORO_FMT_TRY(r, format_query_at(ctx, *for_word + 1, end, deeper(d), plan, counter));
    return std::optional<LayoutOutcome>(r);
}

LayoutResult format_declare_variable(const FormattingContext& ctx, std::size_t declare, std::size_t end,
                                     const LineBreak& d, FormattingPlan& plan, WorkCounter& counter) {
    // Without DEFAULT the declaration is only a run of words. With it, the words up to and
    // including DEFAULT are spaced and the value is laid out as an expression on the same line.
    DEVORO_FMT_TRY(def, find_keyword_in_range(ctx, declare + 1, end, {"DEFAULT"}, counter));
    if (!def) {
        DEVORO_FMT_CHECK(single_space_words(plan, declare, end, counter));
        return LayoutOutcome::complete();
    }
    DEVORO_FMT_CHECK(single_space_words(plan, declare, *def + 1, counter));
    DEVORO_FMT_TRY(value, next_significant_token(ctx, *def + 1, end, counter));
    // DEFAULT with nothing after it stops just past the keyword, where the value was expected.
    if (!value) return LayoutOutcome::stopped_at(*def + 1);
    DEVORO_FMT_CHECK(space_before(plan, *value, counter));
    return format_expression(ctx, *value, end, d, plan, counter);
}

}  // namespace

// Dispatches on the first significant token. not_handled means no handler took the statement,
// while a stop means a handler recognised it but could not finish.
LayoutResult format_statement(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                              FormattingPlan& plan, WorkCounter& counter) {
    DEVORO_FMT_TRY(f, next_significant_token(ctx, first, end, counter));
    if (!f) return LayoutOutcome::not_handled();
    const std::size_t k = *f;
    if (is_query_keyword(ctx, k)) return format_query_expression(ctx, first, end, d, plan, counter);
    if (is_keyword(ctx, k, "CREATE")) return format_create(ctx, k, end, d, plan, counter);
    if (is_keyword(ctx, k, "INSERT")) return format_insert(ctx, k, end, d, plan, counter);
    if (is_keyword(ctx, k, "UPDATE")) return format_update(ctx, k, end, d, plan, counter);
    if (is_keyword(ctx, k, "DELETE")) return format_delete(ctx, k, end, d, plan, counter);
    if (is_keyword(ctx, k, "RETURN")) return format_return(ctx, k, end, d, plan, counter);
    if (is_keyword(ctx, k, "DECLARE")) {
        // The cursor form has to be tried first, since both forms begin with DECLARE and the
        // variable layout accepts any words that follow.
        DEVORO_FMT_TRY(cursor, format_declare_cursor(ctx, k, end, d, plan, counter));
        if (cursor) return *cursor;
        return format_declare_variable(ctx, k, end, d, plan, counter);
    }
    if (is_keyword(ctx, k, "SET")) {
        DEVORO_FMT_TRY(target, next_significant_token(ctx, k + 1, end, counter));
        // A missing target needs no separate exit: format_assignment then finds no equals sign and
        // stops at k + 1.
        if (target) DEVORO_FMT_CHECK(space_before(plan, *target, counter));
        return format_assignment(ctx, k + 1, end, d, plan, counter);
    }
    if (is_keyword(ctx, k, "CALL")) {
        DEVORO_FMT_TRY(name, next_significant_token(ctx, k + 1, end, counter));
        if (!name) return LayoutOutcome::stopped_at(k + 1);
        DEVORO_FMT_CHECK(space_before(plan, *name, counter));
        return format_expression(ctx, *name, end, d, plan, counter);
    }
    // Only the gap after the first word is set for these statements. The rest keeps its spacing,
    // yet the result is complete.
    if (is_any_keyword(ctx, k, {"SIGNAL", "RESIGNAL", "LEAVE", "ITERATE", "GET"})) {
        DEVORO_FMT_TRY(next, next_significant_token(ctx, k + 1, end, counter));
        if (next) DEVORO_FMT_CHECK(space_before(plan, *next, counter));
        return LayoutOutcome::complete();
    }
    return LayoutOutcome::not_handled();
}

// Puts a query on its own line at d and lays it out. It turns not_handled into a stop, because
// callers have usually planned the words before the query already and the statement as a whole was
// recognised.
LayoutResult format_query_at(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                             FormattingPlan& plan, WorkCounter& counter) {
    DEVORO_FMT_TRY(f, next_significant_token(ctx, first, end, counter));
    if (!f) return LayoutOutcome::stopped_at(first);
    // The mark precedes the line break, so a query that gets nowhere loses that break as well.
    // With the query at token 5, a stop at 5 restores the plan, while a stop at 9 keeps the break
    // and the partial layout.
    const PlanMark mark = plan.mark();
    DEVORO_FMT_CHECK(own_line(plan, *f, d, counter));
    DEVORO_FMT_TRY(r, format_query_expression(ctx, *f, end, d, plan, counter));
    if (r.is_not_handled() || (r.is_stopped() && r.token <= *f)) {
        plan.restore(mark);
        return LayoutOutcome::stopped_at(*f);
    }
    return r;
}

// Gives each top-level item its own line one level below d and returns the closing parenthesis to
// level d. The caller must pass a matching pair. A list with no significant token gets no breaks
// at all.
LayoutResult format_parenthesized_list(const FormattingContext& ctx, std::size_t open, std::size_t close,
                                       const LineBreak& d, FormattingPlan& plan, WorkCounter& counter) {
    DEVORO_FMT_TRY(f, next_significant_token(ctx, open + 1, close, counter));
    if (!f) return LayoutOutcome::complete();
    DEVORO_FMT_CHECK(check_level(d));
    const LineBreak in = deeper(d);
    bool item_start = true;
    for (std::size_t i = open + 1; i < close; ++i) {
        DEVORO_FMT_CHECK(scan(ctx, i, counter));
        const SqlToken& t = ctx.token(i);
        // Skipping comments leaves item_start set, so the break goes to the first real token of
        // the item. The check also precedes the parenthesis test, which lets an item that begins
        // with a parenthesis get its line.
        if (t.is_comment()) continue;
        if (item_start) {
            DEVORO_FMT_CHECK(own_line(plan, i, in, counter));
            item_start = false;
        }
        if (t.is_character(U'(')) {
            // Jumping to the match hides nested commas. In (a DECIMAL(10, 2), b INT) the comma
            // between 10 and 2 is never seen, and the next one makes b start a new line.
            if (auto m = ctx.match_before(i, close)) i = *m;
            continue;
        }
        if (t.is_character(U',')) {
            DEVORO_FMT_CHECK(join_before(plan, i, counter));
            item_start = true;
        }
    }
    DEVORO_FMT_CHECK(own_line(plan, close, d, counter));
    return LayoutOutcome::complete();
}

// Places UPDATE and its target on one line, SET on the next, the assignments a level deeper, and
// WHERE back at level d.
LayoutResult format_update(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                           FormattingPlan& plan, WorkCounter& counter) {
    DEVORO_FMT_TRY(update, next_significant_token(ctx, first, end, counter));
    if (!update) return LayoutOutcome::not_handled();
    DEVORO_FMT_TRY(set, find_keyword_in_range(ctx, *update + 1, end, {"SET"}, counter));
    if (!set) return LayoutOutcome::stopped_at(*update + 1);
    DEVORO_FMT_CHECK(single_space_words(plan, *update, *set, counter));
    DEVORO_FMT_CHECK(own_line(plan, *set, d, counter));
    DEVORO_FMT_TRY(where, find_keyword_in_range(ctx, *set + 1, end, {"WHERE"}, counter));
    DEVORO_FMT_CHECK(check_level(d));
    // WHERE bounds the list so that the condition is not swallowed by the last assignment. If the
    // list stops early, its outcome is returned and WHERE is left alone.
    DEVORO_FMT_TRY(list, format_assignment_list(ctx, *set + 1, where ? *where : end, deeper(d), plan, counter));
    if (!list.is_complete()) return list;
    if (!where) return LayoutOutcome::complete();
    return format_keyword_condition(ctx, *where, end, d, plan, counter);
}

// Lays out comma-separated assignments, one per line at level a, by cutting the range at each
// top-level comma and passing every piece to format_assignment.
LayoutResult format_assignment_list(const FormattingContext& ctx, std::size_t first, std::size_t end,
                                    const LineBreak& a, FormattingPlan& plan, WorkCounter& counter) {
    std::size_t position = first;
    for (;;) {
        DEVORO_FMT_TRY(s, next_significant_token(ctx, position, end, counter));
        // Reached for an empty list and also after a trailing comma, where position is just past
        // that comma.
        if (!s) return LayoutOutcome::stopped_at(position);
        std::size_t assignment_end = end;
        for (std::size_t i = *s; i < end; ++i) {
            DEVORO_FMT_CHECK(scan(ctx, i, counter));
            if (ctx.token(i).is_character(U'(')) {
                // Commas inside parentheses do not end an assignment: a = f(1, 2), b = 3 is cut
                // only before b.
                if (auto m = ctx.match_before(i, end)) i = *m;
                continue;
            }
            if (ctx.token(i).is_character(U',')) {
                assignment_end = i;
                break;
            }
        }
        DEVORO_FMT_CHECK(own_line(plan, *s, a, counter));
        const PlanMark mark = plan.mark();
        DEVORO_FMT_TRY(r, format_assignment(ctx, *s, assignment_end, a, plan, counter));
        if (!r.is_complete()) {
            // The mark was taken after the line break, so undoing a fruitless attempt keeps this
            // assignment's break and everything planned for earlier ones.
            if (!r.stopped_with_progress(*s)) plan.restore(mark);
            return r;
        }
        // A comma is always found below end, so equality means that none was found and this was
        // the last assignment.
        if (assignment_end == end) return LayoutOutcome::complete();
        DEVORO_FMT_CHECK(join_before(plan, assignment_end, counter));
        position = assignment_end + 1;
    }
}

// Finds the first equals sign outside parentheses and lays out what follows as an expression.
// Skipping parentheses lets a target such as (a, b) stand before the sign.
LayoutResult format_assignment(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                               FormattingPlan& plan, WorkCounter& counter) {
    std::optional<std::size_t> eq;
    for (std::size_t i = first; i < end; ++i) {
        DEVORO_FMT_CHECK(scan(ctx, i, counter));
        if (ctx.token(i).is_character(U'(')) {
            if (auto m = ctx.match_before(i, end)) i = *m;
            continue;
        }
        if (ctx.token(i).is_character(U'=')) {
            eq = i;
            break;
        }
    }
    if (!eq) return LayoutOutcome::stopped_at(first);
    // An equals sign with nothing before or after it inside the range is no usable assignment, so
    // layout stops on the sign.
    if (*eq == first || *eq + 1 == end) return LayoutOutcome::stopped_at(*eq);
    const PlanMark mark = plan.mark();
    DEVORO_FMT_TRY(r, format_expression(ctx, *eq + 1, end, d, plan, counter));
    if (r.is_complete() || r.stopped_with_progress(first)) return r;
    plan.restore(mark);
    return LayoutOutcome::stopped_at(first);
}

// Puts the keyword on its own line at d and its condition on the next line, one level deeper.
LayoutResult format_keyword_condition(const FormattingContext& ctx, std::size_t keyword, std::size_t end,
                                      const LineBreak& d, FormattingPlan& plan, WorkCounter& counter) {
    DEVORO_FMT_CHECK(own_line(plan, keyword, d, counter));
    DEVORO_FMT_TRY(s, next_significant_token(ctx, keyword + 1, end, counter));
    if (!s) return LayoutOutcome::stopped_at(keyword + 1);
    DEVORO_FMT_CHECK(check_level(d));
    // Marked after the keyword's break, so a condition that gets nowhere loses its own break while
    // the keyword stays on its line.
    const PlanMark mark = plan.mark();
    DEVORO_FMT_CHECK(own_line(plan, *s, deeper(d), counter));
    DEVORO_FMT_TRY(r, query::format_condition(ctx, *s, end, deeper(d), plan, counter));
    if (r.is_complete() || r.stopped_with_progress(*s)) return r;
    plan.restore(mark);
    return LayoutOutcome::stopped_at(*s);
}

// Chooses where the returned value goes: a query or a CASE starts a new line one level deeper, and
// any other expression stays on the line of RETURN.
LayoutResult format_return(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                           FormattingPlan& plan, WorkCounter& counter) {
    DEVORO_FMT_TRY(s, next_significant_token(ctx, first + 1, end, counter));
    if (!s) return LayoutOutcome::stopped_at(first + 1);
    const PlanMark mark = plan.mark();
    LayoutOutcome r;
    if (is_query_keyword(ctx, *s)) {
        DEVORO_FMT_CHECK(check_level(d));
        DEVORO_FMT_TRY(x, format_query_at(ctx, *s, end, deeper(d), plan, counter));
        r = x;
    } else if (is_keyword(ctx, *s, "CASE")) {
        DEVORO_FMT_CHECK(check_level(d));
        DEVORO_FMT_CHECK(own_line(plan, *s, deeper(d), counter));
        DEVORO_FMT_TRY(x, format_expression(ctx, *s, end, deeper(d), plan, counter));
        r = x;
    } else {
        DEVORO_FMT_CHECK(space_before(plan, *s, counter));
        DEVORO_FMT_TRY(x, format_expression(ctx, *s, end, d, plan, counter));
        r = x;
    }
    if (r.is_complete() || r.stopped_with_progress(*s)) return r;
    // The mark predates all three branches, so this also drops the space or break placed before
    // the value, leaving the gap after RETURN as it was.
    plan.restore(mark);
    return LayoutOutcome::stopped_at(*s);
}

}  // namespace devoro::formatting
