#pragma once
// The process manager: starts child programs as supervised processes (one
// supervisor task each, supervisor.hpp) and keeps the handles through which
// the rest of the program talks to them: the stop request, the standard-input
// queue, the start-up event queue, the shared state and the supervisor task.
//
// Its owner keeps it behind an asynchronous lock and holds that lock for the
// whole of every operation (a spawn waits up to the readiness budget, a stop
// up to the stop budget and the kill). Writers take a sender with
// stdin_sender, release the lock, then send. The supervisors never touch the
// manager.

#include "desktop/src/system/process/types.hpp"

#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quovanta::process {

using Observer = base::async::Sender<ProcessEvent>;

// An unbounded observer queue (the caller keeps the receiving end).
std::pair<Observer, base::async::Receiver<ProcessEvent>> observer_queue();

// The state of one process, written by its supervisor.
struct SharedState {
    mutable std::mutex mutex;
    ProcessState value;
    ProcessState get() const {
        std::lock_guard lock(mutex);
        return value;
    }
};

struct ManagedProcess {
    std::optional<base::async::OneshotSender<std::monostate>> stop_signal;
    std::deque<ProcessEvent> backlog;
    InputSender stdin_sender;
    base::async::Receiver<ProcessEvent> events;
    std::shared_ptr<SharedState> state;
    std::optional<base::async::JoinHandle<void>> supervisor;
};

using ManagerResult = std::expected<void, ProcessManagerError>;

class ProcessManager {
public:
    // `clock` times readiness, the stop budget and the workers' grace.
    explicit ProcessManager(base::async::Clock& clock = base::async::steady_clock());
    ~ProcessManager();
    ProcessManager(const ProcessManager&) = delete;
    ProcessManager& operator=(const ProcessManager&) = delete;

    base::async::Awaitable<std::expected<ProcessId, ProcessManagerError>> spawn_supervised_process(
        ProcessSpec spec, std::optional<Observer> observer = std::nullopt);
    std::expected<InputSender, ProcessManagerError> stdin_sender(ProcessId id);
    base::async::Awaitable<ManagerResult> wait_for_terminal_state(ProcessId id);
    base::async::Awaitable<void> stop_all();

    bool contains(ProcessId id) const { return processes_.contains(id); }
    std::size_t size() const { return processes_.size(); }
    const ManagedProcess* find(ProcessId id) const;
    // Whether the process's supervisor has been asked to stop it.
    bool stop_requested(ProcessId id) const;
    void set_next_id(ProcessId id) { next_id_ = id; }
    base::async::Clock& clock() const { return clock_; }

private:
    base::async::Awaitable<std::expected<void, ProcessManagerError>> await_readiness(ProcessId id,
                                                                                     const ReadinessProbe& probe);

    base::async::Clock& clock_;
    std::unordered_map<ProcessId, ManagedProcess> processes_;
    ProcessId next_id_ = 1;
};

// Whether one output line (its trailing CR and LF bytes removed) satisfies
// the probe.
bool line_passes(const ReadinessProbe& probe, std::string_view line);

}  // namespace quovanta::process
