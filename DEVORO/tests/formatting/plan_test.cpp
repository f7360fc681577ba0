// The output plan: which gaps a separator may touch, the replacement texts, marks
// and the plan's own limits.

#include <gtest/gtest.h>

#include <string>

#include "DEVORO/src/formatting/formatting.hpp"
#include "DEVORO/src/formatting/plan/plan.hpp"
#include "DEVORO/tests/formatting/format_support.hpp"
#include "DEVORO/tests/support/case_names.hpp"

namespace devoro::formatting {
namespace {

// Turns one separator decision into an edited text and checks the result, the number of edits and
// the failures. In the table cases, text flows through `build_context`, `join_decision`,
// `render_plan` and `apply_edits`, and the outcome is compared with the expected string. The later
// plan tests hold a `FormattingPlan` open across several decisions, because duplicates, marks and
// exhausted work only show up there. The last two tests call the context and gap helpers directly.
struct Planned {
    std::string text;  // the text after applying the rendered plan
    std::size_t edits = 0;
};

// Plans one separator before token `t` of `text` and renders the plan.
std::expected<Planned, FormatFailure> plan_one(std::string_view text, std::size_t t, const Separator& sep,
                                               std::uint32_t tab = 4, bool spaces = true) {
    WorkCounter counter;
    auto ctx = build_context(text, counter);
    if (!ctx) return std::unexpected(ctx.error());
    FormattingPlan plan(*ctx, tab, spaces);
    if (auto s = plan::join_decision(plan, t, sep, counter); !s) return std::unexpected(s.error());
    // Read the count before the next line moves the plan away; afterwards `plan` must not be used.
    const std::size_t n = plan.edits().size();
    auto edits = plan::render_plan(std::move(plan), counter);
    if (!edits) return std::unexpected(edits.error());
    return Planned{test_support::apply_edits(text, *edits), n};
}

// `token` is a zero-based index in which comments count too: in "SELECT a,b" the `b` is token 3,
// and its gap is the one before it.
struct PlanCase {
    const char* name;
    std::string text;
    std::size_t token;
    Separator separator;
    std::string expected;
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class JoinDecision : public ::testing::TestWithParam<PlanCase> {};

TEST_P(JoinDecision, Result) {
    const PlanCase& c = GetParam();
    auto r = plan_one(c.text, c.token, c.separator);
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(r->text, c.expected);
    // Comparing the text alone would miss an edit that replaces a gap with the same characters, so
    // unchanged cases must record no edit at all.
    EXPECT_EQ(r->edits, c.text == c.expected ? 0u : 1u);
}

// The second value counts indent levels, each four spaces with the default `tab`. The first is
// literal indentation put before them: `LineBreak{"\t", 1}` gives a tab and then four spaces.
const LineBreak kLevel1{"", 1};
const LineBreak kLevel0{"", 0};

// A refused separator still counts as success: the gap stays as written and no edit is recorded.
// Joining "a  b" would fuse two words, and joining "a < = b" at token 2 would form another
// operator. Existing line breaks survive a `LineBreak`: "a\n\n  b" at level 0 loses only the two
// spaces. A first token with no break before it is indented without gaining one.
INSTANTIATE_TEST_SUITE_P(
    Gaps, JoinDecision,
    ::testing::Values(PlanCase{"line_break_into_empty_gap", "SELECT a,b", 3, kLevel1, "SELECT a,\n    b"},
                      PlanCase{"blank_line_kept", "a\n\n  b", 1, kLevel0, "a\n\nb"},
                      PlanCase{"already_as_wanted", "a\n    b", 1, kLevel1, "a\n    b"},
                      PlanCase{"join_two_words_refused", "a  b", 1, joined(), "a  b"},
                      PlanCase{"join_word_and_paren", "f  (x)", 1, joined(), "f(x)"},
                      PlanCase{"space_across_line_break_refused", "a\n  b", 1, one_space(), "a\n  b"},
                      PlanCase{"first_token_without_break", "  SELECT", 0, LineBreak{"\t", 1}, "\t    SELECT"},
                      PlanCase{"first_token_keeps_breaks", "\n  SELECT", 0, kLevel0, "\nSELECT"},
                      PlanCase{"hex_literal", "x  '41'", 1, one_space(), "x  '41'"},
                      PlanCase{"typed_literal", "DATE  '2024-01-01'", 1, kLevel1, "DATE  '2024-01-01'"},
                      PlanCase{"qualified_name", "MYLIB . T", 2, joined(), "MYLIB . T"},
                      PlanCase{"system_name", "MYLIB/ MYFILE", 2, joined(), "MYLIB/ MYFILE"},
                      PlanCase{"operator_pair_kept_apart", "a < = b", 2, joined(), "a < = b"},
                      PlanCase{"operator_pair_kept_together", "a <= b", 2, one_space(), "a <= b"},
                      PlanCase{"numeric_list", "1 ,  2", 2, one_space(), "1 ,  2"},
                      PlanCase{"comma_after_number", "1  , 2", 1, joined(), "1  , 2"},
                      PlanCase{"comment_stays_on_line", "a  -- c\nb", 1, kLevel1, "a  -- c\nb"},
                      PlanCase{"comment_on_own_line_moves", "a\n-- c\nb", 1, kLevel1, "a\n    -- c\nb"},
                      PlanCase{"directive_comment", "a\n  --#SET TERMINATOR @", 1, kLevel0, "a\n  --#SET TERMINATOR @"},
                      PlanCase{"form_feed_untouchable", "a\fb", 1, kLevel1, "a\fb"},
                      PlanCase{"no_break_space_untouchable", "a\xC2\xA0 b", 1, one_space(), "a\xC2\xA0 b"}),
    case_names::NamedCase{});

TEST(Plan, CrOnlyDocumentsGetCrBreaks) {
    // Token 2 is `c`. Its new break copies the document's lone "\r" instead of defaulting to "\n".
    auto r = plan_one("a\rb c", 2, kLevel1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "a\rb\r    c");
}

TEST(Plan, SecondEditForOneTokenIsInvalid) {
    WorkCounter counter;
    auto ctx = build_context("a  b", counter);
    ASSERT_TRUE(ctx.has_value());
    FormattingPlan plan(*ctx, 4, true);
    // This records the one edit that token 1 may have, shrinking two spaces to one.
    ASSERT_TRUE(plan::join_decision(plan, 1, one_space(), counter).has_value());
    // A decision that records nothing is never refused.
    ASSERT_TRUE(plan::join_decision(plan, 1, joined(), counter).has_value());
    // Unlike the refused join above, this break would record a second edit for token 1, so it must
    // fail.
    auto second = plan::join_decision(plan, 1, kLevel1, counter);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), FormatFailure::Invalid);
    // "a  b" has only tokens 0 and 1, so index 2 lies past the end.
    auto outside = plan::join_decision(plan, 2, kLevel1, counter);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error(), FormatFailure::Invalid);
}

