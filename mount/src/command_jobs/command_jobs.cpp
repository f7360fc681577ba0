#include "mount/src/command_jobs/command_jobs.hpp"

#include "base/async/deadline.hpp"
#include "base/async/mutex.hpp"
#include "base/async/select.hpp"
#include "base/json/writer.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>

namespace voduzo::command_jobs {
namespace {

constexpr std::string_view kLogTarget = "voduzo::command_jobs";

using base::async::Awaitable;

bool is_white_space(std::uint32_t cp) {
    return (cp >= 9 && cp <= 13) || cp == 32 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// What the executor task owns: the one-shot state, the environment its
// sessions apply and the queue's receiving end behind a lock that a worker
// holds only while it waits for its next job.
struct ExecutorState {
    ExecutorState(rudiv::one_shot::OperationState one_shot_state, rudiv::qsys::LibraryEnvironment libraries,
                  base::async::Receiver<CommandJob> receiver)
        : state(std::move(one_shot_state)), environment(std::move(libraries)), jobs(std::move(receiver)) {}
    rudiv::one_shot::OperationState state;
    rudiv::qsys::LibraryEnvironment environment;
    base::async::Mutex lock;
    base::async::Receiver<CommandJob> jobs;
};

template <class T>
JobResult<T> as_job_result(zezuz::Result<T> result) {
    if (!result) return std::unexpected(result.error().display());
    return std::move(*result);
}

Awaitable<void> run_job(ExecutorState& executor, CaptureJob& job) {
    auto result = co_await rudiv::one_shot::run_capture(job.command, executor.state, executor.environment);
    (void)job.reply.send(as_job_result(std::move(result)));
}

Awaitable<void> run_job(ExecutorState& executor, EvidenceJob& job) {
    auto result = co_await rudiv::one_shot::run_evidence_command(job.command, executor.state, executor.environment);
    (void)job.reply.send(as_job_result(std::move(result)));
}

Awaitable<void> run_job(ExecutorState& executor, DiagnosticsJob& job) {
    auto result = co_await rudiv::one_shot::diagnostics::locate_compile_diagnostics(executor.state, job.command,
                                                                                      job.source, executor.environment);
    (void)job.reply.send(as_job_result(std::move(result)));
}

// Ends once the requester has stopped waiting (its signal's sender gone).
Awaitable<void> requester_gone(base::async::WatchReceiver<bool> waiting) {
    for (;;) {
        const bool sent = co_await waiting.changed();
        if (!sent) co_return;
    }
}

// One worker: takes the next job (first come, first served), skips it when
// its requester has stopped waiting, runs it and answers; a job whose
// requester stops waiting while it runs is ended.
Awaitable<void> run_worker(std::shared_ptr<ExecutorState> executor) {
    for (;;) {
        std::optional<CommandJob> job;
        {
            auto guard = co_await executor->lock.lock();
            job = co_await executor->jobs.recv();
        }
        if (!job) co_return;
        // Taken: the job leaves its place in the queue.
        auto place = std::visit([](const auto& j) { return j.requester.place.lock(); }, *job);
        const bool abandoned = !place || std::visit([](const auto& j) { return j.reply.is_closed(); }, *job);
        if (place) place->leave();
        place.reset();
        if (abandoned) {
            QV_DEBUG(kLogTarget, "job dropped unrun: its requester stopped waiting");
            continue;
        }
        // Built before the co_await (GCC 12 and lambdas inside co_await).
        auto run = std::visit([&](auto& j) { return run_job(*executor, j); }, *job);
        // Named before it goes into the coroutine (GCC 12 and temporaries).
        base::async::WatchReceiver<bool> waiting = std::visit([](const auto& j) { return j.requester.waiting; }, *job);
        auto gone = requester_gone(std::move(waiting));
        auto raced = base::async::first_of(std::move(run), std::move(gone));
        const auto outcome = co_await std::move(raced);
        if (outcome.index() == 1)
            QV_WARN(kLogTarget, "job ended while it ran: its requester stopped waiting; its outcome is unknown");
    }
}

// The executor: four workers in one task until the queue is closed and empty.
Awaitable<void> run_executor(std::shared_ptr<ExecutorState> executor) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (run_worker(executor) && run_worker(executor) && run_worker(executor) && run_worker(executor));
}

// What a requester holds while it waits: its job's place in the queue and
// the sender of the signal whose end tells the worker it has gone.
struct Waiting {
    std::shared_ptr<QueuePlace> place;
    std::optional<base::async::WatchSender<bool>> present;
};

// Waits for the reply of a job put into the queue (within `budget` when one
// is given, else `lost` is the answer), or gives the refusal. The frame holds
// the requester's part: when the wait ends, or is dropped, the job goes.
template <class Result>
Awaitable<Result> await_reply(std::optional<std::string> refused, base::async::OneshotReceiver<Result> reply,
                              Waiting waiting, base::async::Clock* clock, std::optional<base::async::Duration> budget,
                              std::string_view lost) {
    if (refused) co_return std::unexpected(std::move(*refused));
    // (No co_await inside a condition: GCC 12 miscompiles those frames.)
    std::optional<Result> answer;
    auto receiving = reply.recv();
    if (budget) {
        auto timed = co_await base::async::timeout(*clock, *budget, std::move(receiving));
        if (!timed) co_return std::unexpected(std::string(lost));
        answer = std::move(*timed);
    } else {
        answer = co_await std::move(receiving);
    }
    (void)waiting;
    if (!answer) co_return std::unexpected(std::string(kStopped));
    co_return std::move(*answer);
}

// Checks the command and puts the job into the queue at once, without
// waiting (a place among kQueueCapacity, else the queue is full); the
// awaitable then waits for its result.
template <class Result, class Job>
Awaitable<Result> submit(const CommandJobs& jobs, Job job, base::async::OneshotReceiver<Result> reply,
                         std::optional<base::async::Duration> budget = std::nullopt, std::string_view lost = {}) {
    // Named, and moved into the coroutine: a braced temporary would be copied
    // bit for bit into its frame (GCC 12).
    Waiting waiting;
    std::optional<std::string> refused;
    if (auto unfit = check_command(job.command)) refused = std::string(*unfit);
    auto permit = refused || !jobs.places ? std::nullopt : jobs.places->try_acquire();
    if (!refused && !permit) refused = std::string(kQueueFull);
    if (!refused) {
        waiting.place = std::make_shared<QueuePlace>();
        waiting.place->permit = std::move(*permit);
        auto [present, watched] = base::async::watch<bool>(false);
        waiting.present.emplace(std::move(present));
        job.requester = Requester{.place = waiting.place, .waiting = std::move(watched)};
        base::async::Sender<CommandJob> queue = jobs.queue;  // try_send is not const
        if (auto sent = queue.try_send(CommandJob(std::move(job))); !sent) {
            refused = std::string(sent.error() == base::async::TrySendError::Full ? kQueueFull : kUnavailable);
            waiting = Waiting{};
        }
    }
    return await_reply<Result>(std::move(refused), std::move(reply), std::move(waiting), jobs.clock, budget, lost);
}

}  // namespace

std::optional<std::string_view> check_command(std::string_view command) {
    bool blank = true;
    for (std::size_t i = 0; i < command.size() && blank;) {
        const std::size_t n = std::max<std::size_t>(1, base::json::utf8_sequence_length(command.substr(i)));
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(command[i + k]); };
        std::uint32_t cp = b(0);
        if (n == 2) cp = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        else if (n == 3) cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        else if (n == 4) cp = 0x10000;  // no white space beyond the BMP
        if (!is_white_space(cp)) blank = false;
        i += n;
    }
    if (blank) return kUsage;
    if (command.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return kOneLine;
    return std::nullopt;
}

CommandJobs start_command_queue(base::async::Executor executor, QueueSettings settings) {
    // The places bound the jobs that wait; the channel also holds those whose
    // requesters have gone until a worker drops them.
    auto [sender, receiver] = base::async::channel<CommandJob>(kQueueCapacity * 4);
    auto one_shot = rudiv::one_shot::new_operation_state(settings.connection, settings.ports);
    one_shot.clock = settings.clock;
    auto state = std::make_shared<ExecutorState>(std::move(one_shot), settings.environment, std::move(receiver));
    // Detached: nobody joins the executor; it ends with the last handle.
    (void)base::async::spawn(executor, run_executor(std::move(state)));
    CommandJobs jobs{
        .executor = executor,
        .host = settings.host,
        .user = settings.user,
        .environment = settings.environment,
        .queue = std::move(sender),
        .places = std::make_shared<base::async::Semaphore>(kQueueCapacity),
        .clock = settings.clock,
        .connection = settings.connection,
        .ports = settings.ports,
        .debug_settings =
            DebugSettingsSource{
                .connection = settings.connection,
                .command_port = settings.ports.command_port,
                .file_port = settings.ports.file_port,
                .current_library = settings.environment.current_library,
                .library_list = settings.environment.library_list,
            },
    };
    return jobs;
}

// Plain functions: the job is queued (or refused) when they are called.
Awaitable<CaptureResult> submit_capture(const CommandJobs& jobs, std::string command) {
    auto channel = base::async::oneshot<CaptureResult>();
    CaptureJob job{std::move(command), std::move(channel.first), {}};
    return submit<CaptureResult, CaptureJob>(jobs, std::move(job), std::move(channel.second), kCaptureBudget,
                                             kCaptureLost);
}

Awaitable<EvidenceResult> submit_evidence(const CommandJobs& jobs, std::string command) {
    auto channel = base::async::oneshot<EvidenceResult>();
    EvidenceJob job{std::move(command), std::move(channel.first), {}};
    return submit<EvidenceResult, EvidenceJob>(jobs, std::move(job), std::move(channel.second));
}

Awaitable<DiagnosticsResult> submit_diagnostics(const CommandJobs& jobs, std::string command,
                                                std::optional<rudiv::compile_diagnostics::MemberIdentity> source) {
    auto channel = base::async::oneshot<DiagnosticsResult>();
    DiagnosticsJob job{std::move(command), std::move(source), std::move(channel.first), {}};
    return submit<DiagnosticsResult, DiagnosticsJob>(jobs, std::move(job), std::move(channel.second));
}

}  // namespace voduzo::command_jobs
