#pragma once
// The native end of a debug session, one resumable operation: the initial
// breakpoints of an attach removed one by one and its start-up halt
// released, a launched target ended (520, confirmed by its end event), and
// the debug association ended (502, confirmed by the ended event numbered 1).
// The stage is recorded as soon as a request was admitted, so a cleanup run
// again never sends a request twice: it resumes with the wait of its stage.
// Late answers to work that was in flight when the session ended are
// absorbed; any other event ends the cleanup as unverified. Nothing is
// retried.

#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

#include "base/async/core.hpp"

namespace zoredidaruv::debugger::dap::native::runtime::cleanup {

inline constexpr std::uint8_t kStageNone = 0;
inline constexpr std::uint8_t kStageBreakpoints = 1;
inline constexpr std::uint8_t kStageHaltReleased = 2;
inline constexpr std::uint8_t kStageTargetEnding = 3;
inline constexpr std::uint8_t kStageEndDebug = 4;

// Success once the end of the debug association was acknowledged. Protocol
// "native cleanup deadline already expired", "initial Attach halt release
// transmission is uncertain", "native target termination was not
// established", "native ENDDBG acknowledgement was not established";
// Unknown "initial Attach breakpoint cleanup unverified; retained recovery
// required"; the channel's errors as they come.
base::async::Awaitable<Result<void>> run_native_cleanup(NativeRuntimeState& state, TimePoint deadline);

// Whether an event answers work the retained state still expects (and
// closes that work).
bool absorb_retained_event(RetainedRuntime& retained, const protocol::NativeEvent& event);

}  // namespace zoredidaruv::debugger::dap::native::runtime::cleanup