// Every gap of the largest tokenized range may be planned (its answer is
// bounded where it is sent), and a mark withdraws what came after it.
TEST(Plan, EveryGapOfTheLargestRangeAndMarks) {
    std::string text;
    for (std::size_t i = 0; i < tokenizer::kMaxTokens; ++i) text += "a ";
    WorkCounter counter;
    auto ctx = build_context(text, counter);
    ASSERT_TRUE(ctx.has_value());
    FormattingPlan plan(*ctx, 4, true);
    // Starts at 1 because token 0 has no gap between tokens before it, which is why a full plan
    // holds `kMaxTokens - 1` edits.
    std::size_t t = 1;
    for (; t <= 500; ++t) ASSERT_TRUE(plan::join_decision(plan, t, kLevel0, counter).has_value());
    // Taken with 500 edits recorded, for tokens 1 to 500.
    const PlanMark mark = plan.mark();
    for (; t < tokenizer::kMaxTokens; ++t) ASSERT_TRUE(plan::join_decision(plan, t, kLevel0, counter).has_value()) << t;
    EXPECT_EQ(plan.edits().size(), tokenizer::kMaxTokens - 1);

    plan.restore(mark);
    EXPECT_EQ(plan.edits().size(), 500u);
    // Token 501 already had an edit before the restore. Planning it again succeeds only if the
    // restore also forgets that the token was taken, not just the edit itself.
    ASSERT_TRUE(plan::join_decision(plan, 501, kLevel0, counter).has_value());
    EXPECT_EQ(plan.edits().size(), 501u);
}

TEST(Plan, WorkCounterStopsTheRequest) {
    // Starts just short of the limit, so a single decision exhausts it. The context uses `fresh`,
    // so that the failure can only come from `join_decision`.
    WorkCounter counter(kWorkLimit - 10);
    WorkCounter fresh;
    auto ctx = build_context("a   b", fresh);
    ASSERT_TRUE(ctx.has_value());
    FormattingPlan plan(*ctx, 4, true);
    auto r = plan::join_decision(plan, 1, one_space(), counter);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), FormatFailure::Limit);
}

TEST(Context, IndentationAndNeighbours) {
    const std::string text = "x;\n  \tSELECT a /* c */\n  FROM t -- end";
    WorkCounter counter;
    auto ctx = build_context(text, counter);
    ASSERT_TRUE(ctx.has_value());
    // x ; SELECT a /* c */ FROM t -- end
    EXPECT_EQ(*line_indentation(*ctx, 2), "  \t");
    // `a` is not the first token on its line, so it reports no indentation, although the line
    // itself starts with "  \t".
    EXPECT_EQ(*line_indentation(*ctx, 3), "");
    EXPECT_EQ(*line_indentation(*ctx, 5), "  ");
    EXPECT_EQ(previous_significant_token(*ctx, 5), std::optional<std::size_t>(3));
    // Index 8 is one past the last token and is accepted. The search steps over the trailing
    // comment at 7 and finds `t` at 6.
    EXPECT_EQ(previous_significant_token(*ctx, 8), std::optional<std::size_t>(6));
    EXPECT_EQ(previous_significant_token(*ctx, 0), std::nullopt);
    EXPECT_EQ(ctx->line_ending, "\n");
    EXPECT_EQ(document_line_ending("a\r\nb\nc"), "\r\n");
    EXPECT_EQ(document_line_ending("a\rb"), "\r");
    // Without any break in the text, "\n" is the fallback.
    EXPECT_EQ(document_line_ending("ab"), "\n");
}

TEST(Plan, GapComparisons) {
    // The gap must equal the line ending, the base text and the fill character repeated: "\n" + "
    // " + two tabs. The next line is one tab short.
    EXPECT_TRUE(plan::gap_equals_planned_text("\n  \t\t", "\n", "  ", 2, '\t'));
    EXPECT_FALSE(plan::gap_equals_planned_text("\n  \t", "\n", "  ", 2, '\t'));
    EXPECT_TRUE(plan::gap_equals_kept_breaks("\r\n\n    ", "", 4, ' '));
    // Mixed break styles are accepted as they stand, but a blank between two breaks makes the gap
    // differ, since only the breaks themselves are kept.
    EXPECT_FALSE(plan::gap_equals_kept_breaks("\r\n \n    ", "", 4, ' '));
}

}  // namespace
}  // namespace devoro::formatting
