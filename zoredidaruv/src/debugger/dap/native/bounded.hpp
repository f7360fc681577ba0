#pragma once
// One host wait of a native start-up or preparation under its own budget: the
// operation's result when it completes first, the caller's own error when the
// budget passes first (the operation is then dropped where it stands). A
// failure that comes once the budget has passed is the budget's too: one jump
// of the clock can make the budget and a deadline inside the operation (a
// read's) due together, and which of the two wake-ups runs first must not
// decide what the caller is told; the wait did not end within its budget.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/deadline.hpp"

#include <optional>

namespace zoredidaruv::debugger::dap::native {

template <class T>
base::async::Awaitable<Result<T>> within_budget(base::async::Clock& clock, base::async::Duration budget,
                                                base::async::Awaitable<Result<T>> op, ZezuzError elapsed) {
    const auto due = base::async::saturating_add(clock.now(), budget);
    auto timed = co_await base::async::timeout(clock, budget, std::move(op));
    if (!timed || (!*timed && clock.now() >= due)) co_return std::unexpected(std::move(elapsed));
    co_return std::move(*timed);
}

// The same until an instant; without one, the operation is unbounded.
template <class T>
base::async::Awaitable<Result<T>> until_deadline(base::async::Clock& clock, std::optional<base::async::TimePoint> deadline,
                                                 base::async::Awaitable<Result<T>> op, ZezuzError elapsed) {
    if (!deadline) co_return co_await std::move(op);
    const auto now = clock.now();
    const auto budget = *deadline > now ? *deadline - now : base::async::Duration::zero();
    co_return co_await within_budget(clock, budget, std::move(op), std::move(elapsed));
}

}  // namespace zoredidaruv::debugger::dap::native
