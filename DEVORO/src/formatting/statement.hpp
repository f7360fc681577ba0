#pragma once
// Statement layout: one SQL statement chosen by its first keyword, and the
// statement-level routines other layouts share.

#include <cstddef>

#include "DEVORO/src/formatting/context.hpp"
#include "DEVORO/src/formatting/plan/plan.hpp"

namespace devoro::formatting {

// One statement; NotHandled for a statement it does not know.
LayoutResult format_statement(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                              FormattingPlan& plan, WorkCounter& counter);
// The first significant token on its own line with `d`, then the query from it.
LayoutResult format_query_at(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                             FormattingPlan& plan, WorkCounter& counter);
// [open, close] is a "(" and its matching ")": one item per line.
LayoutResult format_parenthesized_list(const FormattingContext& ctx, std::size_t open, std::size_t close,
                                       const LineBreak& d, FormattingPlan& plan, WorkCounter& counter);
LayoutResult format_update(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                           FormattingPlan& plan, WorkCounter& counter);
LayoutResult format_assignment_list(const FormattingContext& ctx, std::size_t first, std::size_t end,
                                    const LineBreak& a, FormattingPlan& plan, WorkCounter& counter);
LayoutResult format_assignment(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                               FormattingPlan& plan, WorkCounter& counter);
// `keyword` (WHERE) on its own line, then the condition after it one level deeper.
LayoutResult format_keyword_condition(const FormattingContext& ctx, std::size_t keyword, std::size_t end,
                                      const LineBreak& d, FormattingPlan& plan, WorkCounter& counter);
// `first` is the RETURN token.
LayoutResult format_return(const FormattingContext& ctx, std::size_t first, std::size_t end, const LineBreak& d,
                           FormattingPlan& plan, WorkCounter& counter);

}  // namespace devoro::formatting
