#include "desktop/src/system/subsystem/manager.hpp"

#include "base/async/oneshot.hpp"
#include "base/log/log.hpp"

#include <algorithm>

namespace quovanta::system {

using base::async::Awaitable;
using Kind = LifecycleEvent::Kind;

namespace {

constexpr const char* kSystemLog = "quovanta_lib::system";

LifecycleEvent event(Kind kind, std::string id = {}, std::string message = {}) {
    LifecycleEvent e;
    e.kind = kind;
    e.subsystem_id = std::move(id);
    e.message = std::move(message);
    return e;
}

}  // namespace

std::string_view status_name(SubsystemStatus status) {
    switch (status) {
        case SubsystemStatus::Stopped: return "Stopped";
        case SubsystemStatus::Starting: return "Starting";
        case SubsystemStatus::Running: return "Running";
        case SubsystemStatus::Stopping: return "Stopping";
        case SubsystemStatus::Failed: return "Failed";
    }
    return "Stopped";
}

std::string SubsystemManagerError::display() const {
    switch (kind_) {
        case Kind::DuplicateId: return "subsystem '" + id_ + "' is already registered";
        case Kind::NotFound: return "subsystem '" + id_ + "' is not registered";
        case Kind::InvalidState:
            return "subsystem '" + id_ + "' cannot be operated in state " + std::string(status_name(status_));
        case Kind::Process: return "process manager error: " + process_->display();
        case Kind::Failed: return text_;
    }
    return {};
}

std::string SubsystemManagerError::debug() const {
    const std::string id = "SubsystemId(" + base::debug_quote(id_) + ")";
    switch (kind_) {
        case Kind::DuplicateId: return "DuplicateId(" + id + ")";
        case Kind::NotFound: return "NotFound(" + id + ")";
        case Kind::InvalidState:
            return "InvalidState { id: " + id + ", status: " + std::string(status_name(status_)) + " }";
        case Kind::Process: return "Process(" + process_->debug() + ")";
        case Kind::Failed: return "Failed { id: " + id + ", text: " + base::debug_quote(text_) + " }";
    }
    return {};
}

SubsystemManager::SubsystemManager(LifecycleSink sink, base::async::Executor executor, base::async::Clock& clock)
    : sink_(std::move(sink)),
      executor_(base::async::unstranded(executor)),
      clock_(clock),
      processes_(clock),
      router_(std::make_shared<SubsystemRouter>(clock)) {
    router_->set_executor(executor_);
    // One report per end of a child: a few per subsystem and start.
    auto [tx, rx] = base::async::channel<std::string>(1024);
    ended_tx_ = std::move(tx);
    ended_rx_ = std::move(rx);
}

std::expected<void, ManagerError> SubsystemManager::register_entry(SubsystemEntry entry) {
    if (entries_.contains(entry.id)) return std::unexpected(ManagerError(ManagerError::Kind::DuplicateId, entry.id));
    entry.status = SubsystemStatus::Stopped;
    entry.process_id.reset();
    std::string id = entry.id;
    entries_.emplace(std::move(id), std::move(entry));
    return {};
}

bool SubsystemManager::can_start(const std::string& id) const {
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    const auto s = it->second.status;
    return (s == SubsystemStatus::Stopped || s == SubsystemStatus::Failed) && !it->second.process_id;
}

std::expected<void, ManagerError> SubsystemManager::begin_start(const std::string& id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::unexpected(ManagerError(ManagerError::Kind::NotFound, id));
    if (!can_start(id)) return std::unexpected(ManagerError(ManagerError::Kind::InvalidState, id, it->second.status));
    it->second.status = SubsystemStatus::Starting;
    it->second.process_id.reset();
    return {};
}

void SubsystemManager::mark_running(const std::string& id, process::ProcessId pid) {
    if (auto* e = entry(id)) {
        e->status = SubsystemStatus::Running;
        e->process_id = pid;
    }
}

void SubsystemManager::mark_failed(const std::string& id) {
    if (auto* e = entry(id)) {
        e->status = SubsystemStatus::Failed;
        e->process_id.reset();
    }
}

std::vector<std::string> SubsystemManager::ids() const {
    std::vector<std::string> out;
    for (const auto& [id, e] : entries_) out.push_back(id);
    return out;
}

SubsystemEntry* SubsystemManager::entry(const std::string& id) {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

// ---- Start ----

namespace {

// "30 s", "1500 ms".
std::string budget_text(base::async::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// A start that failed, as the user reads it: the subsystem, what went
// wrong, its own last word.
ManagerError start_failure(const SubsystemEntry& entry, const process::ProcessManagerError& error, const RunWatch& watch) {
    using K = process::ProcessManagerError::Kind;
    std::string what;
    switch (error.kind()) {
        case K::ExitedBeforeReady:
        case K::EventChannelClosed: {
            const auto end = watch.end();
            what = "exited before it was ready (" + (end ? end_text(*end) : std::string("exit status unknown")) + ")";
            break;
        }
        case K::ReadinessTimeout: what = "did not become ready within " + budget_text(entry.launch.startup_deadline); break;
        default: what = "could not be started (" + error.display() + ")"; break;
    }
    return ManagerError::failed(entry.id, subsystem_failure_text(entry.label(), what, watch.last_message()));
}

Awaitable<std::expected<process::ProcessId, ManagerError>> start_one(SubsystemManager& manager, const std::string& id) {
    if (auto begun = manager.begin_start(id); !begun) co_return std::unexpected(begun.error());
    SubsystemEntry& entry = *manager.entry(id);
    process::ProcessSpec spec;
    spec.program = entry.launch.executable;
    spec.program_file = entry.launch.program;
    spec.arguments = entry.launch.arguments;
    spec.environment = entry.launch.environment;
    for (const auto& pair : manager.shared_environment) spec.environment.push_back(pair);
    spec.working_directory = entry.launch.working_directory;
    spec.readiness = process::ReadinessProbe{entry.launch.startup_deadline, process::ReadinessProbe::Kind::JsonEvent, "ready"};
    spec.stop_line = entry.launch.stop_line;
    spec.stop_timeout = entry.launch.stop_deadline;
    const bool messaging = entry.messaging;

    std::shared_ptr<DrainTracker> tracker;
    if (entry.launch.drain_deadline) tracker = std::make_shared<DrainTracker>(id);
    auto [gate_tx, gate_rx] = base::async::oneshot<bool>();
    // The budget holds the child back only once its start has been answered:
    // until then the router waits for the routing gate at the child's first
    // message, and the start reads the child's ready line from output the
    // budget would leave in the pipe.
    auto [observer, events] = process::observer_queue(manager.held_output(), false);
    process::Observer holder = observer;
    // A named record: GCC 12 copies a braced temporary passed to a coroutine
    // by value bit for bit.
    auto watch = std::make_shared<RunWatch>();
    RouterInputs router_inputs{manager.sink(), id,      manager.router(), messaging, std::move(events), std::move(gate_rx),
                               tracker,        entry.name, watch,         manager.ended_sender(), manager.output_share};
    auto router_task = base::async::spawn(manager.executor(), route_subsystem_message(std::move(router_inputs)));
    auto spawned = co_await manager.processes().spawn_supervised_process(std::move(spec), std::move(observer));
    holder.hold_output();
    holder = {};
    if (!spawned) {
        gate_tx.send(false);
        (void)co_await router_task.join();
        manager.mark_failed(id);
        // The router has read every word of the child by now.
        const SubsystemEntry* failed = manager.entry(id);
        co_return std::unexpected(failed ? start_failure(*failed, spawned.error(), *watch) : ManagerError(std::move(spawned.error())));
    }
    const process::ProcessId pid = *spawned;
    if (messaging) {
        auto sender = manager.processes().stdin_sender(pid);
        if (!sender) {
            manager.mark_failed(id);
            co_return std::unexpected(ManagerError(std::move(sender.error())));
        }
        co_await manager.router()->register_route(id, std::move(*sender));
    }
    gate_tx.send(true);
    if (tracker) manager.drain_trackers()[pid] = tracker;
    manager.router_tasks().insert_or_assign(pid, std::move(router_task));
    manager.run_watches().insert_or_assign(pid, watch);
    co_return pid;
}

// The start has been answered: a child that ended on its own by then, its
// router done, is reported now (after its "subsystemRunning").
void answer_start(SubsystemManager& manager, const std::string& id, process::ProcessId pid) {
    const auto it = manager.run_watches().find(pid);
    const auto* entry = manager.entry(id);
    if (it == manager.run_watches().end() || !entry || !it->second->start_answered()) return;
    RouterInputs report;
    report.sink = manager.sink();
    report.own_id = id;
    report.name = entry->name;
    report.watch = it->second;
    report.ended = manager.ended_sender();
    report_ended_run(report);
}

// Runs one entry's start and reports it ("subsystemStarting" when it may
// start, then "subsystemRunning" or "subsystemFailed").
Awaitable<std::expected<process::ProcessId, ManagerError>> start_reported(SubsystemManager& manager, const std::string& id) {
    const bool report = manager.can_start(id);
    if (report) emit_lifecycle(manager.sink(), event(Kind::SubsystemStarting, id));
    auto result = co_await start_one(manager, id);
    if (result) {
        manager.mark_running(id, *result);
        if (auto* e = manager.entry(id)) e->started_at = manager.clock().now();
        LifecycleEvent running = event(Kind::SubsystemRunning, id);
        running.process_id = *result;
        emit_lifecycle(manager.sink(), running);
        answer_start(manager, id, *result);
        co_return result;
    }
    const std::string message = result.error().display();
    QV_WARN(kSystemLog, "subsystem did not start", {"subsystem", id}, {"error", message});
    if (report) emit_lifecycle(manager.sink(), event(Kind::SubsystemFailed, id, message));
    co_return result;
}

}  // namespace

Awaitable<std::expected<std::vector<process::ProcessId>, ManagerError>> start_subsystems(SubsystemManager& manager) {
    LifecycleEvent starting = event(Kind::Starting);
    starting.subsystem_count = manager.size();
    emit_lifecycle(manager.sink(), starting);
    manager.set_stopping(false);
    std::vector<process::ProcessId> started;
    for (const std::string& id : manager.ids()) {
        auto result = co_await start_reported(manager, id);
        if (result) {
            started.push_back(*result);
            continue;
        }
        const std::string message = result.error().display();
        const auto* e = manager.entry(id);
        if (!e || e->required) {
            (void)co_await stop_subsystems(manager);
            emit_lifecycle(manager.sink(), event(Kind::Failed, {}, message));
            co_return std::unexpected(result.error());
        }
    }
    emit_lifecycle(manager.sink(), event(Kind::Running));
    co_return started;
}

// ---- Stop ----

Awaitable<std::expected<void, ManagerError>> stop_subsystems(SubsystemManager& manager) {
    manager.set_stopping(true);
    emit_lifecycle(manager.sink(), event(Kind::Stopping));
    std::optional<ManagerError> first_error;
    auto ids = manager.ids();
    std::reverse(ids.begin(), ids.end());
    for (const std::string& id : ids) {
        const auto* seen = manager.entry(id);
        if (seen && !seen->process_id && seen->status == SubsystemStatus::Failed && !seen->failure.empty()) {
            // It ended while it ran and is not running again.
            emit_lifecycle(manager.sink(), event(Kind::SubsystemFailed, id, seen->failure));
            if (!first_error) first_error = ManagerError::failed(id, seen->failure);
            continue;
        }
        if (!seen || !seen->process_id) continue;
        // Ended on its own before the stop came (its end not yet taken up
        // by keep_subsystems_running): there is nothing to stop.
        const auto* child = manager.processes().find(*seen->process_id);
        const auto asked = manager.run_watches().find(*seen->process_id);
        const bool ended_before = seen->status == SubsystemStatus::Running && child && child->state->get().terminal() &&
                                  asked != manager.run_watches().end() && asked->second->ended_on_its_own();
        if (asked != manager.run_watches().end()) asked->second->stop_asked();
        if (!ended_before) emit_lifecycle(manager.sink(), event(Kind::SubsystemStopping, id));
        std::optional<ManagerError> error;
        auto* entry = manager.entry(id);
        if (!entry) {
            error.emplace(ManagerError::Kind::NotFound, id);
        } else if ((entry->status != SubsystemStatus::Running && entry->status != SubsystemStatus::Failed) ||
                   !entry->process_id) {
            error.emplace(ManagerError::Kind::InvalidState, id, entry->status);
        } else {
            entry->status = SubsystemStatus::Stopping;
            const process::ProcessId pid = *entry->process_id;
            const SubsystemLabel label = entry->label();
            auto stopped = co_await manager.processes().wait_for_terminal_state(pid);
            manager.drain_trackers().erase(pid);
            if (auto it = manager.router_tasks().find(pid); it != manager.router_tasks().end()) {
                auto task = std::move(it->second);
                manager.router_tasks().erase(it);
                task.abort();
                (void)co_await task.join();
            }
            for (auto& closed : co_await manager.router()->closed_routes()) co_await manager.router()->unregister(closed);
            auto watch = manager.run_watches().extract(pid);
            entry = manager.entry(id);
            if (stopped && ended_before && !watch.empty()) {
                const std::string text = ended_run_text(label, *watch.mapped());
                if (entry) {
                    entry->status = SubsystemStatus::Failed;
                    entry->process_id.reset();
                    entry->failure = text;
                }
                error.emplace(ManagerError::failed(id, text));
            } else if (stopped) {
                if (entry) {
                    entry->status = SubsystemStatus::Stopped;
                    entry->process_id.reset();
                }
                emit_lifecycle(manager.sink(), event(Kind::SubsystemStopped, id));
                continue;
            } else {
                if (entry) entry->status = SubsystemStatus::Failed;
                error.emplace(std::move(stopped.error()));
            }
        }
        emit_lifecycle(manager.sink(), event(Kind::SubsystemFailed, id, error->display()));
        if (!first_error) first_error = std::move(error);
    }
    co_await manager.processes().stop_all();
    if (first_error) {
        emit_lifecycle(manager.sink(), event(Kind::Failed, {}, first_error->display()));
        emit_lifecycle(manager.sink(), event(Kind::Stopped));
        co_return std::unexpected(std::move(*first_error));
    }
    emit_lifecycle(manager.sink(), event(Kind::Stopped));
    co_return std::expected<void, ManagerError>{};
}

// ---- Ended children ----

namespace {

// Takes up a child that ended on its own: its process, router and drain
// tracker are let go, and the entry is Failed with the reason. False when
// the report is stale (the entry stopped, or runs another child by now).
Awaitable<bool> take_up_end(SubsystemManager& manager, const std::string& id) {
    auto* entry = manager.entry(id);
    if (!entry || manager.stopping() || entry->status != SubsystemStatus::Running || !entry->process_id) co_return false;
    const process::ProcessId pid = *entry->process_id;
    const auto* process = manager.processes().find(pid);
    if (!process || !process->state->get().terminal()) co_return false;
    (void)co_await manager.processes().wait_for_terminal_state(pid);
    manager.processes().forget(pid);
    manager.drain_trackers().erase(pid);
    if (auto it = manager.router_tasks().find(pid); it != manager.router_tasks().end()) {
        auto task = std::move(it->second);
        manager.router_tasks().erase(it);
        (void)co_await task.join();
    }
    auto watch = manager.run_watches().extract(pid);
    entry = manager.entry(id);
    if (!entry) co_return false;
    entry->status = SubsystemStatus::Failed;
    entry->process_id.reset();
    entry->failure = watch.empty() ? subsystem_failure_text(entry->label(), "exited while running", {})
                                   : ended_run_text(entry->label(), *watch.mapped());
    co_return true;
}

// Starts an ended child again, with its back-off, until it runs or has
// used its starts; the reason to end the run when it is required and
// keeps failing.
Awaitable<std::optional<std::string>> bring_back(SubsystemManager& manager, base::async::Mutex& lock, const std::string& id,
                                                 const RestartPolicy& policy) {
    auto& clock = manager.clock();
    for (;;) {
        unsigned attempt = 0;
        {
            auto guard = co_await lock.lock();
            auto* entry = manager.entry(id);
            if (!entry || manager.stopping() || entry->status != SubsystemStatus::Failed) co_return std::nullopt;
            attempt = entry->restarts;
            if (attempt >= policy.attempts) {
                const std::string reason = entry->failure + " (started again " + std::to_string(attempt) + " times)";
                QV_ERROR(kSystemLog, "subsystem keeps failing", {"subsystem", id}, {"error", reason});
                if (!entry->required) co_return std::nullopt;
                entry->failure = reason;
                (void)co_await stop_subsystems(manager);
                co_return reason;
            }
        }
        auto delay = policy.first_delay;
        for (unsigned i = 0; i < attempt && delay < std::chrono::hours(1); ++i) delay *= 2;
        co_await clock.sleep_for(delay);
        auto guard = co_await lock.lock();
        auto* entry = manager.entry(id);
        if (!entry || manager.stopping() || entry->status != SubsystemStatus::Failed) co_return std::nullopt;
        ++entry->restarts;
        auto started = co_await start_reported(manager, id);
        if (started) co_return std::nullopt;
        if (auto* failed = manager.entry(id)) failed->failure = started.error().display();
    }
}

}  // namespace

Awaitable<std::optional<std::string>> keep_subsystems_running(SubsystemManager& manager, base::async::Mutex& lock,
                                                              RestartPolicy policy) {
    for (;;) {
        auto id = co_await manager.ended_receiver().recv();
        if (!id) co_return std::nullopt;
        {
            auto guard = co_await lock.lock();
            const bool taken = co_await take_up_end(manager, *id);
            if (!taken) continue;
            auto* entry = manager.entry(*id);
            // A run that lasted restores its starts.
            if (entry && manager.clock().now() - entry->started_at >= policy.steady) entry->restarts = 0;
        }
        auto reason = co_await bring_back(manager, lock, *id, policy);
        if (reason) co_return reason;
    }
}

// ---- Drain ----

std::optional<DrainHandle> shutdown_handles(SubsystemManager& manager, const SubsystemEntry& entry) {
    if (!entry.launch.drain_deadline || !entry.process_id) return std::nullopt;
    DrainHandle handle;
    handle.subsystem = entry.id;
    handle.deadline = *entry.launch.drain_deadline;
    if (auto it = manager.drain_trackers().find(*entry.process_id); it != manager.drain_trackers().end())
        handle.tracker = it->second;
    const auto pid = *entry.process_id;
    // A drained child may end once drained: that is no failure of its own.
    if (auto watch = manager.run_watches().find(pid); watch != manager.run_watches().end()) watch->second->stop_asked();
    if (manager.processes().contains(pid) && !manager.processes().stop_requested(pid)) {
        if (auto sender = manager.processes().stdin_sender(pid)) handle.input = std::move(*sender);
    }
    return handle;
}

Awaitable<std::vector<DrainOutcome>> drain_subsystems(SubsystemManager& manager) {
    std::vector<base::async::JoinHandle<DrainOutcome>> drains;
    for (const auto& [id, entry] : manager.entries()) {
        auto handle = shutdown_handles(manager, entry);
        if (!handle) continue;
        drains.push_back(base::async::spawn(manager.executor(), drain_one(std::move(*handle), manager.clock())));
    }
    std::vector<DrainOutcome> outcomes;
    for (auto& d : drains) {
        auto r = co_await d.join();
        if (r) outcomes.push_back(std::move(*r));
    }
    co_return outcomes;
}

}  // namespace quovanta::system
