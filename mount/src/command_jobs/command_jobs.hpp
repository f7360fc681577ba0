#pragma once
// The one bounded queue and executor through which every CL command the mount
// runs for a client goes (captured commands from the command pipe or standard
// input, catalogue actions, compiles). Putting a job never waits: it is
// accepted at once or refused with a fixed text; the requester then waits on a
// private reply channel. At most 8 jobs wait and 4 more run, each in one-shot
// host sessions of its own, apart from the drive's long-lived sessions.
//
// A job lives as long as its requester waits for it: one whose requester
// stops waiting (its client gone, its budget spent) leaves its place in the
// queue at once and is never run, and a running one is ended (its host
// sessions dropped, which ends its host job). A capture's requester waits at
// most kCaptureBudget.

#include "mount/src/debug_pipe/settings.hpp"

#include "rudiv/src/capture/capture.hpp"
#include "rudiv/src/compile_diagnostics/classify.hpp"
#include "rudiv/src/one_shot/diagnostics/locate.hpp"
#include "rudiv/src/one_shot/run.hpp"
#include "rudiv/src/qsys/library_list.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/watch.hpp"

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace voduzo::command_jobs {

inline constexpr std::size_t kQueueCapacity = 8;
inline constexpr std::size_t kWorkers = 4;
// How long a captured command's requester waits, in the queue and running.
inline constexpr auto kCaptureBudget = std::chrono::seconds(300);

// The refusal and loss texts a requester reports.
inline constexpr std::string_view kUsage = "usage: /capture <cmd>";
inline constexpr std::string_view kOneLine = "capture requires one command line without null bytes";
inline constexpr std::string_view kQueueFull = "Command queue is full; request was not submitted";
inline constexpr std::string_view kUnavailable = "Command executor is unavailable; request was not submitted";
inline constexpr std::string_view kStopped =
    "Command executor stopped; remote outcome may be unknown. Do not automatically retry.";
// A capture that had no reply within kCaptureBudget.
inline constexpr std::string_view kCaptureLost =
    "No reply to the command within 300 seconds; its outcome on the host is unknown. Do not automatically retry.";

// A job's result: the operation's outcome or the display text of its error.
template <class T>
using JobResult = std::expected<T, std::string>;
using CaptureResult = JobResult<rudiv::capture::CaptureOutcome>;
using EvidenceResult = JobResult<rudiv::one_shot::CommandOutcome>;
using DiagnosticsResult = JobResult<rudiv::one_shot::diagnostics::LocatedCompileOutcome>;

// The place a waiting job holds in the queue: given back when a worker takes
// the job or when its requester stops waiting, whichever comes first.
struct QueuePlace {
    std::mutex mutex;
    std::optional<base::async::SemaphorePermit> permit;
    void leave() {
        std::optional<base::async::SemaphorePermit> given;
        std::lock_guard lock(mutex);
        given.swap(permit);
    }
};

// What a job knows of its requester: its place (alive while the requester
// waits) and a signal whose sender the requester holds (gone with it).
struct Requester {
    std::weak_ptr<QueuePlace> place;
    base::async::WatchReceiver<bool> waiting;
};

// One queued job; each kind owns the reply channel of its one requester.
struct CaptureJob {
    std::string command;
    base::async::OneshotSender<CaptureResult> reply;
    Requester requester;
};
struct EvidenceJob {
    std::string command;
    base::async::OneshotSender<EvidenceResult> reply;
    Requester requester;
};
struct DiagnosticsJob {
    std::string command;
    std::optional<rudiv::compile_diagnostics::MemberIdentity> source;
    base::async::OneshotSender<DiagnosticsResult> reply;
    Requester requester;
};
using CommandJob = std::variant<CaptureJob, EvidenceJob, DiagnosticsJob>;

// The settings every debug session is built from; made once, here.
using DebugSettingsSource = debug_pipe::DebugSettingsSource;

// What start_command_queue is given.
struct QueueSettings {
    std::string host;
    std::string user;
    zezuz::SignedOnContext connection;
    rudiv::one_shot::OneShotPorts ports;
    rudiv::qsys::LibraryEnvironment environment;
    // The clock the one-shot budgets run on (tests use a ManualClock).
    base::async::Clock* clock = &base::async::steady_clock();
};

// The handle of the queue; every copy shares it. The executor ends once every
// copy is gone and the queued jobs are answered.
struct CommandJobs {
    base::async::Executor executor;  // the runtime the executor runs on
    std::string host;
    std::string user;
    rudiv::qsys::LibraryEnvironment environment;
    base::async::Sender<CommandJob> queue;
    // The places of waiting jobs (kQueueCapacity).
    std::shared_ptr<base::async::Semaphore> places;
    // The clock the capture budget runs on.
    base::async::Clock* clock = &base::async::steady_clock();
    zezuz::SignedOnContext connection;
    rudiv::one_shot::OneShotPorts ports;
    DebugSettingsSource debug_settings;
};

// Creates the queue (room for 8 jobs) and spawns its executor, detached, on
// `executor`.
CommandJobs start_command_queue(base::async::Executor executor, QueueSettings settings);

// The checks every submission applies to its command: the refusal text, or
// nothing when the command may be queued.
std::optional<std::string_view> check_command(std::string_view command);

// Submits one captured command and waits for its result (the refusal and loss
// texts above, or the operation's outcome or error text), at most
// kCaptureBudget (then kCaptureLost). The command is checked and put into the
// queue when this is called, never waiting for room; the awaitable waits for
// the result. A job whose awaitable is dropped (unawaited, or cancelled while
// it waits) leaves the queue, or is ended when it runs.
base::async::Awaitable<CaptureResult> submit_capture(const CommandJobs& jobs, std::string command);
// The same for an evidence compile and a compile whose diagnostics are
// located in `source`.
base::async::Awaitable<EvidenceResult> submit_evidence(const CommandJobs& jobs, std::string command);
base::async::Awaitable<DiagnosticsResult> submit_diagnostics(const CommandJobs& jobs, std::string command,
                                                             std::optional<rudiv::compile_diagnostics::MemberIdentity> source);

}  // namespace voduzo::command_jobs
