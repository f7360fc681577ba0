#pragma once
// The debugger's own DAP session behind the debug pipe's seam: a session
// starter that starts zoredidaruv's DAP session on the mount's runtime and
// clock for each admitted connection.

#include "mount/src/debug_pipe/connection.hpp"

#include "zoredidaruv/src/debugger/dap/native/owner.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

namespace voduzo::debug_pipe {

// `native` is the native session run a launch or attach starts; empty, the
// sessions refuse launch and attach and answer everything else.
DapSessionStarter debugger_session_starter(base::async::Executor executor, base::async::Clock& clock,
                                           zoredidaruv::debugger::dap::native::owner::NativeSessionServices native);

}  // namespace voduzo::debug_pipe
