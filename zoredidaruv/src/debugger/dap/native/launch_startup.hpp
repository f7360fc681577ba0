#pragma once
// Launching a program under the debugger: the launch is prepared before any
// host work (the native-execution grant, the library list completed from
// the settings and checked, the declared arguments bounded), then started
// in one asynchronous sequence on the session task: metadata session,
// program information and interface discovery, the typed CALL check, the
// debugger hub, the handover to the debug server, the persistent native
// channel, one start request (native command 501, never sent twice), the
// Started receipt, the native engine and the runtime state of the program
// stopped at its entry.
//
// Whatever the sequence has opened stays in the LaunchStartupState when it
// fails or is dropped at one of its waits (the metadata session, the
// channel, the runtime state), for the session run to report and clean up.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/cleanup/native.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/services.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"
#include "zoredidaruv/src/debugger/dap/native/startup.hpp"
#include "zoredidaruv/src/debugger/dap/native/target_descriptor.hpp"
#include "zoredidaruv/src/debugger/server/channel/channel.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace zoredidaruv::debugger::dap::native::startup {

inline constexpr auto kStartupDeadline = std::chrono::seconds(60);
inline constexpr auto kMetadataConnectDeadline = std::chrono::seconds(10);
inline constexpr auto kProgramInformationDeadline = std::chrono::seconds(15);
inline constexpr auto kStartedReceiptDeadline = std::chrono::seconds(15);
inline constexpr std::uint64_t kProgramInformationBytes = 1024;

// What a launch holds while it starts.
struct LaunchStartupState {
    std::unique_ptr<runtime::NativeRuntimeState> runtime;
    // The metadata session bound to the target; kept after the start-up.
    std::optional<TargetDescriptor> descriptor;
    // Set by the session run before the start-up runs.
    std::optional<base::async::TimePoint> startup_deadline;
    std::optional<base::async::TimePoint> started_receipt_deadline;
    arguments::LaunchArguments launch;
    DebuggerConnectionSettings settings;
    std::optional<server::channel::NativeChannel> channel;
    server::channel::SharedChannelState channel_state;
    cleanup::native::NativeCleanupReport cleanup_report;
    std::uint64_t message_limit = 0;
    bool startup_begun = false;
    // Shared with the session run, which sets it to stop the start-up.
    std::shared_ptr<StartupStopFlag> stop = std::make_shared<StartupStopFlag>();
};

// Unsupported "native entry launch options are unsupported" without the
// native-execution grant; the library-list and declared-argument refusals as
// they come. Nothing is sent to the host.
Result<LaunchStartupState> prepare_launch_state(const DebuggerConnectionSettings& settings,
                                                arguments::LaunchArguments launch,
                                                server::channel::SharedChannelState channel_state,
                                                cleanup::native::NativeCleanupReport cleanup_report,
                                                std::uint64_t max_message_bytes);

using runtime::StartupEnvironment;

// The runtime state of the started program, stopped at its entry, with the
// launch's answer owed and its start-up receipt deadline set.
base::async::Awaitable<Result<std::unique_ptr<runtime::NativeRuntimeState>>> launch_startup(LaunchStartupState& state,
                                                                                    CancellationReceiver cancel,
                                                                                    StartupEnvironment environment);

}  // namespace zoredidaruv::debugger::dap::native::startup
