#pragma once
// Facts about a job proven on the host rather than assumed: an SQL statement
// run through the metadata session counts the active jobs of one exact
// qualified name and ends in a signal whose message carries a fresh random
// marker only on the proving path. The receipt is judged strictly; anything
// else is unproven.

#include "zoredidaruv/src/debugger/dap/native/target_descriptor.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <string_view>

namespace zoredidaruv::debugger::dap::native::preparation {

// Exactly one active job has this number/user/name: nothing; RemotePath
// "exact existing job was not verified" when the host reports no such job,
// Unknown with the same text for any other unproven receipt.
base::async::Awaitable<Result<void>> verify_existing_job(TargetDescriptor& descriptor, std::string_view qualified_job,
                                                         base::async::Clock& clock);

// No active job has this number/user/name any more: nothing; otherwise Unknown
// "exact target job inactivity was not verified". Takes the session back
// from a task it was lent to first.
base::async::Awaitable<Result<void>> verify_target_inactivity(TargetDescriptor& descriptor,
                                                              std::string_view qualified_job,
                                                              base::async::Clock& clock);

}  // namespace zoredidaruv::debugger::dap::native::preparation
