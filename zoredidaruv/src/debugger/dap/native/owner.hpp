#pragma once
// The owner of one native debug session: an asynchronous task that holds the
// session's start-up state, later the runtime state of the stopped program,
// the native channel and every host resource of the session, reached only
// through bounded queues and watched values.
//
// Admission takes one of 8 process-wide capacity units without waiting; the
// unit travels with the session's resources and comes back when the task
// that holds them ends, so a session that cannot release what it holds
// keeps its unit occupied. The termination record keeps the first reason a
// session ends for; recording it also marks the channel closing and
// publishes the session's shutdown, which is the cancellation signal of
// every wait of the session. Lock order: the termination record, then the
// channel state; no lock is held across a wait.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/cleanup/native.hpp"
#include "zoredidaruv/src/debugger/dap/native/attach.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"
#include "zoredidaruv/src/debugger/dap/native/launch_startup.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/services.hpp"
#include "zoredidaruv/src/debugger/server/channel/state.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/select.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace zoredidaruv::debugger::dap::native::owner {

// The DAP session's limits as the owner reads them.
struct DapSessionLimits {
    std::uint64_t max_message_bytes = 0;
    std::uint64_t input_queue_capacity = 0;
    std::uint64_t output_queue_capacity = 0;
    WaitDuration coordination_timeout;
};

// InvalidInput "invalid DAP queue, size or coordination limits" unless
// 1,024 <= maxMessageBytes <= 16 MiB, both capacities 1 to 256, the timeout
// above 0 and at most 120 s, and maxMessageBytes × (both capacities) at
// most 64 MiB.
Result<void> check_session_limits(const DapSessionLimits& limits);

inline constexpr std::size_t kNativeCapacity = 8;
inline constexpr std::size_t kRequestQueue = 8;
inline constexpr std::string_view kCapacityOccupied = "native debugger resource capacity is occupied or quarantined";

// One unit of the process-wide native session capacity, without waiting.
std::optional<base::async::SemaphorePermit> take_capacity_unit();

// ---- termination ------------------------------------------------------------------

inline constexpr std::string_view kInputClosed = "inputClosed";
inline constexpr std::string_view kOutputClosed = "outputClosed";
inline constexpr std::string_view kProgramCompleted = "programCompleted";
inline constexpr std::string_view kHostShutdown = "hostShutdown";
inline constexpr std::string_view kNativeFailure = "nativeFailure";

struct TerminationEntry {
    base::async::TimePoint deadline;
    // One of the reason texts above.
    std::string_view reason;
    std::optional<zezuz::ErrorCategory> failure_category;
};

// First wins: a recorded entry never changes, except that its failure
// category may be set once.
class NativeTermination {
public:
    std::optional<TerminationEntry> entry() const;

private:
    friend struct TerminationAccess;
    mutable std::mutex lock_;
    std::optional<TerminationEntry> entry_;
};

struct NativeTerminator {
    std::shared_ptr<NativeTermination> termination;
    std::shared_ptr<CancellationSender> shutdown;
    server::channel::SharedChannelState channel_state;
    base::async::Clock* clock = nullptr;
};

// Marks the channel closing, keeps the first reason and deadline, and
// publishes the shutdown (also when a termination was recorded before).
void record_termination(const NativeTerminator& terminator, std::string_view reason, base::async::TimePoint deadline);
// record_termination with now + 30 s; the deadline in force.
base::async::TimePoint begin_termination(const NativeTerminator& terminator, std::string_view reason);
// "nativeFailure" with the first failure's category.
void record_native_failure(const NativeTerminator& terminator, zezuz::ErrorCategory category);
// Records the error's category as the native failure and answers true,
// except for a cancellation met after the shutdown was published.
bool native_failure_from_error(const NativeTerminator& terminator, const ZezuzError& error);

// The final outcome of the DAP controller, as the debug pipe asks for it.
struct ControllerOutcome {
    enum class State : std::uint8_t { NotFinished = 0, Finished = 1, Failed = 2 } state = State::NotFinished;
    zezuz::ErrorCategory category = zezuz::ErrorCategory::Unknown;
    std::string message;
};
// Protocol "DAP controller has not finished"; success; or the failure's
// category with its message.
Result<void> controller_unfinished_error(const ControllerOutcome& outcome);

// ---- admission ------------------------------------------------------------------------

// How the owner's task reports its progress to the DAP session.
struct OwnerStatus {
    enum class State : std::uint8_t { Running, Ended, Failed } state = State::Running;
    std::optional<zezuz::ErrorCategory> category;
};

// An ordered batch of DAP messages from the owner to the session.
using OwnerOutput = std::vector<boost::json::object>;

// The DAP session as the owner holds it; implemented by the session.
class DapSessionLink {
public:
    virtual ~DapSessionLink() = default;
    // The session token: the id of the session's cleanup report.
    virtual std::string_view cleanup_id() const = 0;
    // Publishes the session's final cleanup report unless one is published
    // already (the first stays); true when this one was.
    virtual bool publish_report(boost::json::object report, cleanup::native::ReportState state) = 0;
    // Hands a batch to the client from the owner's own task, when the
    // session waits with nothing of the owner's before it: true when it took
    // the batch. `wake` is then set when the session must still be woken
    // (with an empty batch) to act on what it met on the way.
    virtual bool try_relay(std::vector<boost::json::object>& batch, bool& wake) {
        (void)batch;
        (void)wake;
        return false;
    }
};

struct NativeSessionTask;

// The parts of a native session that are not the owner's: the session run
// that drives start-up, runtime and cleanup, and the native engine with the
// runtime state it builds.
struct NativeSessionServices {
    std::function<base::async::Awaitable<void>(NativeSessionTask)> run_native_session;
    std::shared_ptr<runtime::NativeRuntimeServices> runtime;
};

