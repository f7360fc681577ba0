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
    RouterInputs router_inputs{manager.sink(), id, manager.router(), messaging, std::move(events), std::move(gate_rx), tracker};
    auto router_task = base::async::spawn(manager.executor(), route_subsystem_message(std::move(router_inputs)));
    auto spawned = co_await manager.processes().spawn_supervised_process(std::move(spec), std::move(observer));
    holder.hold_output();
    holder = {};
    if (!spawned) {
        gate_tx.send(false);
        (void)co_await router_task.join();
        manager.mark_failed(id);
        co_return std::unexpected(ManagerError(std::move(spawned.error())));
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
    co_return pid;
}

}  // namespace

Awaitable<std::expected<std::vector<process::ProcessId>, ManagerError>> start_subsystems(SubsystemManager& manager) {
    LifecycleEvent starting = event(Kind::Starting);
    starting.subsystem_count = manager.size();
    emit_lifecycle(manager.sink(), starting);
    std::vector<process::ProcessId> started;
    for (const std::string& id : manager.ids()) {
        const bool report = manager.can_start(id);
        if (report) emit_lifecycle(manager.sink(), event(Kind::SubsystemStarting, id));
        auto result = co_await start_one(manager, id);
        if (result) {
            manager.mark_running(id, *result);
            LifecycleEvent running = event(Kind::SubsystemRunning, id);
            running.process_id = *result;
            emit_lifecycle(manager.sink(), running);
            started.push_back(*result);
            continue;
        }
        const std::string message = result.error().display();
        QV_WARN(kSystemLog, "subsystem did not start", {"subsystem", id}, {"error", message});
        if (report) emit_lifecycle(manager.sink(), event(Kind::SubsystemFailed, id, message));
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
    emit_lifecycle(manager.sink(), event(Kind::Stopping));
    std::optional<ManagerError> first_error;
    auto ids = manager.ids();
    std::reverse(ids.begin(), ids.end());
    for (const std::string& id : ids) {
        const auto* seen = manager.entry(id);
        if (!seen || !seen->process_id) continue;
        emit_lifecycle(manager.sink(), event(Kind::SubsystemStopping, id));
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
            auto stopped = co_await manager.processes().wait_for_terminal_state(pid);
            manager.drain_trackers().erase(pid);
            if (auto it = manager.router_tasks().find(pid); it != manager.router_tasks().end()) {
                auto task = std::move(it->second);
                manager.router_tasks().erase(it);
                task.abort();
                (void)co_await task.join();
            }
            for (auto& closed : co_await manager.router()->closed_routes()) co_await manager.router()->unregister(closed);
            entry = manager.entry(id);
            if (stopped) {
                if (entry) {
                    entry->status = SubsystemStatus::Stopped;
                    entry->process_id.reset();
                }
                emit_lifecycle(manager.sink(), event(Kind::SubsystemStopped, id));
                continue;
            }
            if (entry) entry->status = SubsystemStatus::Failed;
            error.emplace(std::move(stopped.error()));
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

// ---- Drain ----

std::optional<DrainHandle> shutdown_handles(SubsystemManager& manager, const SubsystemEntry& entry) {
    if (!entry.launch.drain_deadline || !entry.process_id) return std::nullopt;
    DrainHandle handle;
    handle.subsystem = entry.id;
    handle.deadline = *entry.launch.drain_deadline;
    if (auto it = manager.drain_trackers().find(*entry.process_id); it != manager.drain_trackers().end())
        handle.tracker = it->second;
    const auto pid = *entry.process_id;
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
