#pragma once
// The installed applications' windows: which application owns each one,
// the view bindings of interactive windows, the current application theme,
// and the opening, closing and focusing of these windows in the web-view
// shell. An application window is a top-level window labelled with its id;
// with the "quovanta" frame it holds the application's page
// ("content-<id>") below a title strip the shell draws itself (no page of
// the host runs in the window, so its one web process holds the
// application's page alone), with the "native" frame the page alone
// ("<id>") in the window system's frame.
//
// The service is thread-safe; each map has its own lock, held for a copy, a
// lookup or an update only, `view_bindings` taken before `window_owners`
// where both are needed. The shell operations run on its UI thread.

#include "platform/src/webview/shell.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::application::sdk::window {

struct WindowViewBinding {
    std::string application_id;
    std::string window_id;
    std::string view_id;
    boost::json::value state;
};

class ApplicationWindowService {
public:
    void register_window(const std::string& window_id, const std::string& application_id);
    void unregister_window(const std::string& window_id);
    void bind_view(const std::string& window_id, WindowViewBinding binding);
    std::optional<std::string> owner(std::string_view window_id) const;
    std::optional<WindowViewBinding> binding(std::string_view window_id) const;
    // The windows of one application, or of all, in id order.
    std::vector<std::string> windows_of(std::string_view application_id) const;
    std::vector<std::string> all_windows() const;
    // A destroyed window forgotten: its binding, then its owner, which is
    // answered (none for a window that was not an application's).
    std::optional<std::string> forget(const std::string& window_id);

    boost::json::value theme() const;
    void set_theme(boost::json::value theme);

private:
    mutable std::shared_mutex owners_lock_;
    std::map<std::string, std::string, std::less<>> window_owners_;
    mutable std::shared_mutex bindings_lock_;
    std::map<std::string, WindowViewBinding, std::less<>> view_bindings_;
    mutable std::shared_mutex theme_lock_;
    boost::json::value theme_;
};

inline constexpr std::string_view kWindowPermission = "window:create";
inline constexpr int kFrameHeight = 36;
// Windows one application may have open at once: each costs the desktop a
// web view process (well over 100 MiB), so a flood is refused.
inline constexpr std::size_t kMaxWindowsPerApplication = 16;
inline constexpr std::string_view kClosedEvent = "application://window-closed";

enum class WindowFrame { Quovanta, Native };

struct WindowOpenRequest {
    std::string entry;
    std::optional<std::string> title;
    std::optional<double> width;
    std::optional<double> height;
    bool resizable = true;
    bool maximized = false;
    WindowFrame frame = WindowFrame::Quovanta;
    std::optional<std::string> view_id;
    boost::json::value state;
};

// The request object (or its positional array form); the reader's message
// on a wrong type, an unknown frame or a missing entry.
std::expected<WindowOpenRequest, std::string> decode_open_request(const boost::json::value& value);

// The bounds of an open, checked before anything is created.
std::expected<void, std::string> check_open_request(const WindowOpenRequest& request);

// "application-" and a fresh version-4 UUID.
std::expected<std::string, std::string> new_window_id();

// What the UI thread creates: the checked request, the entry's URL and the
// title.
struct WindowPlan {
    std::string application_id;
    std::string window_id;
    std::string title;
    std::string url;
    WindowOpenRequest request;
};

// The title strip's colours from the application theme the shell holds
// (its background, foreground, muted and hover colours); the dark theme's
// where the theme names none.
platform::webview::StripColours strip_colours(const boost::json::value& theme);

// The framed windows' strips take the current theme's colours (UI thread).
void recolour_strips(platform::webview::Shell& shell, const ApplicationWindowService& service);

// Creates, registers, binds and shows the window (UI thread). A failure
// after creation destroys the window again and takes back what was
// registered; the destroyed handler (`on_window_closed`) forgets the rest.
std::expected<void, std::string> create_window(platform::webview::Shell& shell, ApplicationWindowService& service,
                                               const WindowPlan& plan);

std::expected<void, std::string> require_window_owner(const ApplicationWindowService& service,
                                                      std::string_view window_id, std::string_view application_id);

// The web view that shows a window's page: "content-<id>" when the window
// has it, else "<id>"; none when neither exists.
std::optional<std::string> page_webview(const platform::webview::Shell& shell, std::string_view window_id);

// The script that hands the stored theme to a page's SDK theme module
// (pages of other origins ignore it).
std::string theme_script(const ApplicationWindowService& service);

// A window is gone: forgotten, and the host interface told with
// {"applicationId","windowId"} when it was an application's. `emit` sends
// the event to the host interface's web view.
void on_window_closed(ApplicationWindowService& service, const std::string& window_id,
                      const std::function<void(std::string_view event, std::string payload_json)>& emit);

}  // namespace quovanta::application::sdk::window
