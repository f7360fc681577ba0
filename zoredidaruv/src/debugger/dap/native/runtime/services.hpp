#pragma once
// The native engine of a started program and the runtime state built on it:
// the engine accepts only the session's own affirmative Started receipt for
// the start target (and, for an attach, the expected job); the runtime state
// takes the native channel over. Start-ups call both once, in this order.

#include "zoredidaruv/src/debugger/dap/cleanup/native.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"
#include "zoredidaruv/src/debugger/dap/native/startup.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <memory>
#include <optional>
#include <string>

namespace zoredidaruv::debugger::dap::native::runtime {

// The record the runtime keeps of the Started receipt.
class NativeEngine {
public:
    virtual ~NativeEngine() = default;
};

struct EngineRequest {
    server::channel::SharedChannelState channel_state;
    dap::cleanup::native::NativeCleanupReport cleanup_report;
    protocol::NativeEvent started_receipt;
    startup::StartTarget target;
    std::uint64_t message_limit = 0;
    // The attached job, number/user/name; none for a launch.
    std::optional<std::string> expected_job;
};

class NativeRuntimeServices {
public:
    virtual ~NativeRuntimeServices() = default;
    virtual Result<std::unique_ptr<NativeEngine>> new_native_engine(EngineRequest request) = 0;
    virtual Result<std::unique_ptr<NativeRuntimeState>> build_runtime_state(server::channel::NativeChannel channel,
                                                                      std::unique_ptr<NativeEngine> engine) = 0;
};

// Where a launch or attach start-up runs: the runtime it spawns the
// channel's tasks on, the clock of every deadline, and the engine and
// runtime-state builders.
struct StartupEnvironment {
    base::async::Executor executor;
    base::async::Clock& clock;
    NativeRuntimeServices& services;
};

}  // namespace zoredidaruv::debugger::dap::native::runtime
