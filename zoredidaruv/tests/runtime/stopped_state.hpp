#pragma once
// A runtime at a verified stop: view "V", line 2, its one frame `frame_id`.

#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

#include <cstdint>

namespace stopped_state {

inline void stop_in_frame(zoredidaruv::debugger::dap::native::runtime::NativeRuntimeState& state,
                          std::int32_t frame_id) {
    zoredidaruv::debugger::protocol::ProgramViewRow view;
    view.view_id = "V";
    view.line_count = 5;
    state.native.phase = zoredidaruv::debugger::dap::native::runtime::RuntimePhase::Stopped;
    state.stop_position = view;
    state.stop_line = 2;
    state.frames.push_back({.view_name = "V", .line = 2, .id = frame_id});
}

}  // namespace stopped_state
