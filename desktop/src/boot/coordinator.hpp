#pragma once
// The boot coordinator: starts the subsystems once, on the splash window's
// first `start_system` (or at the set-up of a start whose splash is not
// shown), and hands over to the main window (show and focus
// it, hide the splash window) exactly once, when both the start has
// succeeded and the main window has reported ready, in either order, and
// never once the shutdown has begun. It owns the supervisor's state behind
// an asynchronous lock, so that the start, the drain and the stop never
// overlap.
//
// Flags are only ever set, never cleared. `start_requested` and
// `shutdown_started` change by atomic exchange only (each happens once);
// the hand-over's check and its window operations are serialised by the
// hand-over lock. No code holds both locks at once.

#include "desktop/src/main/application.hpp"
#include "desktop/src/system/subsystem/manager.hpp"

#include "base/async/mutex.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quovanta::boot {

class BootCoordinator {
public:
    BootCoordinator(std::unique_ptr<system::SubsystemManager> supervisor, bool mount_link_start);

    // The supervisor's state; only while `supervisor_lock` is held.
    base::async::Mutex& supervisor_lock() { return supervisor_lock_; }
    system::SubsystemManager& supervisor() { return *supervisor_; }

    // The start request: the first one starts the boot task, detached. One
    // after a failed start tells the splash window the failure again (the
    // splash page of a hidden start asks only once it is shown for it).
    void request_start(app::Application& app);
    // The boot task: the supervisor's start under its lock, then the
    // hand-over or the failure.
    base::async::Awaitable<void> run_boot(app::Application& app);
    // After the start: brings back subsystems that end, under the
    // supervisor's lock; a required one that keeps failing ends the run on
    // the splash window's failure screen.
    base::async::Awaitable<void> keep_running(app::Application& app);
    // The hand-over (nothing when it is not yet due or already done).
    base::async::Awaitable<std::expected<void, std::string>> show_main_window(app::Application& app);
    // A start that failed before the subsystems could be started (the
    // set-up's failure): recorded as a failed start whose text every start
    // request reports to the splash window.
    void record_setup_failure(std::string text);
    // The failure the splash window shows, once one is recorded: every start
    // request reports it again, so that a splash page loaded anew (its page
    // is released after the hand-over) shows it too.
    std::optional<std::string> recorded_failure() const;

    std::atomic<bool> start_requested{false};
    std::atomic<bool> main_ready_reported{false};
    std::atomic<bool> system_started{false};
    std::atomic<bool> start_failed{false};
    std::atomic<bool> handover_done{false};
    std::atomic<bool> shutdown_started{false};
    std::atomic<bool> shutdown_complete{false};
    const bool mount_link_start;

private:
    base::async::Mutex supervisor_lock_;
    std::unique_ptr<system::SubsystemManager> supervisor_;
    base::async::Mutex handover_;
    void record_failure(std::string text);

    mutable std::mutex failure_lock_;
    std::optional<std::string> failure_;
};

// The user's `minimized` setting, read anew from the settings file at each
// call; none when no settings are registered or the file is unreadable.
std::optional<bool> read_minimized_setting(const app::Application& app);

// The three boot commands; each first checks the calling web view's label.
std::expected<void, std::string> start_system(app::Application& app, const platform::webview::Caller& caller);
base::async::Awaitable<std::expected<void, std::string>> main_ready(app::Application& app,
                                                                    platform::webview::Caller caller);
std::expected<void, std::string> close_startup_failure(app::Application& app, const platform::webview::Caller& caller);

}  // namespace quovanta::boot
