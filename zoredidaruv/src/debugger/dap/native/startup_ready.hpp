#pragma once
// The gap between a started program and the client's answer: the native
// engine accepts only the session's own affirmative Started receipt for the
// start target (and, for an attach, the expected job) and carries what the
// runtime state is built from; once the runtime holds the program's compiled
// views (and, for an attach, the verified start-up halt; for an OPM CL
// preview, the main view's text), the client gets one `loadedSource` event
// per view, the `launch` or `attach` response and `initialized`, exactly
// once. The same readiness decides whether configurationDone may release the
// program.

#include "zoredidaruv/src/debugger/dap/native/runtime/services.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

#include <memory>

namespace zoredidaruv::debugger::dap::native {

// The record of an accepted Started receipt.
class StartedEngine final : public runtime::NativeEngine {
public:
    sources::CompiledSources sources;
    std::string job;
    server::channel::SharedChannelState channel_state;
    cleanup::native::NativeCleanupReport cleanup_report;
    std::uint64_t message_limit = 0;
};

// InvalidInput "invalid native DAP message limit" outside 1,024 to 16 MiB;
// Protocol "native engine requires a transmitted owned bootstrap", "native
// engine requires its exact affirmative owned Started receipt", "native
// engine Started identity mismatch"; the registry's naming errors.
Result<std::unique_ptr<StartedEngine>> build_native_engine(runtime::EngineRequest request);

// The runtime state of the started program over its channel: Configuring,
// nothing in flight, the target job stored in the cleanup record.
std::unique_ptr<runtime::NativeRuntimeState> build_runtime_state(server::channel::NativeChannel channel,
                                                                 StartedEngine engine);

// The engine and the runtime state of the real runtime.
std::shared_ptr<runtime::NativeRuntimeServices> native_runtime_services();

// The client's start-up answer once it can be given, else nothing.
Result<runtime::Messages> answer_startup_ready(runtime::NativeRuntimeState& state);

// Conflict "native compiled SOURCE configuration is not ready" / "OPM
// compiled source has not completed private preview admission" until the
// configuration is settled.
Result<void> check_configuration_ready(const runtime::NativeRuntimeState& state);

}  // namespace zoredidaruv::debugger::dap::native
