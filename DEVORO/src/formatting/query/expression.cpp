// Layout inside expressions and search conditions: item lists, subqueries,
// window specifications, CASE expressions and AND / OR chains.

#include <algorithm>
#include <string_view>

#include "DEVORO/src/formatting/layout_support.hpp"
#include "DEVORO/src/formatting/query/query.hpp"

namespace devoro::formatting {

using detail::check_level;
using detail::deeper;
using detail::join_before;
using detail::own_line;
using detail::space_before;

namespace {

// Tests whether a token is one of the given ASCII characters. The 0x80 bound has to come before
// the cast to char: without it a code point such as 0x12B would be cut down to 0x2B and match '+'.
bool is_char_in(const SqlToken& t, std::string_view set) {
    return t.is_character() && t.kind < 0x80 && set.find(static_cast<char>(t.kind)) != std::string_view::npos;
}

// The group [open, close] holds no significant token.
bool group_is_empty(const FormattingContext& ctx, std::size_t open, std::size_t close) {
    // Both parentheses are left out of the scan, so "()" and a group that holds nothing but
    // comments both count as empty.
    for (std::size_t i = open + 1; i < close; ++i) {
        if (!ctx.token(i).is_comment()) return false;
    }
    return true;
}

}  // namespace

// Finds the END that closes the CASE at case_token by counting nested CASE keywords. Returns an
// empty optional, not a failure, when no such END lies before `end`, so callers have to test for
// it and choose their own way to stop.
std::expected<std::optional<std::size_t>, FormatFailure> skip_case_end(const FormattingContext& ctx,
                                                                       std::size_t case_token, std::size_t end,
                                                                       WorkCounter& counter) {
    // Depth starts at 1 because the scan begins after the opening CASE. In "CASE WHEN a THEN CASE
    // WHEN b THEN 1 END END" it goes 1, 2, 1, 0, and the second END is the one returned.
    std::size_t depth = 1;
    end = std::min(end, ctx.token_count());
    for (std::size_t i = case_token + 1; i < end; ++i) {
        DEVORO_FMT_CHECK(light(counter));
        if (ctx.token(i).is_character(U'(')) {
            // A closed group is jumped whole, so a CASE or END inside it leaves the depth alone. A
            // '(' with no partner before `end` is just stepped over and the scan goes on behind
            // it.
            if (auto m = ctx.match_before(i, end)) i = *m;
            continue;
        }
        if (is_keyword(ctx, i, "CASE")) {
            ++depth;
        } else if (is_keyword(ctx, i, "END")) {
            if (--depth == 0) return std::optional<std::size_t>(i);
        }
    }
    return std::optional<std::size_t>{};
}

// Tells whether the range is a query, possibly wrapped in parentheses. Each round peels one pair:
// for "((SELECT 1))" the range shrinks twice before the query keyword is seen. Callers that get
// true may rely on the range holding a significant token.
std::expected<bool, FormatFailure> is_query_start(const FormattingContext& ctx, std::size_t first, std::size_t end,
                                                  WorkCounter& counter) {
    for (;;) {
        DEVORO_FMT_TRY(f, first_significant_token(ctx, first, end, counter));
        if (!f) return false;
        if (is_query_keyword(ctx, *f)) return true;
        if (!ctx.token(*f).is_character(U'(')) return false;
        auto m = ctx.match_before(*f, end);
        // "()" is refused here at once. A group with only comments gets one more round and is
        // refused when no significant token is found in it.
        if (!m || *m == *f + 1) return false;
        first = *f + 1;
        end = *m;
    }
}

// Lays out a comma-separated list, with a line for every item when break_each_item is set and
// inline otherwise. A stop leaves the items before it laid out, so callers that want all or
// nothing must take a plan mark first.
LayoutResult format_item_list(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                              bool break_each_item, FormattingPlan& plan, WorkCounter& counter) {
    DEVORO_FMT_TRY(items, query::split_items(ctx, first, end, counter));
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto [a, b] = items[k];
        // An unusable item reports the comma before it as the stop position, or `first` for the
        // first item. In "a,,b" the items are [0,1), [2,2) and [3,4); the second is empty, so the
        // stop is at token 1.
        const std::size_t stop = k == 0 ? first : items[k - 1].second;
        DEVORO_FMT_TRY(sig, first_significant_token(ctx, a, b, counter));
        if (!sig) return LayoutOutcome::stopped_at(stop);
        // Completeness is tested before the item gets its break or space, so an unfinished item
        // leaves nothing of its own in the plan.
        DEVORO_FMT_TRY(complete, query::is_complete_expression(ctx, a, b, counter));
        if (!complete) return LayoutOutcome::stopped_at(stop);
        if (break_each_item) {
            DEVORO_FMT_CHECK(own_line(plan, *sig, d, counter));
        } else if (k > 0) {
            // Inline, the first item gets no spacing from here. What stands before it belongs to
            // the caller, which may have placed a space or an opening parenthesis there.
            DEVORO_FMT_CHECK(space_before(plan, *sig, counter));
        }
        DEVORO_FMT_TRY(r, format_expression(ctx, a, b, d, plan, counter));
        if (!r.is_complete()) return r;
        // For every item but the last, b is the index of the comma that ended it. For the last one
        // b is the end of the list, a token that belongs to the caller and must not be touched.
        if (k + 1 < items.size()) DEVORO_FMT_CHECK(join_before(plan, b, counter));
    }
    return LayoutOutcome::complete();
}

