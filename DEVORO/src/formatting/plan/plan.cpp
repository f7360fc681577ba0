/*
 * Turns layout decisions about the whitespace before tokens into an ordered list of edits, then
 * into LSP text edits. Callers pass tokens in increasing order to plan_join_decision, which first
 * moves the undecided lines before the token, then leaves protected gaps alone and hands real
 * changes to record_planned_edit. The plan's scanned_ mark keeps a decided gap from being handled
 * again by the carry functions, and its anchor says how far a kept line moves. render_plan reads
 * each gap's line breaks from the text once more to build the final strings. A charge the work
 * counter refuses ends the call with Limit.
 */
#include "DEVORO/src/formatting/plan/plan.hpp"

#include <algorithm>

#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::formatting {

namespace {

// When both neighbours of a gap are in this set, plan_join_decision keeps the gap as written, so
// "<=" does not become "< =" and two separate operators are not fused.
constexpr std::string_view kOperatorCharacters = "+-*/<>=!|&^:%";

// A gap holding any other character fails this test and is left untouched, so text the tokenizer
// passed over is not overwritten.
bool is_blank_or_break(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A CRLF counts as two here. That does no harm because the callers just compare the result with
// zero.
std::uint64_t count_breaks(std::string_view gap) {
    return static_cast<std::uint64_t>(
        std::count_if(gap.begin(), gap.end(), [](char c) { return c == '\r' || c == '\n'; }));
}

// The line breaks of a gap as an edit keeps them, in order. The blanks
// between a lone CR and a later LF stay as well: without them the two line
// breaks would read as one CRLF.
std::string kept_breaks(std::string_view gap) {
    // For example, "  \r\n \n\t" gives "\r\n\n", while "\r  \n" comes back whole. A gap without
    // breaks gives an empty string, which render_plan takes as the sign to insert a line ending.
    std::string out;
    for (std::size_t i = 0; i < gap.size(); ++i) {
        const char c = gap[i];
        if (c == '\n') {
            out.push_back(c);
        } else if (c == '\r') {
            out.push_back(c);
            if (i + 1 < gap.size() && gap[i + 1] == '\n') {
                out.push_back('\n');
                ++i;
                continue;
            }
            // The search stops at the next break of either kind. In "\r \r \n" the first CR finds
            // another CR and adds nothing, the second finds the LF and keeps the blank: "\r\r \n".
            const auto next = gap.find_first_of("\r\n", i + 1);
            if (next != std::string_view::npos && gap[next] == '\n') out.append(gap.substr(i + 1, next - i - 1));
        }
    }
    return out;
}

// Columns of indentation text: a tab counts as a full tab width wherever it
// stands; any other character (counted once per UTF-8 sequence) as one.
std::uint64_t text_columns(std::string_view text, std::uint32_t tab_size) {
    std::uint64_t n = 0;
    for (char c : text) {
        if (c == '\t') n += tab_size;
        else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// The bound on kind must come before the cast: a kind of 0x12B would be cut to 0x2B, which is '+'.
bool is_operator_character(const SqlToken& t) {
    return t.is_character() && t.kind < 0x80 &&
           kOperatorCharacters.find(static_cast<char>(t.kind)) != std::string_view::npos;
}

// Two such tokens need something between them: "A B" joined would read as the one word "AB", and
// two string literals would meet in a doubled quote.
bool is_plain_value(const SqlToken& t) {
    return t.is(SqlTokenKind::Word) || t.is(SqlTokenKind::DelimitedIdentifier) || t.is(SqlTokenKind::StringLiteral) ||
           t.is(SqlTokenKind::Number);
}

// True means that out holds the exact result. The builtins report overflow as true, hence the
// negation; after a false, out holds a wrapped value and must not be used.
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Indentation units of a level: spaces (tab size each) or tabs.
struct Indentation {
    std::uint64_t count = 0;
    char character = ' ';
};

// The count is in characters, not levels: level 2 with tab size 4 gives 8 spaces, or 2 tabs.
std::expected<Indentation, FormatFailure> indentation_of(const FormattingPlan& plan, std::uint64_t level) {
    Indentation ind;
    ind.character = plan.insert_spaces() ? ' ' : '\t';
    std::uint64_t unit = plan.insert_spaces() ? plan.tab_size() : 1;
    if (!checked_mul(level, unit, ind.count)) return std::unexpected(FormatFailure::Limit);
    return ind;
}

}  // namespace

// The anchor is not part of the mark, so a caller that changed it has to put it back itself.
// capacity_ also stays, since shrinking the vector keeps its storage and that growth is already
// charged.
void FormattingPlan::restore(const PlanMark& mark) {
    if (edits_.size() > mark.edit_count) edits_.resize(mark.edit_count);
    // Moving this back lets the lines passed over since the mark be looked at again.
    scanned_ = mark.scanned;
    projected_length_ = mark.projected_length;
    edit_cost_ = mark.edit_cost;
}

Status record_planned_edit(FormattingPlan& plan, std::size_t t, std::uint64_t gap_start, std::uint64_t gap_end,
                           const Separator& separator, std::uint64_t replacement, WorkCounter& counter) {
    const std::uint64_t gap_length = gap_end - gap_start;
    if (!plan.edits_.empty()) {
        const PlannedEdit& last = plan.edits_.back();
        // Rejects a second edit for the same token as well as one out of order. render_plan relies
        // on this, as it does not sort.
        if (last.token >= t || last.gap_end > gap_start) return std::unexpected(FormatFailure::Invalid);
    }
    // This subtraction may wrap; the next condition tests for that before the value is used. Text
    // of 100 bytes whose 3-byte gap becomes 1 byte is projected at 98.
    std::uint64_t projected = plan.projected_length_ - gap_length;
    if (gap_length > plan.projected_length_ || !checked_add(projected, replacement, projected))
        return std::unexpected(FormatFailure::Limit);
    // An edit with 9 bytes of text costs 2 * 9 + 256 = 274. The total is checked with this edit
    // included, so kMaxEditCost allows at most 16384 edits even if all are empty.
    std::uint64_t cost = 0;
    if (!checked_mul(replacement, 2, cost) || !checked_add(cost, 256, cost) ||
        !checked_add(cost, plan.edit_cost_, cost) || cost > kMaxEditCost || plan.edits_.size() >= kMaxPlannedEdits)
        return std::unexpected(FormatFailure::Limit);
    // Growth is counted in capacity_ rather than read from the vector, so charges do not depend on
    // the standard library. It goes 8, 16, 32 and so on up to kMaxPlannedEdits.
    if (plan.edits_.size() == plan.capacity_) {
        std::size_t grown = plan.capacity_ == 0 ? 8 : std::min(plan.capacity_ * 2, kMaxPlannedEdits);
        if (!counter.charge(static_cast<std::uint64_t>(grown) * 56)) return std::unexpected(FormatFailure::Limit);
        plan.edits_.reserve(grown);
        plan.capacity_ = grown;
    }
    // The totals change after the last check, so a refused edit leaves them and the list as they
    // were.
    plan.projected_length_ = projected;
    plan.edit_cost_ = cost;
    plan.edits_.push_back(PlannedEdit{t, gap_start, gap_end, separator, replacement});
    return {};
}

namespace {

// A gap with line breaks that the layout keeps as written, inside the
// statement of the plan's anchor: when the anchor's line moved, the line
// after the gap moves with it (see FormattingPlan::Anchor).
Status keep_gap(FormattingPlan& plan, std::size_t t, std::uint64_t gap_start, std::uint64_t gap_end,
                WorkCounter& counter) {
    const FormattingContext& ctx = plan.context();
    const std::string_view gap = ctx.text.substr(gap_start, gap_end - gap_start);
    const auto& anchor = plan.anchor();
    // Nothing moves without an anchor, up to and including the anchor's own token, or on the same
    // line as the token before.
    if (!anchor || t <= anchor->token || count_breaks(gap) == 0) return {};
    const TokenPosition* a = ctx.position_of(ctx.token(anchor->token).start);
    if (a == nullptr) return std::unexpected(FormatFailure::Invalid);
    if (!counter.charge(a->offset - a->line_start + gap.size() + 16)) return std::unexpected(FormatFailure::Limit);
    const std::uint32_t tab = plan.tab_size();
    // The column in the source text, before any planned edit. Other text in front of the statement
    // on its line counts too.
    const std::uint64_t old_column = text_columns(ctx.text.substr(a->line_start, a->offset - a->line_start), tab);
    const LineBreak& line = anchor->line;
    // The line moves even when the statement's first line keeps its column
    // (it got a line of its own at the same width): the block's opening line
    // may have moved past it all the same.
    const std::uint64_t column = text_columns(gap.substr(gap.find_last_of("\r\n") + 1), tab);
    // A line right of the block's opening line is inside the block already
    // and keeps its column.
    if (column > anchor->opening_column || column <= anchor->old_opening_column) return {};
    // Say the statement stood at column 4, the kept line at 6, and the block's opening line goes
    // from 2 to 8. With the anchor at level 3 and tab size 4, extra is 2 and the line lands at 12
    // + 2 = 14. A line left of the statement gets extra 0.
    const std::uint64_t extra = column > old_column ? column - old_column : 0;
    if (!counter.charge(line.prefix.size() + line.level * tab + extra)) return std::unexpected(FormatFailure::Limit);
    std::string prefix = line.prefix;
    if (plan.insert_spaces()) {
        prefix.append(line.level * tab + extra, ' ');
    } else {
        // With tab size 4, an extra of 6 becomes one tab and two spaces after the level's tabs.
        prefix.append(line.level, '\t');
        prefix.append(extra / tab, '\t');
        prefix.append(extra % tab, ' ');
    }
    const std::string breaks = kept_breaks(gap);
    if (gap == breaks + prefix) return {};
    const std::uint64_t replacement = breaks.size() + prefix.size();
    // The prefix already holds the whole indentation, so the level is 0; otherwise render_plan
    // would indent a second time.
    return record_planned_edit(plan, t, gap_start, gap_end, LineBreak{std::move(prefix), 0}, replacement, counter);
}

}  // namespace

// Tabs and spaces give the same column, so the result can be compared with token_column whichever
// style the plan writes.
std::uint64_t line_break_column(const FormattingPlan& plan, const LineBreak& line) {
    return text_columns(line.prefix, plan.tab_size()) + line.level * plan.tab_size();
}

// Also gives 0 for a token past the end or without a known position, so 0 does not prove that the
// token starts a line.
std::uint64_t token_column(const FormattingPlan& plan, std::size_t token) {
    const FormattingContext& ctx = plan.context();
    if (token >= ctx.token_count()) return 0;
    const TokenPosition* p = ctx.position_of(ctx.token(token).start);
    if (p == nullptr) return 0;
    return text_columns(ctx.text.substr(p->line_start, p->offset - p->line_start), plan.tab_size());
}

// Without an anchor nothing can move, and the call just marks the tokens before end as passed
// over.
Status carry_kept_lines(FormattingPlan& plan, std::size_t end, bool move, WorkCounter& counter) {
    const auto& anchor = plan.anchor();
    return carry_kept_lines_from(plan, anchor ? anchor->token + 1 : 0, end, move, counter);
}

Status carry_kept_lines_from(FormattingPlan& plan, std::size_t from, std::size_t end, bool move,
                             WorkCounter& counter) {
    const FormattingContext& ctx = plan.context();
    end = std::min(end, ctx.token_count());
    const auto& anchor = plan.anchor();
    if (move && anchor) {
        // Starts after whatever is already decided and after the anchor, and at 1 at the earliest
        // because the loop reads token t - 1.
        for (std::size_t t = std::max({plan.scanned_, anchor->token + 1, from, std::size_t{1}}); t < end; ++t) {
            if (!counter.charge(16)) return std::unexpected(FormatFailure::Limit);
            const std::uint64_t gap_start = ctx.token(t - 1).end;
            const std::uint64_t gap_end = ctx.token(t).start;
            // A gap that reaches outside the requested range is skipped, not treated as a failure.
            if (gap_end < gap_start || gap_start < ctx.range_start || gap_end > ctx.range_end) continue;
            const std::string_view gap = ctx.text.substr(gap_start, gap_end - gap_start);
            if (!counter.charge(gap.size())) return std::unexpected(FormatFailure::Limit);
            if (!std::all_of(gap.begin(), gap.end(), is_blank_or_break)) continue;
            // A directive keeps its line as written.
            if (ctx.token(t).is_comment() && ctx.token(t).text(ctx.text).starts_with("--#")) continue;
            if (auto kept = keep_gap(plan, t, gap_start, gap_end, counter); !kept) return kept;
        }
    }
    // Advances even when nothing was moved: passed-over lines are not taken up again unless
    // restore sets the mark back.
    plan.scanned_ = std::max(plan.scanned_, end);
    return {};
}

Status plan_join_decision(FormattingPlan& plan, std::size_t t, const Separator& separator, WorkCounter& counter) {
    const FormattingContext& ctx = plan.context();
    const auto& tokens = ctx.tokens();
    if (t >= tokens.size()) return std::unexpected(FormatFailure::Invalid);
    // The lines before t that no decision reached move with their statement.
    if (auto carried = carry_kept_lines(plan, t, true, counter); !carried) return carried;
    // Marked as decided before the rules below run, so a gap they protect is not moved by a later
    // carry.
    plan.scanned_ = std::max(plan.scanned_, t + 1);
    const std::uint64_t gap_start = t == 0 ? 0 : tokens[t - 1].end;
    const std::uint64_t gap_end = tokens[t].start;
    if (gap_end < gap_start || gap_end > ctx.text.size()) return std::unexpected(FormatFailure::Invalid);
    // A gap must lie wholly inside the range to change; one that crosses its edge succeeds without
    // an edit.
    if (gap_start < ctx.range_start || gap_end > ctx.range_end) return {};
    const std::uint64_t gap_length = gap_end - gap_start;
    std::uint64_t gap_charge = 0;
    if (!checked_mul(gap_length, 8, gap_charge) || !counter.charge(gap_charge) || !counter.charge(16))
        return std::unexpected(FormatFailure::Limit);
    const std::string_view gap = ctx.text.substr(gap_start, gap_length);
    if (!std::all_of(gap.begin(), gap.end(), is_blank_or_break)) return {};

    const SqlToken& tok = tokens[t];
    // Numeric lists keep their spacing.
    if (tok.is_character(U',')) {
        // Both "(10,2)" and "(10, 2)" stay as they are. keep_gap may still move the line if the
        // gap holds a break.
        auto p = ctx.previous_significant[t];
        if (p && tokens[*p].is(SqlTokenKind::Number)) return keep_gap(plan, t, gap_start, gap_end, counter);
    }
    if (auto p = ctx.previous_significant[t]; p && tokens[*p].is_character(U',')) {
        // What counts is the value before the comma: the gap before a in "(1, a)" is kept by this
        // rule, the one before 1 in "(a, 1)" is not.
        auto pp = ctx.previous_significant[*p];
        if (pp && tokens[*pp].is(SqlTokenKind::Number)) return keep_gap(plan, t, gap_start, gap_end, counter);
    }
    // Qualified names keep the space around their separator on one line; a
    // line that starts at a separator is indented like any other, so that it
    // moves with the block around it.
    if (count_breaks(gap) == 0) {
        // Division is covered too, since '/' is the same token: "a/b" and "a / b" both stay.
        if (tok.is_character(U'.') || tok.is_character(U'/')) return {};
        if (t > 0 && (tokens[t - 1].is_character(U'.') || tokens[t - 1].is_character(U'/'))) return {};
    }
    // Prefixed and typed literals.
    if (t > 0 && tok.is(SqlTokenKind::StringLiteral)) {
        // A blank put into X'0F' would part the prefix from its literal.
        for (auto w : {"X", "G", "GX", "N", "UX", "BX", "DATE", "TIME", "TIMESTAMP"}) {
            if (tokenizer::is_keyword(tokens[t - 1], ctx.text, w))
                return keep_gap(plan, t, gap_start, gap_end, counter);
        }
    }
    // Operator pairs are never joined or split (a line between them still
    // moves with its statement).
    if (t > 0 && is_operator_character(tok) && is_operator_character(tokens[t - 1]))
        return keep_gap(plan, t, gap_start, gap_end, counter);
    // Comments: directives keep their gap; a comment stays on the line of the token before it.
    if (tok.is_comment()) {
        // Returns without keep_gap, so a directive stays in its column even when the statement
        // around it moves.
        if (tok.text(ctx.text).starts_with("--#")) return {};
        if (t > 0 && count_breaks(gap) == 0) return {};
    }

    // Counted in bytes without building the text, and must match what render_plan later writes. A
    // gap of one blank, with line ending "\n", no prefix, level 2 and 4 spaces per level, gives 1
    // + 0 + 8 = 9.
    std::uint64_t replacement = 0;
    if (const auto* lb = std::get_if<LineBreak>(&separator)) {
        std::uint64_t breaks = kept_breaks(gap).size();
        const bool had_breaks = count_breaks(gap) > 0;
        // The first token gets no line ending, so the document does not gain an empty first line.
        if (!had_breaks && t > 0) breaks = ctx.line_ending.size();
        auto ind = indentation_of(plan, lb->level);
        if (!ind) return std::unexpected(ind.error());
        if (!checked_add(breaks, lb->prefix.size(), replacement) || !checked_add(replacement, ind->count, replacement))
            return std::unexpected(FormatFailure::Limit);
        if (!counter.charge(replacement)) return std::unexpected(FormatFailure::Limit);
        // Equal length is not enough: with tab size 1, "\n\t" and "\n " are both 2 bytes, so the
        // characters are compared as well.
        if (gap_length == replacement) {
            const bool same = had_breaks
                                  ? plan::gap_equals_kept_breaks(gap, lb->prefix, ind->count, ind->character)
                                  : plan::gap_equals_planned_text(gap, t == 0 ? std::string_view{} : ctx.line_ending,
                                                                  lb->prefix, ind->count, ind->character);
            if (same) return {};
        }
    } else {
        const auto& in = std::get<Inline>(separator);
        // A line break within a statement stays where it is written; its
        // line moves with the statement.
        if (count_breaks(gap) > 0) return keep_gap(plan, t, gap_start, gap_end, counter);
        // An empty separator would fuse the two values, so the gap stays as written.
        if (in.text.empty() && t > 0 && is_plain_value(tokens[t - 1]) && is_plain_value(tok)) return {};
        if (!counter.charge(in.text.size())) return std::unexpected(FormatFailure::Limit);
        if (gap == in.text) return {};
        replacement = in.text.size();
    }

    return record_planned_edit(plan, t, gap_start, gap_end, separator, replacement, counter);
}

Status single_space_words(FormattingPlan& plan, std::size_t first, std::size_t end, WorkCounter& counter) {
    const FormattingContext& ctx = plan.context();
    end = std::min(end, ctx.token_count());
    for (std::size_t t = first; t < end; ++t) {
        if (!counter.charge(ctx.token(t).length() + 32)) return std::unexpected(FormatFailure::Limit);
        // The gap before first lies outside the words handled here and is left to the caller.
        if (t > first && is_word_like(ctx.token(t - 1)) && is_word_like(ctx.token(t))) {
            if (auto s = plan_join_decision(plan, t, one_space(), counter); !s) return s;
        }
    }
    return {};
}

Status single_space_before(FormattingPlan& plan, std::size_t t, WorkCounter& counter) {
    const FormattingContext& ctx = plan.context();
    if (t >= ctx.token_count()) return std::unexpected(FormatFailure::Invalid);
    if (!counter.charge(ctx.token(t).length() + 32)) return std::unexpected(FormatFailure::Limit);
    // If either token is not word-like, no decision is made and scanned_ stays put, so a line
    // break in this gap can still be carried with its statement.
    if (t > 0 && is_word_like(ctx.token(t - 1)) && is_word_like(ctx.token(t)))
        return plan_join_decision(plan, t, one_space(), counter);
    return {};
}

}  // namespace devoro::formatting

namespace devoro::formatting::plan {

bool gap_equals_planned_text(std::string_view gap, std::string_view line_break_text, std::string_view prefix,
                             std::uint64_t indentation_count, char indent_char) {
    // Keeps the subtraction in the next test from wrapping. After both tests the rest of the gap
    // has exactly indentation_count characters.
    if (gap.size() < line_break_text.size() + prefix.size()) return false;
    if (gap.size() - line_break_text.size() - prefix.size() != indentation_count) return false;
    if (!gap.starts_with(line_break_text)) return false;
    gap.remove_prefix(line_break_text.size());
    if (!gap.starts_with(prefix)) return false;
    gap.remove_prefix(prefix.size());
    return std::all_of(gap.begin(), gap.end(), [&](char c) { return c == indent_char; });
}

bool gap_equals_kept_breaks(std::string_view gap, std::string_view prefix, std::uint64_t indentation_count,
                            char indent_char) {
    return gap_equals_planned_text(gap, kept_breaks(gap), prefix, indentation_count, indent_char);
}

std::expected<std::vector<TextEdit>, FormatFailure> render_plan(FormattingPlan&& plan, WorkCounter& counter) {
    const FormattingContext& ctx = plan.context();
    // Checks the size of the whole text after the edits, not the size of the edits.
    if (plan.projected_length() > kMaxDocumentBytes) return std::unexpected(FormatFailure::Limit);
    if (!counter.charge(40ull * plan.edits().size())) return std::unexpected(FormatFailure::Limit);
    std::vector<TextEdit> out;
    out.reserve(plan.edits().size());
    for (const PlannedEdit& e : plan.edits()) {
        if (!counter.charge(e.replacement_length + 32)) return std::unexpected(FormatFailure::Limit);
        // Both ends of a gap must be in the context's position table; a missing one gives Invalid
        // and no partial list.
        const TokenPosition* a = ctx.position_of(e.gap_start);
        const TokenPosition* b = ctx.position_of(e.gap_end);
        if (a == nullptr || b == nullptr) return std::unexpected(FormatFailure::Invalid);
        TextEdit edit;
        edit.range = TextRange{TextPosition{a->line, a->column}, TextPosition{b->line, b->column}};
        if (const auto* in = std::get_if<Inline>(&e.separator)) {
            edit.new_text = in->text;
        } else {
            const auto& lb = std::get<LineBreak>(e.separator);
            edit.new_text = kept_breaks(ctx.text.substr(e.gap_start, e.gap_end - e.gap_start));
            // The same choice as in plan_join_decision, including the exception for the first
            // token; if the two differed, the projected length would no longer hold.
            if (edit.new_text.empty() && e.token != 0) edit.new_text.append(ctx.line_ending);
            edit.new_text.append(lb.prefix);
            if (plan.insert_spaces()) edit.new_text.append(lb.level * plan.tab_size(), ' ');
            else edit.new_text.append(lb.level, '\t');
        }
        out.push_back(std::move(edit));
    }
    return out;
}

}  // namespace devoro::formatting::plan
