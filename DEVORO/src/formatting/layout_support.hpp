#pragma once
// Internal helpers shared by the layout routines: failure propagation, level
// checks and the usual separators.

#include "DEVORO/src/formatting/context.hpp"
#include "DEVORO/src/formatting/plan/plan.hpp"

// Evaluates a Status-like expression and returns its failure from the enclosing
// function.
#define DEVORO_FMT_CHECK(expr)                                                                                         \
    do {                                                                                                               \
        if (auto devoro_fmt_status_ = (expr); !devoro_fmt_status_) return std::unexpected(devoro_fmt_status_.error()); \
    } while (false)

// Declares `var` from an expected-returning expression, returning its failure.
#define DEVORO_FMT_TRY(var, expr)                                      \
    auto var##_result_ = (expr);                                       \
    if (!var##_result_) return std::unexpected(var##_result_.error()); \
    auto var = std::move(*var##_result_)

namespace devoro::formatting::detail {

// A routine about to use level L + 1 fails with Limit when L is above 65.
inline Status check_level(const LineBreak& d) {
    if (d.level > kMaxBaseLevel) return std::unexpected(FormatFailure::Limit);
    return {};
}

inline LineBreak deeper(const LineBreak& d, std::uint64_t by = 1) { return LineBreak{d.prefix, d.level + by}; }

inline Status own_line(FormattingPlan& plan, std::size_t t, const LineBreak& d, WorkCounter& counter) {
    return plan_join_decision(plan, t, d, counter);
}
inline Status space_before(FormattingPlan& plan, std::size_t t, WorkCounter& counter) {
    return plan_join_decision(plan, t, one_space(), counter);
}
inline Status join_before(FormattingPlan& plan, std::size_t t, WorkCounter& counter) {
    return plan_join_decision(plan, t, joined(), counter);
}

}  // namespace devoro::formatting::detail