namespace {

// CASE ... END at `case_token`, END at `end_token`.
LayoutResult format_case_expression(const FormattingContext& ctx, std::size_t case_token, std::size_t end_token,
                                    const LineBreak& d, FormattingPlan& plan, WorkCounter& counter) {
    // All stops in this function go through give_up, which rolls the plan back to this mark. A
    // CASE is therefore laid out as a whole or left as it was; hard failures return without the
    // rollback.
    const PlanMark mark = plan.mark();
    auto give_up = [&](std::size_t at) -> LayoutResult {
        plan.restore(mark);
        return LayoutOutcome::stopped_at(at);
    };
    const LineBreak in = deeper(d);
    // Start of the tokens not laid out yet. WHEN, THEN and ELSE each move it to just past
    // themselves, so at the next keyword the range from pending to j is the operand, condition or
    // result that came before.
    std::size_t pending = case_token + 1;
    bool seen_when = false;
    bool when_lacks_then = false;
    bool seen_else = false;
    // Lays out the pending tokens before `at`; false when they are not laid out completely.
    auto lay_out_pending = [&](std::size_t at) -> std::expected<bool, FormatFailure> {
        DEVORO_FMT_TRY(sig, first_significant_token(ctx, pending, at, counter));
        // Nothing pending counts as success, since "CASE WHEN ..." has no operand between CASE and
        // its first WHEN. Passing the empty range to format_expression would produce a stop
        // instead.
        if (!sig) return true;
        DEVORO_FMT_TRY(r, format_expression(ctx, pending, at, in, plan, counter));
        return r.is_complete();
    };
    auto pending_empty = [&](std::size_t at) -> std::expected<bool, FormatFailure> {
        DEVORO_FMT_TRY(sig, first_significant_token(ctx, pending, at, counter));
        return !sig.has_value();
    };
    // The loop includes end_token so that the last result is laid out when END is reached. The j <
    // end_token tests keep END itself out of the group and keyword branches.
    for (std::size_t j = case_token + 1; j <= end_token; ++j) {
        DEVORO_FMT_CHECK(light(counter));
        if (j < end_token && ctx.token(j).is_character(U'(')) {
            auto m = ctx.match_before(j, end_token);
            // format_expression has already refused ranges with unmatched parentheses, and
            // skip_case_end jumps groups on its way to END. A '(' without a partner here thus
            // means inconsistent data, not unfinished SQL, and is a failure instead of a stop.
            if (!m) return std::unexpected(FormatFailure::Invalid);
            j = *m;
            continue;
        }
        if (j < end_token && is_keyword(ctx, j, "CASE")) {
            DEVORO_FMT_TRY(e, skip_case_end(ctx, j, end_token, counter));
            if (!e) return std::unexpected(FormatFailure::Invalid);
            // The WHEN, THEN and ELSE of a nested CASE must not drive the flags of this one. Its
            // own layout happens later, when the pending range around it goes through
            // format_expression one level deeper.
            j = *e;
            continue;
        }
        const bool is_when = j < end_token && is_keyword(ctx, j, "WHEN");
        const bool is_else = j < end_token && is_keyword(ctx, j, "ELSE");
        const bool is_then = j < end_token && is_keyword(ctx, j, "THEN");
        if (is_when || is_else) {
            DEVORO_FMT_TRY(empty, pending_empty(j));
            // Refuses a WHEN or ELSE while the previous WHEN still lacks its THEN, anything after
            // ELSE, an ELSE before the first WHEN, and a THEN without a result. An empty range is
            // accepted just before the first WHEN, where the operand is optional.
            if (when_lacks_then || seen_else || (is_else && !seen_when) || (empty && seen_when)) return give_up(j);
            DEVORO_FMT_TRY(ok, lay_out_pending(j));
            if (!ok) return give_up(j);
            DEVORO_FMT_CHECK(check_level(d));
            DEVORO_FMT_CHECK(own_line(plan, j, in, counter));
            if (is_when) {
                seen_when = true;
                when_lacks_then = true;
            } else {
                seen_else = true;
            }
            pending = j + 1;
        } else if (is_then) {
            // The flag is clear before the first WHEN, after a THEN and after ELSE, so a stray
            // THEN in any of those places gives up.
            if (!when_lacks_then) return give_up(j);
            DEVORO_FMT_TRY(complete, query::is_complete_expression(ctx, pending, j, counter));
            if (!complete) return give_up(j);
            DEVORO_FMT_TRY(r, format_expression(ctx, pending, j, in, plan, counter));
            if (!r.is_complete()) return give_up(j);
            // THEN stays on the line of its WHEN. Its result is laid out later, when the following
            // WHEN, ELSE or END closes the pending range.
            DEVORO_FMT_CHECK(space_before(plan, j, counter));
            when_lacks_then = false;
            pending = j + 1;
        } else if (j == end_token) {
            DEVORO_FMT_TRY(empty, pending_empty(j));
            if (!seen_when || when_lacks_then || empty) return give_up(j);
            DEVORO_FMT_TRY(ok, lay_out_pending(j));
            if (!ok) return give_up(j);
            // END returns to the level of the CASE itself, while WHEN and ELSE sit one level
            // deeper.
            DEVORO_FMT_CHECK(own_line(plan, j, d, counter));
        }
    }
    return LayoutOutcome::complete();
}

// The window clause of OVER ( ... ).
LayoutResult format_window(const FormattingContext& ctx, std::size_t open, std::size_t close, const LineBreak& d,
                           FormattingPlan& plan, WorkCounter& counter) {
    DEVORO_FMT_CHECK(check_level(d));
    const LineBreak in = deeper(d);
    // Stays empty until the first clause keyword. Tokens before it, such as the name of a base
    // window, are therefore passed over by finish_part and keep their layout.
    std::optional<std::size_t> part_start;
    auto finish_part = [&](std::size_t at) -> LayoutResult {
        if (!part_start) return LayoutOutcome::complete();
        DEVORO_FMT_TRY(sig, first_significant_token(ctx, *part_start, at, counter));
        if (!sig) return LayoutOutcome::complete();
        return format_expression(ctx, *part_start, at, in, plan, counter);
    };
    for (std::size_t i = open + 1; i < close; ++i) {
        DEVORO_FMT_CHECK(light(counter));
        if (ctx.token(i).is_character(U'(')) {
            auto m = ctx.match_before(i, close);
            if (!m) return std::unexpected(FormatFailure::Invalid);
            i = *m;
            continue;
        }
        // Groups are jumped above, so these keywords count just at the top level of the window.
        // For "(PARTITION BY a ORDER BY b)" PARTITION and ORDER each open a line one level deeper,
        // and "BY a" and "BY b" are laid out as the parts behind them.
        if (is_any_keyword(ctx, i, {"PARTITION", "ORDER", "ROWS", "RANGE"})) {
            DEVORO_FMT_TRY(r, finish_part(i));
            if (!r.is_complete()) return r;
            DEVORO_FMT_CHECK(own_line(plan, i, in, counter));
            part_start = i + 1;
        }
    }
    // The last part has no keyword after it to close it, so it is finished here, before the
    // closing parenthesis moves to its own line at the outer level.
    DEVORO_FMT_TRY(r, finish_part(close));
    if (!r.is_complete()) return r;
    DEVORO_FMT_CHECK(own_line(plan, close, d, counter));
    return LayoutOutcome::complete();
}

}  // namespace

