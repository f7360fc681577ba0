#pragma once
// Lending a target descriptor's metadata session to the CL-symbols task,
// taking it back, and closing it by ending its server job, with the custody
// recorded at every step (see target_descriptor.hpp).

#include "zoredidaruv/src/debugger/dap/native/target_descriptor.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::native::preparation {

inline constexpr std::string_view kBusyOrUnavailable = "metadata session is busy or unavailable";
inline constexpr std::string_view kOwnerResultLost = "metadata owner result was lost";
inline constexpr std::string_view kOwnershipUnverified = "metadata session ownership remains unverified";
inline constexpr std::string_view kCloseUnverified = "metadata session close remains unverified";

// Starts the CL-symbols task of `module` on `executor` with the session; the
// descriptor keeps its handle.
Result<void> lend_metadata_session(TargetDescriptor& descriptor, std::string_view module,
                                   base::async::Executor executor, base::async::Clock& clock);

// Takes the finished owner task's outcome: its session goes back to the
// descriptor and its names are returned; a lost outcome is recorded as
// Unknown custody ("metadata owner result was lost").
Result<std::vector<std::string>> settle_owner_result(
    TargetDescriptor& descriptor, base::async::JoinResult<metadata::debugger_symbols::ClSymbolResult> joined);

// Waits for the owner task, if any, and takes the session back; fails while
// the custody is unverified.
base::async::Awaitable<Result<void>> reclaim_metadata_session(TargetDescriptor& descriptor);

// Takes the session back, ends its server job in a task of its own and waits
// for it; "metadata session close remains unverified" (of the recorded
// category) unless the end was confirmed. A caller that stops waiting leaves
// the close task running to its end.
base::async::Awaitable<Result<void>> close_metadata_session(TargetDescriptor& descriptor, base::async::Clock& clock);

}  // namespace zoredidaruv::debugger::dap::native::preparation
