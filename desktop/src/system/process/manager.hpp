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

#include "base/async/notify.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"

#include <atomic>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quovanta::process {

// The observer queue: every event of a child, in the order each of its tasks
// published them, to the caller that gave the queue to the spawn. It never
// drops an event while its receiving end lives, and publishing never waits.
//
// A queue may be given a budget of output bytes: the Stdout and Stderr
// bytes queued and not yet taken by the consumer. While they reach the
// budget, the child's output readers stop reading its pipes (the child
// then waits in its own writes, as on a full pipe), and go on once the
// consumer takes events; State and Error events never count and never wait.
// A reader checks the budget before each read, so the queue holds at most
// the budget and one read (kOutputRead) per output stream; once the child
// has ended, each reader may take two reads more (what the child left in
// its pipe, and the pipe's end; the workers' grace ends what a grandchild
// keeps writing). A consumer that is gone releases the readers and the
// events queued for it. Without a budget the queue holds whatever comes.
namespace detail {
struct HeldOutput {
    explicit HeldOutput(std::size_t budget) : budget(budget) {}
    const std::size_t budget;
    std::atomic<std::size_t> bytes{0};
    std::atomic<bool> holding{true};  // whether the budget holds the readers back yet
    std::atomic<bool> consumer_gone{false};
    std::atomic<bool> child_ended{false};
    // Notified when the bytes fall below the budget, the consumer goes or
    // the child ends.
    base::async::Notify changed;

    bool used_up() const { return bytes.load() >= budget && holding.load() && !consumer_gone.load(); }
    void taken(std::size_t n) {
        const std::size_t before = bytes.fetch_sub(n);
        if (before >= budget && before - n < budget) changed.notify_all();
    }
};
}  // namespace detail

// What one read of an output pipe takes at most (64 events' worth).
inline constexpr std::size_t kOutputRead = std::size_t(256) << 10;

class Observer {
public:
    Observer() = default;
    Observer(base::async::Sender<ProcessEvent> tx, std::shared_ptr<detail::HeldOutput> held)
        : tx_(std::move(tx)), held_(std::move(held)) {}

    // Queues the event; dropped when the receiving end is gone.
    void send(ProcessEvent event);
    // Whether a reader of the child's output is to wait before it reads on.
    bool output_budget_used_up() const { return held_ && held_->used_up(); }
    // A registration for the next change of the above (register, check,
    // then wait: no change is missed).
    base::async::NotifyWaiter output_budget_waiter() const { return held_->changed.register_waiter(); }
    // The child has ended: its readers may take what it left in its pipes.
    void child_ended();
    // From now on the budget holds the readers back (for a queue made with
    // its budget held off).
    void hold_output();
    bool has_child_ended() const { return held_ && held_->child_ended.load(); }
    // Whether its receiving end is gone (nothing sent reaches anyone).
    bool consumer_gone() const { return !held_ || held_->consumer_gone.load(); }

private:
    base::async::Sender<ProcessEvent> tx_;
    std::shared_ptr<detail::HeldOutput> held_;
};

class ObserverReceiver {
public:
    ObserverReceiver() = default;
    ObserverReceiver(base::async::Receiver<ProcessEvent> rx, std::shared_ptr<detail::HeldOutput> held)
        : rx_(std::move(rx)), held_(std::move(held)) {}
    ObserverReceiver(ObserverReceiver&&) noexcept = default;
    ObserverReceiver& operator=(ObserverReceiver&& other) noexcept;
    ~ObserverReceiver() { close(); }

    // The next event; none once the queue is closed (every sending end and
    // every task of the process gone) and empty. An output event's bytes
    // leave the budget as it is taken.
    base::async::Awaitable<std::optional<ProcessEvent>> recv();
    std::optional<ProcessEvent> try_recv();
    // Completes once an event waits or the queue has ended (try_recv then
    // takes it), with an error code, never an exception; takes nothing. A
    // consumer that waits so and then takes pays no coroutine of its own
    // for the wait. Only while the receiver is open.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        return rx_.async_wait_ready(std::forward<Token>(token));
    }
    // The output bytes queued and not taken, and the output readers waiting
    // for the consumer to take some (for diagnostics and tests).
    std::size_t held_output_bytes() const { return held_ ? held_->bytes.load() : 0; }
    std::size_t readers_waiting() const { return held_ ? held_->changed.waiting() : 0; }
    // Drops what is queued, refuses what comes and lets the readers go on.
    void close();

private:
    void taken(const ProcessEvent& event) {
        if (event.kind == ProcessEvent::Kind::Stdout || event.kind == ProcessEvent::Kind::Stderr)
            held_->taken(event.bytes.size());
    }

    base::async::Receiver<ProcessEvent> rx_;
    std::shared_ptr<detail::HeldOutput> held_;
};

// An observer queue holding whatever comes.
std::pair<Observer, ObserverReceiver> observer_queue();
// One whose output readers wait while `output_budget` bytes are queued;
// with `held_from_start` false only once hold_output() has been called (a
// consumer that cannot take events until something the child must still
// write has been read elsewhere: the subsystem router before the child's
// start has been answered, which reads the child's ready line).
std::pair<Observer, ObserverReceiver> observer_queue(std::size_t output_budget, bool held_from_start = true);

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
    // Every event while the spawn waits for readiness, none dropped: a child
    // that writes much before its ready line fills `events` (which drops
    // what finds it full), and its ready line was lost with the rest.
    // Closed once the wait is over.
    ObserverReceiver startup_events;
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
    // Forgets a process that has ended (its supervisor joined).
    void forget(ProcessId id) { processes_.erase(id); }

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

// The start-up wait's reading of a child's standard output, in the chunks it
// comes in: each line of at most `max_line` bytes (its line feed not
// counted) is tested with line_passes. A longer line is skipped to its end
// instead of held: a child that writes without line feeds before its ready
// line (a ready line is short) would otherwise grow the unfinished line for
// as long as its start-up budget.
class ReadyLines {
public:
    explicit ReadyLines(std::size_t max_line = kMaxOutputLine) : max_(max_line) {}
    // Whether a line this chunk completes passes the probe; the chunk's
    // bytes after that line are not read.
    bool feed(std::string_view chunk, const ReadinessProbe& probe);
    // The unfinished line's bytes held (at most `max_line`).
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::size_t max_;
    std::string buffer_;  // the unfinished line
    bool skipping_ = false;
};

}  // namespace quovanta::process
