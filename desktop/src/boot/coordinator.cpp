/*
 * Starts the subsystems when the splash page asks for it, then swaps the splash window for the
 * main one. The swap needs two things that may come in either order: the subsystems running, which
 * run_boot records, and the main page's report, which main_ready records. Each of them sets its
 * flag and then calls show_main_window, so the later one carries out the swap. After a start,
 * keep_running shares the supervisor and its lock with the boot task, and can bring the splash
 * back with a failure. The failure text has its own lock, while the progress flags are atomics
 * read across tasks.
 */
#include "desktop/src/boot/coordinator.hpp"

#include "desktop/src/settings/settings.hpp"

#include "base/async/task.hpp"
#include "base/log/log.hpp"

namespace quovanta::boot {

namespace {

constexpr const char* kLog = "quovanta::boot";

std::shared_ptr<BootCoordinator> coordinator_of(app::Application& app) { return app.boot(); }

}  // namespace

BootCoordinator::BootCoordinator(std::unique_ptr<system::SubsystemManager> supervisor, bool mount_link_start)
    : mount_link_start(mount_link_start), supervisor_(std::move(supervisor)) {}

// Empty both when there is no settings manager and when the settings cannot be read;
// show_main_window takes either as not minimized, so the window is shown.
std::optional<bool> read_minimized_setting(const app::Application& app) {
    auto manager = app.settings();
    if (!manager) return std::nullopt;
    auto settings = quovanta_lib::read_settings(manager->path());
    if (!settings) return std::nullopt;
    return settings->minimized;
}

void BootCoordinator::record_setup_failure(std::string text) {
    // The text goes in before the flag: a request arriving between the two finds the failure and
    // reports it, where the reverse order would let it return silently at the flag.
    record_failure(std::move(text));
    start_requested.store(true);
    start_failed.store(true);
}

void BootCoordinator::record_failure(std::string text) {
    std::lock_guard lock(failure_lock_);
    failure_ = std::move(text);
}

std::optional<std::string> BootCoordinator::recorded_failure() const {
    std::lock_guard lock(failure_lock_);
    return failure_;
}

namespace {

void report_failure(app::Application& app, std::string text) {
    system::LifecycleEvent failed{.kind = system::LifecycleEvent::Kind::Failed, .message = std::move(text)};
    app.emit(platform::webview::EventTarget::to("splash"), "system://lifecycle", failed.to_json());
}

}  // namespace

void BootCoordinator::request_start(app::Application& app) {
    // Asked before the once-only flag, so a splash page that loads again after a failure is told
    // of it on each request.
    if (auto failure = recorded_failure()) {
        report_failure(app, std::move(*failure));
        return;
    }
    // The exchange lets one of several simultaneous requests through. Nothing here clears the
    // flag, so a later request starts no second boot.
    if (start_requested.exchange(true)) return;
    QV_INFO(kLog, "starting the subsystems");
    // Detached: nobody waits for the boot task.
    (void)base::async::spawn(app.executor(), run_boot(app));
}

base::async::Awaitable<void> BootCoordinator::run_boot(app::Application& app) {
    bool started = false;
    std::string failure;
    {
        // Held for the start alone: the block ends before keep_running is spawned, which is handed
        // this same lock.
        auto guard = co_await supervisor_lock_.lock();
        auto result = co_await system::start_subsystems(*supervisor_);
        started = result.has_value();
        if (!result) {
            failure = result.error().display();
            QV_WARN(kLog, "the subsystems did not start", {"error", failure});
        }
    }
    if (started) {
        // Must precede show_main_window, which does nothing while this flag is false.
        system_started.store(true);
        if (shutdown_started.load()) co_return;
        QV_INFO(kLog, "the subsystems are running");
        // Detached, as this task: brings back a subsystem that ends.
        (void)base::async::spawn(app.executor(), keep_running(app));
        if (auto handed = co_await show_main_window(app); !handed) {
            QV_WARN(kLog, "the hand-over to the main window failed", {"error", handed.error()});
            app.request_exit(1);
        }
        co_return;
    }
    // A start that fails during a shutdown is only logged, not recorded as a startup failure.
    if (shutdown_started.load()) co_return;
    record_failure(std::move(failure));
    start_failed.store(true);
    if (mount_link_start) {
        // Started hidden for a mount link only: the failure must be seen.
        std::function<bool(platform::webview::Shell&)> bring_forward = [](platform::webview::Shell& shell) {
            if (!shell.has_window("splash")) return false;
            (void)shell.show("splash");
            (void)shell.focus("splash");
            return true;
        };
        (void)co_await app.on_ui<bool>(std::move(bring_forward));
    }
}

base::async::Awaitable<void> BootCoordinator::keep_running(app::Application& app) {
    auto reason = co_await system::keep_subsystems_running(*supervisor_, supervisor_lock_);
    if (!reason || shutdown_started.load()) co_return;
    // A required subsystem kept failing and every subsystem has stopped:
    // the splash window shows why (its "failed" event) and closes the program.
    QV_ERROR(kLog, "a required subsystem keeps failing", {"error", *reason});
    // Recorded before the splash is shown, since a page loading anew gets the text from
    // request_start.
    record_failure(*reason);
    start_failed.store(true);
    // The splash page released at the hand-over loads anew when shown and
    // hears the failure at its start request; one still loaded hears it now.
    std::function<bool(platform::webview::Shell&)> bring_forward = [](platform::webview::Shell& shell) {
        if (!shell.has_window("splash")) return false;
        (void)shell.show("splash");
        (void)shell.focus("splash");
        // Hidden after the splash is shown, and not at all without a splash, so the user is not
        // left without a window.
        if (shell.has_window("main")) (void)shell.hide("main");
        return true;
    };
    (void)co_await app.on_ui<bool>(std::move(bring_forward));
    report_failure(app, *reason);
}

base::async::Awaitable<std::expected<void, std::string>> BootCoordinator::show_main_window(app::Application& app) {
    // Lets the boot task and the main page's report through one at a time; the second then finds
    // handover_done set and leaves the windows alone.
    auto guard = co_await handover_.lock();
    // Not being ready yet counts as success. If the page reports first, system_started is false
    // and this returns; run_boot later sets it and calls again, and then all four tests pass.
    if (!main_ready_reported.load() || !system_started.load() || handover_done.load() || shutdown_started.load())
        co_return std::expected<void, std::string>{};
    bool hidden = mount_link_start;
    // Hidden in the tray only while a tray host can bring it back.
    if (!hidden && app.tray_host()) {
        // Reads the settings on a blocking thread, so the file access does not hold up the
        // runtime's workers.
        auto read = [&app] { return read_minimized_setting(app).value_or(false); };
        hidden = co_await base::async::spawn_blocking(read);
    }
    std::function<std::expected<void, std::string>(platform::webview::Shell&)> hand_over =
        [hidden](platform::webview::Shell& shell) -> std::expected<void, std::string> {
            // Both windows are looked up before either changes, so a missing one leaves the screen
            // as it was.
            if (!shell.has_window("main")) return std::unexpected(std::string("main window is not available"));
            if (!shell.has_window("splash")) return std::unexpected(std::string("splash window is not available"));
            if (!hidden) {
                if (auto shown = shell.show("main"); !shown) return std::unexpected(shown.error()->display());
                if (auto focused = shell.focus("main"); !focused) return std::unexpected(focused.error()->display());
            }
            // Comes after the main window is shown and focused: if either fails, the splash is
            // still visible.
            if (auto gone = shell.hide("splash"); !gone) return std::unexpected(gone.error()->display());
            // Hidden, not closed: its page and that page's web process end
            // until the splash is shown again, which loads it anew. Only
            // memory rides on it, so a failure changes nothing else.
            if (auto released = shell.release_page("splash"); !released)
                QV_WARN(kLog, "the splash page stays loaded", {"error", released.error()->display()});
            return {};
        };
    auto done = co_await app.on_ui<std::expected<void, std::string>>(std::move(hand_over));
    // Two layers of failure: the outer one means the UI call gave no result, the inner one is the
    // hand-over's own error.
    if (!done) co_return std::unexpected(done.error());
    if (!*done) co_return std::unexpected(done->error());
    // Set only on success, so a failed hand-over does not block a later attempt.
    handover_done.store(true);
    QV_INFO(kLog, hidden ? "handed over, the main window stays hidden" : "handed over to the main window");
    co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> start_system(app::Application& app, const platform::webview::Caller& caller) {
    if (caller.webview_label != "splash")
        return std::unexpected(std::string("system startup can only be requested by the splash window"));
    auto coordinator = coordinator_of(app);
    if (!coordinator) return std::unexpected(std::string("the boot coordinator is not registered"));
    // Returns without waiting for the boot, so success means the request was taken, not that the
    // subsystems run.
    coordinator->request_start(app);
    return {};
}

base::async::Awaitable<std::expected<void, std::string>> main_ready(app::Application& app,
                                                                    platform::webview::Caller caller) {
    if (caller.webview_label != "main")
        co_return std::unexpected(std::string("main readiness can only be reported by the main window"));
    auto coordinator = coordinator_of(app);
    if (!coordinator) co_return std::unexpected(std::string("the boot coordinator is not registered"));
    coordinator->main_ready_reported.store(true);
    co_return co_await coordinator->show_main_window(app);
}

std::expected<void, std::string> close_startup_failure(app::Application& app,
                                                       const platform::webview::Caller& caller) {
    if (caller.webview_label != "splash")
        return std::unexpected(std::string("startup failure can only be closed by the splash window"));
    auto coordinator = coordinator_of(app);
    // The splash may end the program only after a recorded start failure; the exit code is then 1.
    if (!coordinator || !coordinator->start_failed.load())
        return std::unexpected(std::string("the platform has not reported a startup failure"));
    app.request_exit(1);
    return {};
}

}  // namespace quovanta::boot
