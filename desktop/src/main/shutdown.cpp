/*
 * Turns exit requests into a single shutdown task. on_exit_requested holds requests back and
 * spawns the task; shutdown drains the subsystems, stops the three groups side by side, waits for
 * all of them and asks for the exit again. Two flags in the boot coordinator tie them together:
 * shutdown_started lets one task run, and shutdown_complete lets the final request through.
 */
#include "desktop/src/main/shutdown.hpp"

#include "desktop/src/boot/coordinator.hpp"

#include "base/async/task.hpp"

namespace quovanta {

namespace {

base::async::Awaitable<void> stop_application_processes(app::Application& app) {
    auto& service = app.services().processes;
    auto guard = co_await service.lock.lock();
    service.shutting_down = true;
    co_await service.processes.stop_all();
}

base::async::Awaitable<void> stop_terminals(app::Application& app) {
    auto& service = app.services().terminals;
    service.shutting_down.store(true);
    std::map<std::string, std::shared_ptr<void>> snapshot;
    {
        std::lock_guard lock(service.mutex);
        snapshot = service.sessions;
    }
    // Released off the runtime: the last reference ends a session's process.
    auto release = [&snapshot] { snapshot.clear(); };
    co_await base::async::spawn_blocking(release);
}

base::async::Awaitable<void> stop_subsystems(std::shared_ptr<boot::BootCoordinator> coordinator) {
    if (!coordinator) co_return;
    auto guard = co_await coordinator->supervisor_lock().lock();
    (void)co_await system::stop_subsystems(coordinator->supervisor());
}

}  // namespace

app::ExitDecision on_exit_requested(app::Application& app, std::optional<int> code) {
    auto coordinator = app.boot();
    if (!coordinator || coordinator->shutdown_complete.load()) return app::ExitDecision::Proceed;
    // exchange returns the old value, so only the first request sees false and spawns the task;
    // the codes of later requests are not used.
    if (!coordinator->shutdown_started.exchange(true))
        (void)base::async::spawn(app.executor(), shutdown(app, code));
    return app::ExitDecision::HoldBack;
}

base::async::Awaitable<void> shutdown(app::Application& app, std::optional<int> code) {
    {
        // The guard must end with this block: stop_application_processes takes the same lock
        // later, and the join below would otherwise wait forever.
        auto& service = app.services().processes;
        auto guard = co_await service.lock.lock();
        service.shutting_down = true;
    }
    auto coordinator = app.boot();
    if (coordinator) {
        // Waits for a start under way to end first.
        auto guard = co_await coordinator->supervisor_lock().lock();
        (void)co_await system::drain_subsystems(coordinator->supervisor());
    }
    auto executor = app.executor();
    auto processes = base::async::spawn(executor, stop_application_processes(app));
    auto terminals = base::async::spawn(executor, stop_terminals(app));
    auto subsystems = base::async::spawn(executor, stop_subsystems(coordinator));
    (void)co_await processes.join();
    (void)co_await terminals.join();
    (void)co_await subsystems.join();
    // Set before the exit is requested, since the handler would hold that request back too while
    // the flag is false.
    if (coordinator) coordinator->shutdown_complete.store(true);
    app.request_exit(code.value_or(0));
}

}  // namespace quovanta
