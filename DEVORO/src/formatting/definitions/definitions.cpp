#include "DEVORO/src/formatting/definitions/definitions.hpp"

#include <algorithm>

#include "DEVORO/src/formatting/layout_support.hpp"
#include "DEVORO/src/formatting/query/query.hpp"
#include "DEVORO/src/formatting/statement.hpp"

namespace devoro::formatting {

using detail::check_level;
using detail::deeper;
using detail::own_line;
using detail::space_before;

namespace {

bool is_branch(SegmentKind kind) {
    return kind == SegmentKind::ElseIf || kind == SegmentKind::Else || kind == SegmentKind::When ||
           kind == SegmentKind::Until;
}

// Columns of indentation text: a tab counts as a full tab width wherever it
// stands, so the same text always measures the same; any other character
// (counted once per UTF-8 sequence) as one.
std::uint64_t columns(std::string_view text, std::uint32_t tab_size) {
    std::uint64_t n = 0;
    for (char c : text) {
        if (c == '\t') n += tab_size;
        else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// The indentation text a line break with `d` ends with.
std::string indentation_text(const FormattingPlan& plan, const LineBreak& d) {
    std::string text = d.prefix;
    if (plan.insert_spaces()) text.append(d.level * plan.tab_size(), ' ');
    else text.append(d.level, '\t');
    return text;
}

// Puts the plan's anchor it holds back in place when it goes.
struct AnchorScope {
    FormattingPlan& plan;
    std::optional<FormattingPlan::Anchor> saved;
    ~AnchorScope() { plan.set_anchor(std::move(saved)); }
};

// Moves the lines of [from, end) that a layout left as written along with the
// line of `anchor`, which now starts at `d`: each line keeps its distance to
// the anchor's old column, and none starts left of the anchor. A statement the
// formatter does not lay out thus stays inside the block that is re-indented
// around it, and formatting the result again changes nothing.
Status shift_kept_lines(const FormattingContext& ctx, std::size_t anchor, std::size_t from, std::size_t end,
                        const LineBreak& d, FormattingPlan& plan, WorkCounter& counter) {
    const std::uint32_t tab = plan.tab_size();
    const TokenPosition* a = ctx.position_of(ctx.token(anchor).start);
    if (a == nullptr) return std::unexpected(FormatFailure::Invalid);
    DEVORO_FMT_CHECK(charge(counter, a->offset - a->line_start));
    const std::uint64_t anchor_column = columns(ctx.text.substr(a->line_start, a->offset - a->line_start), tab);
    const std::string base = indentation_text(plan, d);
    if (!plan.edits().empty()) from = std::max(from, plan.edits().back().token + 1);
    // A line the layout protects as written (one between two operators, say)
    // moves as far as the others when it would otherwise stand at or left of
    // the anchor's moved line, the opening line of a block not laid out.
    AnchorScope scope{plan, plan.anchor()};
    FormattingPlan::Anchor widened{anchor, d, line_break_column(plan, d), anchor_column};
    if (scope.saved && scope.saved->token == anchor) {
        widened.opening_column = std::max(widened.opening_column, scope.saved->opening_column);
        widened.old_opening_column = std::min(widened.old_opening_column, scope.saved->old_opening_column);
    }
    plan.set_anchor(std::move(widened));
    end = std::min(end, ctx.token_count());
    for (std::size_t t = from; t < end; ++t) {
        DEVORO_FMT_CHECK(charge(counter, 8));
        const std::uint64_t gap_start = ctx.token(t - 1).end;
        const std::string_view gap = ctx.text.substr(gap_start, ctx.token(t).start - gap_start);
        DEVORO_FMT_CHECK(charge(counter, gap.size()));
        const auto last_break = gap.find_last_of("\r\n");
        if (last_break == std::string_view::npos) continue;
        const std::uint64_t column = columns(gap.substr(last_break + 1), tab);
        const std::uint64_t extra = column > anchor_column ? column - anchor_column : 0;
        DEVORO_FMT_CHECK(charge(counter, base.size() + extra));
        std::string prefix = base;
        if (plan.insert_spaces()) {
            prefix.append(extra, ' ');
        } else {
            prefix.append(extra / tab, '\t');
            prefix.append(extra % tab, ' ');
        }
        DEVORO_FMT_CHECK(own_line(plan, t, LineBreak{std::move(prefix), 0}, counter));
    }
    return {};
}

// Just past the tokens a child owns, its terminator too when it has one; nothing
// when part of it lies in the text the segmenter keeps as written (from the
// child's or its parent's keep point on), which must not move.
std::optional<std::size_t> movable_end(const FormattingSegment& c, std::size_t limit) {
    const std::size_t end = c.end_byte > c.content_end ? c.end_token + 1 : c.end_token;
    if (c.keep_from || end > limit) return std::nullopt;
    return end;
}

// Whether segment `index` holds children and, in its body, text kept as
// written that spans a line start: its own or a descendant's, from the keep
// point to the end of that segment.
std::expected<bool, FormatFailure> holds_kept_lines(const FormattingContext& ctx, std::size_t index,
                                                    WorkCounter& counter) {
    if (!ctx.first_child[index]) return false;
    std::vector<std::size_t> pending{index};
    while (!pending.empty()) {
        DEVORO_FMT_CHECK(charge(counter, 1));
        const std::size_t i = pending.back();
        pending.pop_back();
        const FormattingSegment& seg = ctx.document.segments[i];
        if (seg.keep_from) {
            const std::size_t end = std::min(seg.end_token, ctx.token_count());
            for (std::size_t t = std::max<std::size_t>(*seg.keep_from, 1); t < end; ++t) {
                const std::uint64_t gap_start = ctx.token(t - 1).end;
                const std::uint64_t gap_end = ctx.token(t).start;
                DEVORO_FMT_CHECK(charge(counter, gap_end - gap_start + 1));
                if (ctx.text.substr(gap_start, gap_end - gap_start).find_first_of("\r\n") != std::string_view::npos)
                    return true;
            }
        }
        for (auto child = ctx.first_child[i]; child; child = ctx.next_sibling[*child]) pending.push_back(*child);
    }
    return false;
}

// Whether segment `index` is a block still open where a terminator ended its
// statement ("LOOP@" under "--#SET TERMINATOR @") while more text follows on a
// later line. The rest of such a block lies past the terminator, in statements
// that each keep the column of their own first line: re-indenting the block's
// opening line would set those lines outside it.
std::expected<bool, FormatFailure> open_past_its_terminator(const FormattingContext& ctx, std::size_t index,
                                                            WorkCounter& counter) {
    DEVORO_FMT_CHECK(charge(counter, 1));
    const FormattingSegment& s = ctx.document.segments[index];
    const bool block = s.kind == SegmentKind::Compound || s.kind == SegmentKind::If || s.kind == SegmentKind::While ||
                       s.kind == SegmentKind::Loop || s.kind == SegmentKind::Repeat || s.kind == SegmentKind::For ||
                       s.kind == SegmentKind::Case;
    if (!block || s.closed_by || s.end_byte <= s.content_end || s.end_token >= ctx.token_count()) return false;
    const auto last = previous_significant_token(ctx, ctx.token_count());
    if (!last || *last <= s.end_token) return false;
    const TokenPosition* terminator = ctx.position_of(ctx.token(s.end_token).start);
    const TokenPosition* after = ctx.position_of(ctx.token(*last).start);
    if (terminator == nullptr || after == nullptr) return std::unexpected(FormatFailure::Invalid);
    return after->line > terminator->line;
}

// A significant token follows the CASE of a Case segment before its body: a simple CASE.
std::expected<bool, FormatFailure> is_simple_case(const FormattingContext& ctx, const FormattingSegment& c,
                                                  WorkCounter& counter) {
    const std::size_t header_end = c.body_start ? std::min(*c.body_start, c.end_token) : c.end_token;
    DEVORO_FMT_TRY(kw, find_keyword_in_range(ctx, c.first_token, header_end, {"CASE"}, counter));
    if (!kw) return false;
    DEVORO_FMT_TRY(next, next_significant_token(ctx, *kw + 1, header_end, counter));
    return next.has_value();
}

// IF, WHILE, ELSEIF, WHEN and UNTIL headers; nullopt when the header does not fit.
std::expected<std::optional<LayoutOutcome>, FormatFailure> format_condition_header(
    const FormattingContext& ctx, std::size_t index, std::size_t header_end, const LineBreak& d, FormattingPlan& plan,
    WorkCounter& counter) {
    const FormattingSegment& s = ctx.document.segments[index];
    const std::string_view opening = s.kind == SegmentKind::If       ? "IF"
                                     : s.kind == SegmentKind::While  ? "WHILE"
                                     : s.kind == SegmentKind::ElseIf ? "ELSEIF"
                                     : s.kind == SegmentKind::When   ? "WHEN"
                                                                     : "UNTIL";
    const std::optional<LayoutOutcome> refused;
    DEVORO_FMT_TRY(kw, find_keyword_in_range(ctx, s.first_token, header_end, {opening}, counter));
    if (!kw) return refused;
    std::size_t condition_end = header_end;
    std::optional<std::size_t> closer;
    if (s.kind != SegmentKind::Until) {
        const std::string_view closing = s.kind == SegmentKind::While ? "DO" : "THEN";
        if (header_end == 0 || header_end - 1 <= *kw || !is_keyword(ctx, header_end - 1, closing)) return refused;
        closer = header_end - 1;
        condition_end = *closer;
    }
    DEVORO_FMT_TRY(cond, next_significant_token(ctx, *kw + 1, condition_end, counter));
    if (!cond) return refused;
    DEVORO_FMT_CHECK(single_space_words(plan, s.first_token, *kw + 1, counter));
    DEVORO_FMT_CHECK(space_before(plan, *cond, counter));
    bool operand = false;
    if (s.kind == SegmentKind::When && s.parent) {
        const FormattingSegment& parent = ctx.document.segments[*s.parent];
        if (parent.kind == SegmentKind::Case) {
            DEVORO_FMT_TRY(simple, is_simple_case(ctx, parent, counter));
            operand = simple;
        }
    }
    DEVORO_FMT_TRY(r, operand ? format_expression(ctx, *kw + 1, condition_end, d, plan, counter)
                              : query::format_condition(ctx, *kw + 1, condition_end, d, plan, counter));
    if (!r.is_complete()) return refused;
    if (closer) DEVORO_FMT_CHECK(space_before(plan, *closer, counter));
    return std::optional<LayoutOutcome>(LayoutOutcome::complete());
}

}  // namespace

LayoutResult format_segment(const FormattingContext& ctx, std::size_t index, const LineBreak& d, FormattingPlan& plan,
                            WorkCounter& counter) {
    DEVORO_FMT_CHECK(charge(counter, 1));
    if (index >= ctx.document.segments.size()) return std::unexpected(FormatFailure::Invalid);
    const FormattingSegment& s = ctx.document.segments[index];
    if (s.kind == SegmentKind::Verbatim) return LayoutOutcome::not_handled();
    // A block whose body holds lines kept as written stays as written with all
    // it holds: re-indenting the block while those lines keep their columns
    // would set them outside the block they belong to.
    DEVORO_FMT_TRY(kept_lines, holds_kept_lines(ctx, index, counter));
    if (kept_lines) return LayoutOutcome::not_handled();
    DEVORO_FMT_TRY(cut_open, open_past_its_terminator(ctx, index, counter));
    if (cut_open) return LayoutOutcome::not_handled();
    std::size_t limit = s.end_token;
    if (s.keep_from) {
        if (*s.keep_from <= s.first_token) return LayoutOutcome::not_handled();
        limit = std::min(limit, *s.keep_from);
    }
    const std::size_t header_end = s.body_start ? std::min(limit, *s.body_start) : limit;

    const PlanMark entry = plan.mark();
    auto refuse = [&]() -> LayoutResult {
        plan.restore(entry);
        return LayoutOutcome::not_handled();
    };
    auto block_children = [&](SegmentKind kind) -> LayoutResult {
        const bool is_case = kind == SegmentKind::Case;
        const LineBreak body = deeper(d, is_case ? 2 : 1);
        if (body.level > kMaxBaseLevel + 1) return std::unexpected(FormatFailure::Limit);
        const LineBreak branch = is_case ? deeper(d) : d;
        return format_child_segments(ctx, index, body, branch, false, plan, counter);
    };

    LayoutOutcome outcome = LayoutOutcome::complete();
    switch (s.kind) {
        case SegmentKind::Statement: {
            DEVORO_FMT_TRY(r, format_statement(ctx, s.first_token, limit, d, plan, counter));
            if (r.is_not_handled()) return refuse();
            outcome = r;
            break;
        }
        case SegmentKind::SchemaDefinition:
        case SegmentKind::Handler: {
            DEVORO_FMT_CHECK(single_space_words(plan, s.first_token, header_end, counter));
            DEVORO_FMT_CHECK(check_level(d));
            DEVORO_FMT_TRY(r, format_child_segments(ctx, index, deeper(d), d, s.kind == SegmentKind::SchemaDefinition,
                                                    plan, counter));
            if (r.is_not_handled()) return refuse();
            outcome = r;
            break;
        }
        case SegmentKind::RoutineDefinition: {
            DEVORO_FMT_TRY(options,
                           definitions::format_routine_options(ctx, s.first_token, header_end, d, plan, counter));
            if (options.is_not_handled()) return refuse();
            DEVORO_FMT_TRY(children, format_child_segments(ctx, index, d, d, false, plan, counter));
            if (children.is_not_handled()) return refuse();
            outcome = options.is_complete() ? children : options;
            break;
        }
        case SegmentKind::Compound:
        case SegmentKind::Loop:
        case SegmentKind::Repeat: {
            DEVORO_FMT_CHECK(single_space_words(plan, s.first_token, header_end, counter));
            DEVORO_FMT_TRY(r, block_children(s.kind));
            if (r.is_not_handled()) return refuse();
            outcome = r;
            break;
        }
        case SegmentKind::For: {
            if (header_end == 0 || header_end - 1 <= s.first_token || !is_keyword(ctx, header_end - 1, "DO"))
                return refuse();
            const std::size_t do_word = header_end - 1;
            DEVORO_FMT_TRY(
                q, find_keyword_in_range(ctx, s.first_token + 1, do_word, {"SELECT", "WITH", "VALUES"}, counter));
            if (!q) return refuse();
            DEVORO_FMT_CHECK(single_space_words(plan, s.first_token, *q, counter));
            DEVORO_FMT_CHECK(check_level(d));
            DEVORO_FMT_TRY(query, format_query_at(ctx, *q, do_word, deeper(d), plan, counter));
            if (!query.is_complete()) return refuse();
            DEVORO_FMT_CHECK(own_line(plan, do_word, d, counter));
            DEVORO_FMT_TRY(r, block_children(s.kind));
            if (r.is_not_handled()) return refuse();
            outcome = r;
            break;
        }
        case SegmentKind::If:
        case SegmentKind::While: {
            DEVORO_FMT_TRY(header, format_condition_header(ctx, index, header_end, d, plan, counter));
            if (!header) return refuse();
            DEVORO_FMT_TRY(r, block_children(s.kind));
            if (r.is_not_handled()) return refuse();
            outcome = r;
            break;
        }
        case SegmentKind::ElseIf:
        case SegmentKind::When:
        case SegmentKind::Until: {
            DEVORO_FMT_TRY(header, format_condition_header(ctx, index, header_end, d, plan, counter));
            if (!header) return refuse();
            break;
        }
        case SegmentKind::Else:
            break;
        case SegmentKind::Case: {
            DEVORO_FMT_TRY(kw, find_keyword_in_range(ctx, s.first_token, header_end, {"CASE"}, counter));
            if (!kw) return refuse();
            DEVORO_FMT_TRY(operand, next_significant_token(ctx, *kw + 1, header_end, counter));
            if (operand) {
                DEVORO_FMT_CHECK(space_before(plan, *operand, counter));
                DEVORO_FMT_TRY(r, format_expression(ctx, *operand, header_end, d, plan, counter));
                if (!r.is_complete()) return refuse();
            }
            DEVORO_FMT_TRY(r, block_children(s.kind));
            if (r.is_not_handled()) return refuse();
            outcome = r;
            break;
        }
        case SegmentKind::Verbatim:
            return LayoutOutcome::not_handled();
    }

    if (outcome.is_stopped()) return outcome;
    // The END phrase of a block.
    if (s.closed_by && *s.closed_by < limit) {
        DEVORO_FMT_CHECK(own_line(plan, *s.closed_by, d, counter));
        DEVORO_FMT_CHECK(single_space_words(plan, *s.closed_by, std::min(limit, s.closing_end), counter));
    }
    if (s.layout == SegmentLayout::Incomplete || s.keep_from) return LayoutOutcome::stopped_at(limit);
    return LayoutOutcome::complete();
}

LayoutResult format_child_segments(const FormattingContext& ctx, std::size_t segment, const LineBreak& body,
                                   const LineBreak& branch, bool stop_on_incomplete, FormattingPlan& plan,
                                   WorkCounter& counter) {
    const FormattingSegment& parent = ctx.document.segments[segment];
    const std::size_t limit = parent.keep_from ? *parent.keep_from : parent.end_token;
    // How far a child may move: a handler and the statement it runs end at
    // the same terminator, which moves with that statement.
    const std::size_t movable_limit =
        parent.kind == SegmentKind::Handler && !parent.keep_from && parent.end_byte > parent.content_end
            ? limit + 1
            : limit;
    // Where the block's opening line ends up: with the statement around it,
    // or where it stands when nothing moves it.
    const std::uint64_t opening_column =
        plan.anchor() ? line_break_column(plan, plan.anchor()->line) : token_column(plan, parent.first_token);
    const std::uint64_t old_opening_column = token_column(plan, parent.first_token);
    // The lines of the body that belong to none of its statements (an empty
    // statement's lone ";") move with the block's opening line, as a
    // statement's kept lines move with its first line. Text a child keeps as
    // written, its terminator too, is not theirs.
    std::size_t free_from = parent.body_start ? *parent.body_start : limit;
    auto carry_body_lines = [&](std::size_t end) -> Status {
        if (!plan.anchor() || free_from >= end) return {};
        AnchorScope own{plan, plan.set_anchor(FormattingPlan::Anchor{parent.first_token, plan.anchor()->line,
                                                                     opening_column, old_opening_column})};
        return carry_kept_lines_from(plan, free_from, end, true, counter);
    };
    for (auto child = ctx.first_child[segment]; child; child = ctx.next_sibling[*child]) {
        DEVORO_FMT_CHECK(charge(counter, 1));
        const FormattingSegment& c = ctx.document.segments[*child];
        if (c.first_token >= limit) return LayoutOutcome::stopped_at(limit);
        DEVORO_FMT_CHECK(carry_body_lines(c.first_token));
        free_from = std::max(free_from, c.end_byte > c.content_end ? c.end_token + 1 : c.end_token);
        const LineBreak& separator = is_branch(c.kind) ? branch : body;
        // The child's lines kept as written move with its first line.
        AnchorScope anchor{plan, plan.set_anchor(FormattingPlan::Anchor{c.first_token, separator, opening_column,
                                                                        old_opening_column})};
        const PlanMark mark = plan.mark();
        DEVORO_FMT_CHECK(own_line(plan, c.first_token, separator, counter));
        DEVORO_FMT_TRY(r, format_segment(ctx, *child, separator, plan, counter));
        if (r.is_not_handled() || (r.is_stopped() && r.token <= c.first_token)) {
            plan.restore(mark);
            if (r.is_not_handled() && is_branch(c.kind)) return LayoutOutcome::not_handled();
            // Not laid out: the child keeps its own layout but moves with its
            // block, unless part of it is text kept as written.
            if (const auto end = movable_end(c, movable_limit)) {
                DEVORO_FMT_CHECK(own_line(plan, c.first_token, separator, counter));
                DEVORO_FMT_CHECK(
                    shift_kept_lines(ctx, c.first_token, c.first_token + 1, *end, separator, plan, counter));
            } else {
                // A line of a child that must stay where it is (its first
                // line, or one further down when the child starts on the
                // line before) would end up at or left of the block's moved
                // opening line: the block is not laid out, and moves whole
                // with its parent.
                const std::size_t last = std::min(c.end_token, std::min(limit, ctx.token_count()));
                for (std::size_t t = std::max<std::size_t>(c.first_token, 1); t < last; ++t) {
                    const std::uint64_t gap_start = ctx.token(t - 1).end;
                    const std::string_view gap = ctx.text.substr(gap_start, ctx.token(t).start - gap_start);
                    DEVORO_FMT_CHECK(charge(counter, gap.size() + 1));
                    if (gap.find_first_of("\r\n") == std::string_view::npos) continue;
                    const std::uint64_t column = token_column(plan, t);
                    if (column <= opening_column && column > old_opening_column) return LayoutOutcome::not_handled();
                }
            }
        } else if (r.is_stopped()) {
            // Laid out up to r.token; the rest of it moves like a child not
            // laid out. When part of it is kept as written, its lines before
            // that part, which no decision reached, move with its first line.
            if (const auto end = movable_end(c, movable_limit))
                DEVORO_FMT_CHECK(shift_kept_lines(ctx, c.first_token, r.token, *end, separator, plan, counter));
            else
                DEVORO_FMT_CHECK(carry_kept_lines(plan, std::min(c.keep_from.value_or(limit), limit), true, counter));
        }
        // The rest of the child's lines: moved as far as they may move.
        if (const auto end = movable_end(c, movable_limit))
            DEVORO_FMT_CHECK(carry_kept_lines(plan, *end, true, counter));
        else
            DEVORO_FMT_CHECK(carry_kept_lines(plan, std::min(c.end_token, limit), false, counter));
        if (stop_on_incomplete && !r.is_complete())
            return LayoutOutcome::stopped_at(r.is_stopped() ? r.token : c.first_token);
    }
    DEVORO_FMT_CHECK(carry_body_lines(parent.closed_by ? std::min(*parent.closed_by, limit) : limit));
    return LayoutOutcome::complete();
}

}  // namespace devoro::formatting

namespace devoro::formatting::definitions {

using detail::own_line;
using detail::space_before;

LayoutResult format_routine_options(const FormattingContext& ctx, std::size_t first, std::size_t end,
                                    const LineBreak& d, FormattingPlan& plan, WorkCounter& counter) {
    bool options_started = false;
    auto raw_is = [&](std::size_t i, std::string_view k) { return i < ctx.token_count() && is_keyword(ctx, i, k); };
    for (std::size_t i = first + 1; i < end; ++i) {
        DEVORO_FMT_CHECK(charge(counter, ctx.token(i).length() + 32));
        const SqlToken& t = ctx.token(i);
        if (t.is_character(U'(')) {
            auto close = ctx.match_before(i, end);
            if (!close) return LayoutOutcome::complete();
            const bool returns_table = i >= 2 && raw_is(i - 2, "RETURNS") && raw_is(i - 1, "TABLE");
            if (returns_table || !options_started) {
                DEVORO_FMT_TRY(r, format_parenthesized_list(ctx, i, *close, d, plan, counter));
                if (!r.is_complete()) return r;
            }
            options_started = true;
            i = *close;
            continue;
        }
        const bool word_pair = i > 0 && is_word_like(t) && is_word_like(ctx.token(i - 1));
        if (!options_started) {
            if (word_pair) DEVORO_FMT_CHECK(space_before(plan, i, counter));
            continue;
        }
        bool own = false;
        if (is_any_keyword(
                ctx, i, {"RETURNS", "LANGUAGE", "READS", "MODIFIES", "CONTAINS", "SPECIFIC", "DYNAMIC", "PARAMETER"})) {
            own = true;
        } else if (is_keyword(ctx, i, "SET")) {
            own = raw_is(i + 1, "OPTION");
        } else if (is_keyword(ctx, i, "DETERMINISTIC")) {
            own = !(i > 0 && raw_is(i - 1, "NOT"));
        } else if (is_keyword(ctx, i, "NOT")) {
            own = i + 1 < ctx.token_count() &&
                  is_any_keyword(ctx, i + 1, {"DETERMINISTIC", "FENCED", "SECURED", "CALLED"});
        } else if (is_keyword(ctx, i, "NO")) {
            own = is_any_keyword(ctx, i + 1, {"SQL", "EXTERNAL"});
        } else if (is_any_keyword(ctx, i, {"FENCED", "SECURED", "CALLED"})) {
            own = !(i > 0 && raw_is(i - 1, "NOT"));
        }
        if (own) {
            DEVORO_FMT_CHECK(own_line(plan, i, d, counter));
        } else if (word_pair) {
            DEVORO_FMT_CHECK(space_before(plan, i, counter));
        }
    }
    return LayoutOutcome::complete();
}

}  // namespace devoro::formatting::definitions
