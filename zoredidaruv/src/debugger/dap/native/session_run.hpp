#pragma once
// The body of a native session's owner task: the start-up (launch or
// attach, once, within 60 s), then the owner loop (wait for the next
// request, native event or deadline; handle it; flush the native write
// queue; replay a parked control request once the work it waited for is
// done; send the iteration's messages as one batch without waiting), and at
// the end the finish: the native association, the launched target or the
// attach association and the preparation session released under one
// cleanup deadline (the first termination + 30 s), each release recorded in
// the cleanup record, then the report and the outcome handed to the DAP
// session.
//
// What could not be released with certainty is never dropped silently: its
// host-resource record stays in a bounded process-wide list (and in the
// published report), while the task gives back its capacity unit, queues and
// connections. Only when that list is full does the task stay parked with
// everything it holds.

#include "zoredidaruv/src/debugger/dap/native/owner.hpp"

#include "base/async/core.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>

namespace zoredidaruv::debugger::dap::native::owner {

inline constexpr std::size_t kMaxParkedRecords = 64;

// The services of the real native session: this session run and the real
// engine and runtime builders.
NativeSessionServices native_session_services();

// The task body.
base::async::Awaitable<void> run_native_session(NativeSessionTask task);

// One native event applied to the runtime: refused once the engine failed
// or stopped; a failure marks the engine failed and flags the channel.
Result<runtime::Messages> apply_native_message(runtime::NativeRuntimeState& state, protocol::NativeEvent event);

// The host-resource records of the owners that ended with resources they
// could not release, oldest first: {cleanupId, recovery, report}.
boost::json::array parked_owner_records();

}  // namespace zoredidaruv::debugger::dap::native::owner
