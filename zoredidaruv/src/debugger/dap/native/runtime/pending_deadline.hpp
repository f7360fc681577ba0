#pragma once
// The earliest deadline among the open work of a stopped program's runtime:
// what the owner's wait step sleeps until, what start-up diagnostics compare
// with the present, and what a deferred execution-control request takes as
// its own deadline. The runtime lists its open work (the pending-operation
// slots and any other waits with a deadline); an empty slot, and an occupied
// one without a deadline, contribute nothing.

#include "base/async/clock.hpp"

#include <optional>
#include <span>

namespace zoredidaruv::debugger::dap::native::runtime {

struct PendingOperation {
    bool occupied = false;
    std::optional<base::async::TimePoint> deadline;
};

std::optional<base::async::TimePoint> earliest_pending_deadline(std::span<const PendingOperation> open_work);

}  // namespace zoredidaruv::debugger::dap::native::runtime
