#pragma once
// The formatter's output plan: what the layout wants in front of a token, the
// rules that protect a gap from being touched, and the rendering of the planned
// gaps into LSP text edits. Only the whitespace between two neighbouring tokens
// is ever replaced, and no line break is ever removed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "DEVORO/src/formatting/context.hpp"
#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::formatting {

// One edit per gap of a tokenized range at most (the answer an editor gets
// is bounded where it is sent, its edits joined per statement), and their
// cost: 256 for each and twice its text.
inline constexpr std::size_t kMaxPlannedEdits = tokenizer::kMaxTokens;
inline constexpr std::uint64_t kMaxEditCost = 4 * 1'048'576;

// The gap becomes exactly this text.
struct Inline {
    std::string text;
};
// The gap becomes its own line breaks (or one document line ending when it has
// none, except before the document's first token), then the prefix, then `level`
// indentation units.
struct LineBreak {
    std::string prefix;
    std::uint64_t level = 0;
};
using Separator = std::variant<Inline, LineBreak>;

inline Separator one_space() { return Inline{" "}; }
inline Separator joined() { return Inline{""}; }
// The same prefix one level deeper (or at `level`).
inline LineBreak at_level(const LineBreak& d, std::uint64_t level) { return LineBreak{d.prefix, level}; }

struct PlannedEdit {
    std::size_t token = 0;
    std::uint64_t gap_start = 0;
    std::uint64_t gap_end = 0;
    Separator separator;
    std::uint64_t replacement_length = 0;
};

// One LSP text edit.
struct TextEdit {
    TextRange range;
    std::string new_text;
    friend bool operator==(const TextEdit&, const TextEdit&) = default;
};

struct PlanMark {
    std::size_t edit_count = 0;
    std::size_t scanned = 0;
    std::uint64_t projected_length = 0;
    std::uint64_t edit_cost = 0;
};

class FormattingPlan;
// Records the separator before token t over the gap [gap_start, gap_end)
// whose text becomes `replacement` bytes long (plan_join_decision's last step,
// after its rules).
Status record_planned_edit(FormattingPlan& plan, std::size_t t, std::uint64_t gap_start, std::uint64_t gap_end,
                           const Separator& separator, std::uint64_t replacement, WorkCounter& counter);

class FormattingPlan {
public:
    FormattingPlan(const FormattingContext& context, std::uint32_t tab_size, bool insert_spaces)
        : context_(&context),
          tab_size_(tab_size),
          insert_spaces_(insert_spaces),
          projected_length_(context.text.size()) {}

    const FormattingContext& context() const { return *context_; }
    std::uint32_t tab_size() const { return tab_size_; }
    bool insert_spaces() const { return insert_spaces_; }
    const std::vector<PlannedEdit>& edits() const { return edits_; }
    std::uint64_t projected_length() const { return projected_length_; }
    std::uint64_t edit_cost() const { return edit_cost_; }

    // The first token of the statement being laid out inside a block and the
    // line break it gets. A line of the statement that the layout keeps as
    // written moves along with that line (keeping its distance to the
    // statement's old column, never left of it), so it stays inside the
    // block. Only a line that would otherwise stand at or left of the block's
    // opening line moves, also when the statement's own line keeps its
    // column. Returns the anchor it replaces.
    struct Anchor {
        std::size_t token = 0;
        LineBreak line;
        // The column the opening line of the block around the statement
        // gets, and the one it had: a kept line right of the first is inside
        // the block already, and one that was not right of the second was
        // outside it before.
        std::uint64_t opening_column = 0;
        std::uint64_t old_opening_column = 0;
    };
    std::optional<Anchor> set_anchor(std::optional<Anchor> anchor) { return std::exchange(anchor_, std::move(anchor)); }
    const std::optional<Anchor>& anchor() const { return anchor_; }

    PlanMark mark() const { return {edits_.size(), scanned_, projected_length_, edit_cost_}; }
    // Withdraws every edit planned after the mark. Work already charged stays charged.
    void restore(const PlanMark& mark);

private:
    friend Status plan_join_decision(FormattingPlan&, std::size_t, const Separator&, WorkCounter&);
    friend Status record_planned_edit(FormattingPlan&, std::size_t, std::uint64_t, std::uint64_t, const Separator&,
                                      std::uint64_t, WorkCounter&);
    friend Status carry_kept_lines_from(FormattingPlan&, std::size_t, std::size_t, bool, WorkCounter&);

    const FormattingContext* context_;
    std::uint32_t tab_size_;
    bool insert_spaces_;
    std::vector<PlannedEdit> edits_;
    std::size_t capacity_ = 0;  // the plan's own growth rule, for the charges
    std::uint64_t projected_length_;
    std::uint64_t edit_cost_ = 0;
    std::optional<Anchor> anchor_;
    // Tokens before this one had their gap decided, or were passed over.
    std::size_t scanned_ = 0;
};

// Restores the mark when it is given, then passes the outcome through.
inline LayoutOutcome withdraw(FormattingPlan& plan, const PlanMark& mark, LayoutOutcome outcome) {
    plan.restore(mark);
    return outcome;
}

// The column a line starting with `line` begins at, and the column token
// `token` stands at in the text (tabs a full tab width).
std::uint64_t line_break_column(const FormattingPlan& plan, const LineBreak& line);
std::uint64_t token_column(const FormattingPlan& plan, std::size_t token);

// The lines of the anchor's statement before token `end` that no layout
// decision reached move with the anchor's line as a kept line does (`move`),
// or are passed over as written. A decision carries the lines before its
// token itself; a block carries the rest of each statement it holds.
Status carry_kept_lines(FormattingPlan& plan, std::size_t end, bool move, WorkCounter& counter);
// The same for the lines from token `from` on: a block carries the lines of
// its body that belong to none of its statements (an empty statement's lone
// ";") with its own opening line.
Status carry_kept_lines_from(FormattingPlan& plan, std::size_t from, std::size_t end, bool move,
                             WorkCounter& counter);

// Plans the separator before token t (tokens in increasing order) unless the gap
// is protected; Invalid or Limit on failure.
Status plan_join_decision(FormattingPlan& plan, std::size_t t, const Separator& separator, WorkCounter& counter);

// One space before every token of [first, end) whose predecessor in the range and
// itself are both word-like; charges length + 32 per token.
Status single_space_words(FormattingPlan& plan, std::size_t first, std::size_t end, WorkCounter& counter);
// One space before token t when it and token t - 1 are both word-like.
Status single_space_before(FormattingPlan& plan, std::size_t t, WorkCounter& counter);

}  // namespace devoro::formatting

namespace devoro::formatting::plan {

inline Status join_decision(FormattingPlan& plan, std::size_t t, const Separator& separator, WorkCounter& counter) {
    return plan_join_decision(plan, t, separator, counter);
}

// Turns the plan into LSP text edits in increasing, non-overlapping order.
std::expected<std::vector<TextEdit>, FormatFailure> render_plan(FormattingPlan&& plan, WorkCounter& counter);

// gap == line_break_text + prefix + count x indent_char
bool gap_equals_planned_text(std::string_view gap, std::string_view line_break_text, std::string_view prefix,
                             std::uint64_t indentation_count, char indent_char);
// gap == (the gap's own CR and LF characters) + prefix + count x indent_char
bool gap_equals_kept_breaks(std::string_view gap, std::string_view prefix, std::uint64_t indentation_count,
                            char indent_char);

}  // namespace devoro::formatting::plan
