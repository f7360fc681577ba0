#pragma once
// What the cleanup of an attach session needs from the runtime state of the
// stopped program: the verified plan of the breakpoints the session placed
// in a job that keeps running after the debugger leaves, and the native part
// of the runtime moved out for the cleanup, leaving a fresh one behind.

#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace zoredidaruv::debugger::dap::native::attach_cleanup {

struct InitialStop {
    protocol::ProgramViewRow view;
    std::string text;
    std::array<std::uint32_t, 5> numbers{};
    std::uint32_t stop_kind = 0;
    std::uint8_t flag = 0;
};

struct AttachBreakpointPlan {
    std::optional<InitialStop> initial_stop;
    // (viewId, line) -> the breakpoint's text.
    std::map<std::pair<std::string, std::int32_t>, std::string> breakpoints;
};

inline constexpr std::string_view kRetainedRecovery =
    "initial Attach breakpoint cleanup unverified; retained recovery required";

// The plan, when the runtime is still configuring with its start-up halt
// verified, no breakpoint receipt and nothing blocked, and every held
// breakpoint and the initial stop agree with the compiled sources; else
// Unknown "initial Attach breakpoint cleanup unverified; retained recovery
// required".
Result<AttachBreakpointPlan> collect_attach_breakpoints(const runtime::NativeRuntimeState& state);

using runtime::RetainedRuntime;
using runtime::SentPage;

// Moves the native part out (its work in flight released, its collections
// emptied) and leaves a fresh one in the first phase.
RetainedRuntime take_runtime_for_cleanup(runtime::NativeRuntimeState& state);

}  // namespace zoredidaruv::debugger::dap::native::attach_cleanup
