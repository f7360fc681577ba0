#pragma once
// Layout of one formatting segment by its kind: plain statements, schema and
// routine definitions, compound blocks, control statements with their branch
// parts, and condition handlers.

#include <cstddef>

#include "DEVORO/src/formatting/context.hpp"
#include "DEVORO/src/formatting/plan/plan.hpp"

namespace devoro::formatting {

LayoutResult format_segment(const FormattingContext& ctx, std::size_t segment, const LineBreak& d, FormattingPlan& plan,
                            WorkCounter& counter);
// The child segments of `segment`, each on its own line: branch parts (ELSEIF,
// ELSE, WHEN, UNTIL) with `branch`, everything else with `body`.
LayoutResult format_child_segments(const FormattingContext& ctx, std::size_t segment, const LineBreak& body,
                                   const LineBreak& branch, bool stop_on_incomplete, FormattingPlan& plan,
                                   WorkCounter& counter);

}  // namespace devoro::formatting

namespace devoro::formatting::definitions {

// The header of a routine definition [first, end): parameter list and options.
LayoutResult format_routine_options(const FormattingContext& ctx, std::size_t first, std::size_t end,
                                    const LineBreak& d, FormattingPlan& plan, WorkCounter& counter);

}  // namespace devoro::formatting::definitions
