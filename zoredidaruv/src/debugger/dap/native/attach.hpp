#pragma once
// Attaching the debugger to a program that already runs in an existing job:
// the metadata session, the program's exact identity, the job proven to be
// exactly one active job, the debugger hub, the handover, the persistent
// native channel, one attach request (native command 501, never sent twice),
// the Started receipt judged and a refusal correlated with this attach, the
// runtime state, and a last proof of the job. Every step records how far the
// start-up got, so that a failure is reported with its stage and the cleanup
// knows what exists on the host; what the start-up opened stays in the
// context for that cleanup.
//
// Also the release of a partly established attach and the description of a
// cleanup whose outcome stayed unknown.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/cleanup/native.hpp"
#include "zoredidaruv/src/debugger/dap/native/diagnostics.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/services.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"
#include "zoredidaruv/src/debugger/dap/native/target_descriptor.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"
#include "zoredidaruv/src/debugger/server/channel/channel.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zoredidaruv::debugger::dap::native::attach {

using diagnostics::StartupStage;

inline constexpr auto kMetadataConnectDeadline = std::chrono::seconds(10);
inline constexpr auto kProgramLookupDeadline = std::chrono::seconds(5);
inline constexpr auto kStartedReceiptDeadline = std::chrono::seconds(15);

struct AttachContext {
    std::unique_ptr<runtime::NativeRuntimeState> runtime;
    std::optional<TargetDescriptor> descriptor;
    // The facts of the Started receipt, once it came.
    std::optional<boost::json::object> event_diagnostics;
    std::string library;
    std::string program;
    // number/user/name
    std::string job;
    std::optional<std::string> module;
    std::int64_t request_seq = 0;
    std::uint8_t program_kind = 0;
    sources::ViewPreference view_preference = sources::ViewPreference::Source;
    DebuggerConnectionSettings settings;
    std::optional<server::channel::NativeChannel> channel;
    server::channel::SharedChannelState channel_state;
    cleanup::native::NativeCleanupReport cleanup_report;
    std::uint64_t message_limit = 0;
    // Set by the session run when it starts the start-up.
    bool startup_begun = false;
    // The host refused this very attach.
    bool refusal_mark = false;
    // The step under way; after a failure the step that failed.
    StartupStage stage = StartupStage::MetadataConnect;
    protocol::NativeEventKind receipt_kind = protocol::NativeEventKind::None;
};

// Unsupported "attach requires retained cleanup" without the native-execution
// grant; marks the channel as serving an external target.
Result<AttachContext> new_attach_context(const DebuggerConnectionSettings& settings, arguments::AttachArguments plan,
                                         server::channel::SharedChannelState channel_state,
                                         cleanup::native::NativeCleanupReport cleanup_report,
                                         std::uint64_t message_limit);

using runtime::StartupEnvironment;

// The runtime state of the attached program with the attach's answer owed.
base::async::Awaitable<Result<std::unique_ptr<runtime::NativeRuntimeState>>> attach_startup(AttachContext& context,
                                                                                    CancellationReceiver cancel,
                                                                                    StartupEnvironment environment);

// A Started receipt with a host message refuses the attach: correlated with
// this attach (kind, and each non-empty text equal ignoring case) and with a
// 7-character identifier, the refusal mark is set and the error is the
// identifier's; otherwise Protocol "uncorrelated attach refusal".
Result<void> check_attach_refusal(AttachContext& context, const protocol::NativeEvent& receipt);

// Asks the debug server to release the attach (native command 502) and
// accepts only an ended event numbered 1, which it records in the report.
base::async::Awaitable<Result<void>> release_partial_attach(server::channel::NativeChannel& channel,
                                                            const cleanup::native::NativeCleanupReport& report);

// {"state": "nativeCleanupUnknown", "program", "preparationJob", "targetJob"}.
boost::json::object unknown_cleanup_detail(const TargetDescriptor& descriptor,
                                           const std::optional<std::string>& target_job);

}  // namespace zoredidaruv::debugger::dap::native::attach
