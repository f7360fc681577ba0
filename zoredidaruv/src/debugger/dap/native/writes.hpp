#pragma once
// The runtime's write queue: native requests decided while an event or a
// request was applied, written by the owner in order once the step is done.
// Each is checked again before it leaves (a source page request must still
// be the page scheduled); those with a check or a record around them go one
// round trip at a time, the others are handed to the channel together; a
// failed write stops the flush and leaves the rest queued.

#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

#include "base/async/core.hpp"

namespace zoredidaruv::debugger::dap::native {

// Protocol "source page write differs from its scheduled request", "native
// source page write has no pending read", "native source page was already
// sent"; the round trip's errors.
base::async::Awaitable<Result<void>> send_outgoing_requests(runtime::NativeRuntimeState& state);

}  // namespace zoredidaruv::debugger::dap::native
