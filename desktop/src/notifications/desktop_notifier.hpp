#pragma once
// Desktop notifications as a Linux desktop shows them: one Notify call to
// the notification service (org.freedesktop.Notifications) on the session
// bus, over GDBus as the tray's item uses it.
//
// The summary is plain text. The body is plain text as well: a service that
// reads markup in bodies (it names "body-markup" among its capabilities)
// gets it escaped, so that "a < b & c" shows as written. Without a session
// bus or a service on it `show` answers an error text, never waits for one.
//
// Threads: `show` makes two blocking calls on the bus, each bounded by the
// options' `call_timeout`; it may be called from any thread (the program
// calls it on the UI thread, where a notification command runs).

#include <chrono>
#include <expected>
#include <string>

namespace quovanta::notifications {

struct NotifierOptions {
    // The sender as the service shows it, its icon's theme name and its
    // desktop entry (the "desktop-entry" hint).
    std::string app_name = "Quovanta";
    std::string app_icon = "quovanta";
    std::string desktop_entry = "quovanta";
    // How long one call may wait for the service's answer.
    std::chrono::milliseconds call_timeout{5000};
};

// The text when no service takes notifications on the bus.
inline constexpr std::string_view kNoNotificationService = "no notification service";

class DesktopNotifier {
public:
    explicit DesktopNotifier(NotifierOptions options = {}) : options_(std::move(options)) {}

    // Shows one notification; the error says why it was not shown.
    std::expected<void, std::string> show(const std::string& title, const std::string& body) const;

private:
    NotifierOptions options_;
};

}  // namespace quovanta::notifications