// What the DAP session hands to the owner.
struct NativeSessionContext {
    std::shared_ptr<DapSessionLink> session;
    server::channel::SharedChannelState channel_state;
    cleanup::native::NativeCleanupReport cleanup_report;
    base::async::Sender<boost::json::object> session_messages;
    DapSessionLimits limits;
    std::array<std::uint8_t, 3> client_flags{};
    NativeSessionServices services;
};

using StartupState = std::variant<startup::LaunchStartupState, attach::AttachContext>;

// Everything the session task holds; its end releases the capacity unit.
struct NativeSessionTask {
    base::async::Executor executor;
    base::async::Clock* clock = nullptr;
    std::unique_ptr<runtime::NativeRuntimeState> runtime;
    StartupState startup;
    base::async::SemaphorePermit capacity;
    std::shared_ptr<DapSessionLink> session;
    server::channel::SharedChannelState channel_state;
    cleanup::native::NativeCleanupReport cleanup_report;
    base::async::Sender<boost::json::object> session_messages;
    NativeTerminator terminator;
    base::async::WatchSender<std::optional<OwnerStatus>> status;
    base::async::Sender<OwnerOutput> output;
    // Declared after `output`, so that it goes first when the task ends: a
    // caller that has seen the output end finds every later request refused.
    base::async::Receiver<boost::json::object> requests;
    std::array<std::uint8_t, 3> client_flags{};
    DapSessionLimits limits;
    std::shared_ptr<runtime::NativeRuntimeServices> runtime_services;
};

// The DAP session's handle of the owner.
struct NativeOwnerHandle {
    base::async::Sender<boost::json::object> requests;
    base::async::Receiver<OwnerOutput> output;
    NativeTerminator terminator;
    base::async::WatchReceiver<std::optional<OwnerStatus>> status;
    NativeTerminator control;
};

// Hands a batch to the DAP session without waiting: relayed by the calling
// task itself when the session lets it (see DapSessionLink::try_relay),
// otherwise queued; the queue's refusal when it is full or closed.
std::expected<void, base::async::TrySendError> send_output(NativeSessionTask& task, OwnerOutput batch);

// Admits a native launch (launch parameters given; a plan given too is
// released unused) or attach and spawns the session task on `executor`.
// On failure every input is released, the capacity unit included.
Result<NativeOwnerHandle> start_native_owner(base::async::Executor executor, base::async::Clock& clock,
                                             DebuggerConnectionSettings settings,
                                             std::optional<arguments::LaunchArguments> launch,
                                             std::optional<arguments::AttachArguments> plan,
                                             NativeSessionContext context);

// ---- the wait step ------------------------------------------------------------------------

struct RequestWakeup {
    // None once the DAP session dropped its request sender.
    std::optional<boost::json::object> request;
};
struct ControllerWakeup {
    Result<protocol::NativeEvent> item;
};
struct MetadataWakeup {
    // The CL variable names the lent metadata session read (the session is back).
    Result<std::vector<std::string>> names;
};
struct DeadlineWakeup {};
struct CancelledWakeup {};
using OwnerWakeup = std::variant<RequestWakeup, ControllerWakeup, MetadataWakeup, DeadlineWakeup, CancelledWakeup>;

// The owner's sources and their waits kept from one wait step to the next
// (owner.cpp).
struct StandingOwnerWaits;

// What one wait step watches. The runtime state must hold its channel.
struct OwnerWaitState {
    CancellationReceiver shutdown;
    base::async::Receiver<boost::json::object>& requests;
    runtime::NativeRuntimeState& runtime;
    // The start-up's descriptor while it has lent its session to the
    // CL-symbols task; null otherwise.
    TargetDescriptor* descriptor = nullptr;
    base::async::Clock& clock;
    // Where the rotating sources start each wake-up.
    base::async::StartPicker pick = base::async::random_start_picker();
    // The lent task's outcome once a step saw it end (kept across steps).
    std::optional<base::async::JoinResult<metadata::debugger_symbols::ClSymbolResult>> metadata_outcome;
    std::uint32_t budget = 0;
    // Made by the first wait step; its waits end with the state.
    std::shared_ptr<StandingOwnerWaits> standing;
};

// The next thing that needs the session task: the shutdown first, then a
// request, a native event or failure (with a receipt deadline passed as
// Connection "native inspection receipt deadline exceeded; request will not
// be replayed"), the metadata task's result, or the deadline of the oldest
// queued identifier request, starting at a random one of these four.
base::async::Awaitable<OwnerWakeup> run_owner(OwnerWaitState& state);

// run_owner in its two halves, for a loop that waits many times: the wait,
// whose frame holds no wakeup (a native event is large) and so stays within
// what the thread's cache of coroutine frames keeps, and the winner's
// wakeup, mostly there at once (wakeup_at_once; nothing when it must be
// waited for, as waited_wakeup does).
struct OwnerWinner {
    // 0 the shutdown, 1 the requests, 2 the controller, 3 the metadata
    // task, 4 the queue deadline.
    std::size_t index = 0;
    // The controller's receipt deadline passed.
    bool expired = false;
};
base::async::Awaitable<OwnerWinner> wait_for_winner(OwnerWaitState& state);
std::optional<OwnerWakeup> wakeup_at_once(OwnerWaitState& state, OwnerWinner winner);
base::async::Awaitable<OwnerWakeup> waited_wakeup(OwnerWaitState& state, OwnerWinner winner);

// The controller's last item, for the cleanup of a launched target.
base::async::Awaitable<Result<protocol::NativeEvent>> await_controller_end(runtime::NativeRuntimeState& state);

}  // namespace zoredidaruv::debugger::dap::native::owner
