#pragma once
// The application handle: what the commands, the set-up, the boot and the
// shutdown reach the program through. It joins the shell (UI thread only),
// the asynchronous runtime, the shared services and the exit requests.
//
// Threads: the shell's methods are called on the UI thread only; from a
// runtime thread, `on_ui` runs a function there and gives back its result
// without blocking either side. `request_exit` and `emit` may be called
// from any thread.

#include "desktop/src/main/services.hpp"

#include "platform/src/webview/shell.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/oneshot.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quovanta::boot {
class BootCoordinator;
}
namespace quovanta_lib {
class SettingsManager;
}
namespace tray::manager {
class TrayManager;
}

namespace quovanta::app {

// What an exit request handler decides.
enum class ExitDecision { Proceed, HoldBack };

class Application {
public:
    Application(platform::webview::Shell& shell, base::async::Executor executor,
                base::async::Clock& clock = base::async::steady_clock());
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // UI thread only.
    platform::webview::Shell& shell() { return shell_; }
    base::async::Executor executor() const { return executor_; }
    base::async::Clock& clock() const { return clock_; }
    Services& services() { return services_; }
    const Services& services() const { return services_; }

    // Runs `op` on the UI thread and answers its result; an error text when
    // the shell went away before it ran.
    template <class R>
    base::async::Awaitable<std::expected<R, std::string>> on_ui(std::function<R(platform::webview::Shell&)> op) {
        auto [tx, rx] = base::async::oneshot<R>();
        auto sender = std::make_shared<base::async::OneshotSender<R>>(std::move(tx));
        shell_.post([this, op = std::move(op), sender] { sender->send(op(shell_)); });
        auto value = co_await rx.recv();
        if (!value) co_return std::unexpected(std::string("the window system has gone"));
        co_return std::move(*value);
    }

    // Delivers an event to web views, from any thread. At most
    // `kMaxPendingEvents` wait for the UI thread at once: an event beyond
    // them is refused (false) with a warning in the log, so that a producer
    // faster than the pages cannot fill the memory.
    bool emit(platform::webview::EventTarget target, std::string event, std::string payload_json);
    static constexpr std::size_t kMaxPendingEvents = 4096;

    // An exit request from any thread (the tray's Quit, a failed start's
    // close, a signal): handled on the UI thread by the exit handler, which
    // may hold it back; a request that proceeds ends the loop with its code
    // (0 when it has none).
    void request_exit(std::optional<int> code);
    // The handler of exit requests (the shutdown's); without one every
    // request proceeds.
    void set_exit_handler(std::function<ExitDecision(std::optional<int>)> handler);
    // The code the loop ended with, once an exit request has proceeded.
    int exit_code() const { return exit_code_.load(); }
    bool has_exited() const { return exited_.load(); }

    // The boot coordinator, once the set-up has registered it.
    std::shared_ptr<boot::BootCoordinator> boot() const;
    void set_boot(std::shared_ptr<boot::BootCoordinator> boot);
    // The settings file's holder, once the set-up has registered it.
    std::shared_ptr<const quovanta_lib::SettingsManager> settings() const;
    void set_settings(std::shared_ptr<const quovanta_lib::SettingsManager> settings);
    // The tray's menu, once the set-up has built it.
    std::shared_ptr<tray::manager::TrayManager> tray() const;
    void set_tray(std::shared_ptr<tray::manager::TrayManager> tray);
    // Whether a tray host (a StatusNotifierWatcher) is there to show the
    // tray, from any thread. Without one nothing may hide the program: a
    // closed main window quits and a start in the tray is not obeyed.
    bool tray_host() const { return tray_host_.load(); }
    void set_tray_host(bool present) { tray_host_.store(present); }

private:
    void handle_exit_request(std::optional<int> code);

    platform::webview::Shell& shell_;
    base::async::Executor executor_;
    base::async::Clock& clock_;
    Services services_;
    std::function<ExitDecision(std::optional<int>)> exit_handler_;
    std::atomic<int> exit_code_{0};
    std::atomic<bool> exited_{false};
    std::atomic<std::size_t> pending_events_{0};
    std::atomic<bool> refusing_events_{false};
    std::atomic<bool> tray_host_{false};
    mutable std::mutex boot_mutex_;
    std::shared_ptr<boot::BootCoordinator> boot_;
    std::shared_ptr<const quovanta_lib::SettingsManager> settings_;
    std::shared_ptr<tray::manager::TrayManager> tray_;
};

}  // namespace quovanta::app
