/*
 * A linear scan for the smallest deadline; an empty list, or one where no occupied entry has a
 * deadline, gives none.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/pending_deadline.hpp"

namespace zoredidaruv::debugger::dap::native::runtime {

std::optional<base::async::TimePoint> earliest_pending_deadline(std::span<const PendingOperation> open_work) {
    std::optional<base::async::TimePoint> earliest;
    // Strict comparison keeps the first of equal deadlines.
    for (const auto& work : open_work)
        if (work.occupied && work.deadline && (!earliest || *work.deadline < *earliest)) earliest = work.deadline;
    return earliest;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime
