#pragma once
// Layout of queries (WITH lists, set operators, VALUES rows, SELECT lists and
// clauses, FROM clauses with joins) and of what has structure inside expressions
// and search conditions (item lists, subqueries, windows, CASE, AND/OR chains).
// All routines here are light scans: they charge 1 per token they look at.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "DEVORO/src/formatting/context.hpp"
#include "DEVORO/src/formatting/plan/plan.hpp"

namespace devoro::formatting {

// A whole query: WITH, set operators, query terms.
LayoutResult format_query_expression(const FormattingContext& ctx, std::size_t first, std::size_t end,
                                     const LineBreak& d, FormattingPlan& plan, WorkCounter& counter);
// One query term: VALUES, SELECT, or a parenthesised query.
LayoutResult format_query_term(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                               FormattingPlan& plan, WorkCounter& counter);
// The body of FROM.
LayoutResult format_from_clause(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                                FormattingPlan& plan, WorkCounter& counter);

// Items on their own lines (flag on) or joined with ", " (flag off).
LayoutResult format_item_list(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                              bool break_each_item, FormattingPlan& plan, WorkCounter& counter);
// The structured parts inside an expression.
LayoutResult format_expression(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                               FormattingPlan& plan, WorkCounter& counter);
// The first significant token, looking through enclosing parentheses, is the Word
// SELECT, WITH or VALUES.
std::expected<bool, FormatFailure> is_query_start(const FormattingContext& ctx, std::size_t first, std::size_t end,
                                                  WorkCounter& counter);
// The END that closes the CASE at `case_token`, before `end`.
std::expected<std::optional<std::size_t>, FormatFailure> skip_case_end(const FormattingContext& ctx,
                                                                       std::size_t case_token, std::size_t end,
                                                                       WorkCounter& counter);

}  // namespace devoro::formatting

namespace devoro::formatting::query {

enum class SelectClauseKind : std::uint8_t {
    From = 0,
    Into = 1,
    Where = 2,
    GroupBy = 3,
    Having = 4,
    OrderBy = 5,
    Offset = 6,
    Fetch = 7,
    Limit = 8,
};

struct SelectClause {
    std::size_t keyword = 0;
    std::size_t body_start = 0;  // after the keyword, or after BY
    SelectClauseKind kind = SelectClauseKind::From;
};

inline constexpr std::size_t kMaxListEntries = 8193;

std::expected<std::vector<SelectClause>, FormatFailure> find_clauses(const FormattingContext& ctx, std::size_t first,
                                                                     std::size_t end, WorkCounter& counter);
// One clause, from its keyword up to `end` (the next clause keyword or the end of the term).
LayoutResult format_clause(const FormattingContext& ctx, const SelectClause& clause, std::size_t end,
                           const LineBreak& d, FormattingPlan& plan, WorkCounter& counter);

// (item start, item end) pairs; the end is the "," closing the item or the range end.
using ItemList = std::vector<std::pair<std::size_t, std::size_t>>;
std::expected<ItemList, FormatFailure> split_items(const FormattingContext& ctx, std::size_t first, std::size_t end,
                                                   WorkCounter& counter);
// A search condition.
LayoutResult format_condition(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                              FormattingPlan& plan, WorkCounter& counter);
std::expected<bool, FormatFailure> is_complete_expression(const FormattingContext& ctx, std::size_t first,
                                                          std::size_t end, WorkCounter& counter);

}  // namespace devoro::formatting::query