// Lays out the groups and CASE expressions of one expression; other tokens are stepped over
// without a plan entry. Groups and CASE bodies lead back here through format_item_list,
// format_window, format_query_expression and format_case_expression, each working on a smaller
// range.
LayoutResult format_expression(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                               FormattingPlan& plan, WorkCounter& counter) {
    // The whole range is checked before the first edit, so a stop at `first` from this test means
    // that the plan was not changed. An empty range is also incomplete and stops here, which is
    // why callers test for a significant token beforehand.
    DEVORO_FMT_TRY(complete, query::is_complete_expression(ctx, first, end, counter));
    if (!complete) return LayoutOutcome::stopped_at(first);
    for (std::size_t i = first; i < end; ++i) {
        DEVORO_FMT_CHECK(light(counter));
        if (ctx.token(i).is_character(U'(')) {
            auto close = ctx.match_before(i, end);
            if (!close) return LayoutOutcome::stopped_at(i);
            // Empty argument lists such as "now()" have to be skipped here, because
            // format_item_list would stop on their single empty item.
            if (group_is_empty(ctx, i, *close)) {
                i = *close;
                continue;
            }
            DEVORO_FMT_TRY(query_inside, is_query_start(ctx, i + 1, *close, counter));
            if (query_inside) {
                // Always has a value, because is_query_start has just found a significant token in
                // this group. With doubled parentheses it is the inner '(' and not the query
                // keyword.
                DEVORO_FMT_TRY(inner, first_significant_token(ctx, i + 1, *close, counter));
                DEVORO_FMT_CHECK(check_level(d));
                const LineBreak in = deeper(d);
                DEVORO_FMT_CHECK(own_line(plan, *inner, in, counter));
                DEVORO_FMT_TRY(r, format_query_expression(ctx, i + 1, *close, in, plan, counter));
                if (!r.is_complete()) return r;
                DEVORO_FMT_CHECK(own_line(plan, *close, d, counter));
            } else if (auto p = ctx.previous_significant[i]; p && is_keyword(ctx, *p, "OVER")) {
                DEVORO_FMT_TRY(r, format_window(ctx, i, *close, d, plan, counter));
                if (!r.is_complete()) return r;
            } else {
                bool has_case = false;
                // Looks for a CASE at any depth, since nested groups are not jumped. In "f(g(CASE
                // ... END))" the argument lists of both f and g are therefore broken, which lets
                // the lines of the CASE nest under them.
                for (std::size_t j = i + 1; j < *close; ++j) {
                    DEVORO_FMT_CHECK(light(counter));
                    if (is_keyword(ctx, j, "CASE")) {
                        has_case = true;
                        break;
                    }
                }
                if (has_case) {
                    DEVORO_FMT_CHECK(check_level(d));
                    // With a CASE inside, each argument gets its own line one level deeper and the
                    // closing parenthesis returns to d. "f(a, CASE WHEN b THEN 1 END)" puts a and
                    // CASE on separate lines; without a CASE the list stays inline at the same
                    // level.
                    DEVORO_FMT_TRY(r, format_item_list(ctx, i + 1, *close, deeper(d), true, plan, counter));
                    if (!r.is_complete()) return r;
                    DEVORO_FMT_CHECK(own_line(plan, *close, d, counter));
                } else {
                    DEVORO_FMT_TRY(r, format_item_list(ctx, i + 1, *close, d, false, plan, counter));
                    if (!r.is_complete()) return r;
                }
            }
            // Everything up to the closing parenthesis is already laid out. Continuing inside the
            // group would plan its nested groups a second time at the wrong level.
            i = *close;
            continue;
        }
        if (is_keyword(ctx, i, "CASE")) {
            DEVORO_FMT_TRY(e, skip_case_end(ctx, i, end, counter));
            if (!e) return LayoutOutcome::stopped_at(i);
            DEVORO_FMT_TRY(r, format_case_expression(ctx, i, *e, d, plan, counter));
            if (!r.is_complete()) return r;
            i = *e;
            continue;
        }
    }
    return LayoutOutcome::complete();
}

}  // namespace devoro::formatting

