#include "desktop/src/main/application.hpp"

#include "base/log/log.hpp"

namespace quovanta::app {

Application::Application(platform::webview::Shell& shell, base::async::Executor executor, base::async::Clock& clock)
    : shell_(shell), executor_(std::move(executor)), clock_(clock) {}

bool Application::emit(platform::webview::EventTarget target, std::string event, std::string payload_json) {
    if (pending_events_.fetch_add(1) >= kMaxPendingEvents) {
        pending_events_.fetch_sub(1);
        // One warning per run of refusals.
        if (!refusing_events_.exchange(true))
            QV_WARN("quovanta::events", "the pages' event queue is full; events are refused", {"event", event});
        return false;
    }
    shell_.post([this, target = std::move(target), event = std::move(event), payload = std::move(payload_json)] {
        pending_events_.fetch_sub(1);
        refusing_events_.store(false);
        shell_.emit(target, event, payload);
    });
    return true;
}

void Application::request_exit(std::optional<int> code) {
    shell_.post([this, code] { handle_exit_request(code); });
}

void Application::set_exit_handler(std::function<ExitDecision(std::optional<int>)> handler) {
    exit_handler_ = std::move(handler);
}

void Application::handle_exit_request(std::optional<int> code) {
    if (exit_handler_ && exit_handler_(code) == ExitDecision::HoldBack) return;
    exit_code_.store(code.value_or(0));
    exited_.store(true);
    QV_INFO("quovanta::exit", "exiting", {"code", std::to_string(code.value_or(0))});
    shell_.quit();
}

std::shared_ptr<boot::BootCoordinator> Application::boot() const {
    std::lock_guard lock(boot_mutex_);
    return boot_;
}

void Application::set_boot(std::shared_ptr<boot::BootCoordinator> boot) {
    std::lock_guard lock(boot_mutex_);
    boot_ = std::move(boot);
}

std::shared_ptr<const quovanta_lib::SettingsManager> Application::settings() const {
    std::lock_guard lock(boot_mutex_);
    return settings_;
}

void Application::set_settings(std::shared_ptr<const quovanta_lib::SettingsManager> settings) {
    std::lock_guard lock(boot_mutex_);
    settings_ = std::move(settings);
}

}  // namespace quovanta::app
