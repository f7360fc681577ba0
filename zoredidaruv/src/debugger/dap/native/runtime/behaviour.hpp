#pragma once
// The runtime's own handling of requests and events as the router and the
// diagnostics reach it.

#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

#include <memory>

namespace zoredidaruv::debugger::dap::native::runtime {

std::shared_ptr<RuntimeBehaviour> engine_behaviour();

}  // namespace zoredidaruv::debugger::dap::native::runtime