namespace devoro::formatting::query {

using detail::check_level;
using detail::deeper;
using detail::own_line;

// Splits a range at its top-level commas into half-open pairs that leave the commas out. "a, f(b,
// c), d" has ten tokens and gives [0,1), [2,8) and [9,10); the comma inside f is jumped with its
// group.
std::expected<ItemList, FormatFailure> split_items(const FormattingContext& ctx, std::size_t first, std::size_t end,
                                                   WorkCounter& counter) {
    ItemList items;
    std::size_t capacity = 0;
    auto add = [&](std::size_t a, std::size_t b) -> Status {
        if (items.size() >= kMaxListEntries) return std::unexpected(FormatFailure::Limit);
        if (items.size() == capacity) {
            // Room grows 4, 8, 16 and so on up to kMaxListEntries. The cost is charged before the
            // memory is reserved, so an exhausted budget ends the work before the allocation.
            capacity = capacity == 0 ? 4 : std::min(capacity * 2, kMaxListEntries);
            DEVORO_FMT_CHECK(charge(counter, 16ull * capacity));
            items.reserve(capacity);
        }
        items.emplace_back(a, b);
        return {};
    };
    std::size_t item = first;
    for (std::size_t i = first; i < end; ++i) {
        DEVORO_FMT_CHECK(charge(counter, 1));
        const SqlToken& t = ctx.token(i);
        if (t.is_character(U'(')) {
            if (auto m = ctx.match_before(i, end)) i = *m;
            continue;
        }
        if (is_keyword(ctx, i, "CASE")) {
            DEVORO_FMT_TRY(e, skip_case_end(ctx, i, end, counter));
            if (!e) return items;
            i = *e;
            continue;
        }
        if (t.is_character(U',')) {
            auto p = ctx.previous_significant[i];
            // A comma whose previous significant token is a number does not split. "a, b" gives
            // two items but "1, 2" stays one, and callers that count items see it that way.
            if (p && ctx.token(*p).is(SqlTokenKind::Number)) continue;
            DEVORO_FMT_CHECK(charge(counter, 1));
            DEVORO_FMT_CHECK(add(item, i));
            item = i + 1;
        }
    }
    // The tail is added even when it is empty. A trailing comma as in "a," thus yields the empty
    // item [2,2), on which format_item_list stops.
    DEVORO_FMT_CHECK(add(item, end));
    return items;
}

// A token-level test that a range can stand as an expression: parentheses and CASE are closed,
// operators have neighbours that fit, and neither end is left hanging. It does not parse, so true
// is no proof of valid SQL. A range without significant tokens is false.
std::expected<bool, FormatFailure> is_complete_expression(const FormattingContext& ctx, std::size_t first,
                                                          std::size_t end, WorkCounter& counter) {
    end = std::min(end, ctx.token_count());
    std::optional<std::size_t> first_sig;
    std::optional<std::size_t> last_sig;
    std::optional<std::size_t> before_last;
    std::size_t significant = 0;
    std::size_t depth = 0;
    constexpr std::string_view kOperators = "+-*/=<>!|&^:%";
    for (std::size_t i = first; i < end; ++i) {
        DEVORO_FMT_CHECK(charge(counter, 1));
        const SqlToken& t = ctx.token(i);
        if (t.is_comment()) continue;
        if (!t.closed) return false;
        if (t.is_character(U'(')) {
            auto m = ctx.match_before(i, end);
            if (!m) return false;
            // An empty group passes just as a call, directly after a word inside this range.
            // "now()" is accepted, while "()" alone and "IN ()" are not.
            if (group_is_empty(ctx, i, *m)) {
                auto p = ctx.previous_significant[i];
                if (!p || *p < first || !is_word_like(ctx.token(*p)) ||
                    is_any_keyword(ctx, *p, {"IN", "EXISTS", "NOT"}))
                    return false;
            }
            // Groups are entered, not jumped, so the operator checks also cover their contents.
            // Depth needs no test after the loop, because every '(' was matched before `end`.
            ++depth;
        } else if (t.is_character(U')')) {
            if (depth == 0) return false;
            --depth;
        } else if (t.is_character(U';')) {
            if (depth == 0) return false;
        } else if (is_keyword(ctx, i, "CASE")) {
            // Just the presence of the END is checked. The index is not moved, so the tokens
            // inside the CASE go through the same checks.
            DEVORO_FMT_TRY(e, skip_case_end(ctx, i, end, counter));
            if (!e) return false;
        }
        if (last_sig) {
            const SqlToken& prev = ctx.token(*last_sig);
            if (t.is_character(U'*') && prev.is_character(U'/')) return false;
            // Two operators in a row pass if the second is a sign, as in "a * -1", or if they
            // touch and form one of the listed pairs. "a <= b" is accepted, but "a < = b" is not,
            // because the source offsets of the two tokens do not meet.
            if (is_char_in(prev, kOperators) && is_char_in(t, kOperators)) {
                const bool sign = t.is_character(U'+') || t.is_character(U'-');
                bool pair = false;
                if (prev.end == t.start) {
                    const char a = static_cast<char>(prev.kind);
                    const char b = static_cast<char>(t.kind);
                    pair = (a == '!' && b == '=') || (a == '>' && b == '=') || (a == '<' && b == '=') ||
                           (a == '<' && b == '>') || (a == '|' && b == '|');
                }
                if (!sign && !pair) return false;
            }
        }
        if (!first_sig) first_sig = i;
        before_last = last_sig;
        last_sig = i;
        ++significant;
    }
    if (!first_sig) return false;
    // '+', '-' and '*' are missing from this set on purpose: an expression may begin with a sign,
    // and a select list may be a bare star.
    if (is_char_in(ctx.token(*first_sig), "/=<>!|&^:%")) return false;
    const SqlToken& last = ctx.token(*last_sig);
    if (is_char_in(last, "+-/=<>!|&^:%")) return false;
    // A final star is a wildcard when it stands alone or follows a dot, as in "t.*". In "a *"
    // there are two significant tokens and no dot, so it is a multiplication that lacks its right
    // side.
    if (last.is_character(U'*') && significant > 1 && !(before_last && ctx.token(*before_last).is_character(U'.')))
        return false;
    if (is_any_keyword(ctx, *last_sig, {"AND", "OR", "NOT", "IS", "IN", "LIKE", "BETWEEN", "AS", "THEN"})) return false;
    return true;
}

LayoutResult format_condition(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                              FormattingPlan& plan, WorkCounter& counter) {
    DEVORO_FMT_TRY(f, first_significant_token(ctx, first, end, counter));
    // is_complete_expression lets a leading star through for select lists, but a condition cannot
    // start with one, so it is refused here.
    if (f && ctx.token(*f).is_character(U'*')) return LayoutOutcome::stopped_at(first);

    // Lays out one closed term [a, b), opened by `connector` when there is one.
    auto close_term = [&](std::size_t a, std::size_t b, std::optional<std::size_t> connector) -> LayoutResult {
        // The term is checked before its connector gets a line. In "a AND" the last term is empty,
        // so the AND stays where it was.
        DEVORO_FMT_TRY(complete, is_complete_expression(ctx, a, b, counter));
        if (!complete) return LayoutOutcome::stopped_at(a);
        if (connector) DEVORO_FMT_CHECK(own_line(plan, *connector, d, counter));
        // Start of the part of the term that is not laid out yet; it moves past each nested
        // condition group.
        std::size_t rest = a;
        for (std::size_t i = a; i < b; ++i) {
            DEVORO_FMT_CHECK(charge(counter, 1));
            if (!ctx.token(i).is_character(U'(')) continue;
            auto close = ctx.match_before(i, b);
            if (!close) break;
            auto p = ctx.previous_significant[i];
            // A parenthesis opens a nested condition at the start of the term, after AND, OR or
            // NOT, or after a token that is not a word, such as an operator. After any other word,
            // as in "coalesce(" or "IN (", it holds arguments or values and is left to
            // format_expression.
            const bool opens_condition =
                !p || *p < a || is_any_keyword(ctx, *p, {"AND", "OR", "NOT"}) || !is_word_like(ctx.token(*p));
            bool holds_connective = false;
            // A parenthesised subquery is an operand, laid out as a query.
            DEVORO_FMT_TRY(subquery, is_query_start(ctx, i + 1, *close, counter));
            if (opens_condition && !subquery) {
                for (std::size_t j = i + 1; j < *close; ++j) {
                    DEVORO_FMT_CHECK(charge(counter, 1));
                    if (is_any_keyword(ctx, j, {"AND", "OR"})) {
                        holds_connective = true;
                        break;
                    }
                }
            }
            if (!holds_connective) {
                i = *close;
                continue;
            }
            // A nested condition: what precedes it in the term first.
            DEVORO_FMT_TRY(before_complete, is_complete_expression(ctx, rest, i, counter));
            // A prefix such as "NOT" is not complete by itself. Handing it to format_expression
            // would stop the whole condition, so it is left as it is.
            if (before_complete) {
                DEVORO_FMT_TRY(r, format_expression(ctx, rest, i, d, plan, counter));
                if (!r.is_complete()) return r;
            }
            DEVORO_FMT_TRY(inner, first_significant_token(ctx, i + 1, *close, counter));
            DEVORO_FMT_CHECK(check_level(d));
            DEVORO_FMT_CHECK(own_line(plan, *inner, deeper(d), counter));
            DEVORO_FMT_TRY(r, format_condition(ctx, i + 1, *close, deeper(d), plan, counter));
            if (!r.is_complete()) return r;
            DEVORO_FMT_CHECK(own_line(plan, *close, d, counter));
            rest = *close + 1;
            i = *close;
        }
        // When the term ends with a nested group nothing remains, and format_expression would
        // report a stop for the empty range.
        DEVORO_FMT_TRY(rest_sig, first_significant_token(ctx, rest, b, counter));
        if (!rest_sig) return LayoutOutcome::complete();
        return format_expression(ctx, rest, b, d, plan, counter);
    };

    std::size_t term = first;
    std::optional<std::size_t> connector;
    // Set from BETWEEN to its AND, which joins two bounds and not two terms. In "x BETWEEN 1 AND 2
    // AND y" the first AND clears the flag and the second one closes the term, giving [0,5) and
    // [6,7).
    bool between = false;
    for (std::size_t i = first; i < end; ++i) {
        DEVORO_FMT_CHECK(charge(counter, 1));
        if (ctx.token(i).is_character(U'(')) {
            auto m = ctx.match_before(i, end);
            if (!m) return LayoutOutcome::stopped_at(term);
            i = *m;
            continue;
        }
        if (is_keyword(ctx, i, "CASE")) {
            DEVORO_FMT_TRY(e, skip_case_end(ctx, i, end, counter));
            if (!e) return LayoutOutcome::stopped_at(term);
            i = *e;
            continue;
        }
        if (is_keyword(ctx, i, "BETWEEN")) {
            between = true;
            continue;
        }
        const bool is_and = is_keyword(ctx, i, "AND");
        if (is_and && between) {
            between = false;
            continue;
        }
        if (is_and || is_keyword(ctx, i, "OR")) {
            DEVORO_FMT_TRY(r, close_term(term, i, connector));
            if (!r.is_complete()) return r;
            // The connector is remembered, not placed, because close_term puts it on its own line
            // once the term behind it has proved complete.
            connector = i;
            term = i + 1;
        }
    }
    return close_term(term, end, connector);
}

}  // namespace devoro::formatting::query
