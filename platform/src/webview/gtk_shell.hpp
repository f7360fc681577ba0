#pragma once
// The shell on GTK 3 and WebKitGTK 4.1 (see shell.hpp for the contract).
//
// One WebKitWebContext with one website data manager over the caller's data
// folder serves every window, so that local storage is kept between runs and
// shared by all windows. Each web view has a content manager of its own, so
// that a call's web view (and window) is known, and an interface script that
// only its top frame receives, which carries a secret of that web view: a
// sub-frame that posts to the message handler directly has no secret and is
// refused, and a call whose page is not from one of the program's schemes is
// refused too. Neither reaches the command handler. The window operations
// (`window.quovanta.window`) go to a handler of their own, with the same
// checks and then the operation gate.
//
// The UI thread is the one that calls `create`; `post` adds an idle source to
// GLib's default main context (thread-safe, never blocking), and `run` is
// `gtk_main`.
//
// With `allow_automation`, a WebDriver that started the program (it sets
// WEBKIT_INSPECTOR_SERVER) drives its web views: they are made controlled by
// automation, and the driver's session starts on a window the program made.
//
// As root WebKit's sandbox cannot start (its bubblewrap needs an ordinary
// user's namespaces): it is turned off then, and only then, with a warning
// in the log.

#include "platform/src/webview/shell.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::webview {

struct GtkShellOptions {
    // The website data folder (local storage, caches), created when missing.
    std::string data_folder;
    std::vector<Scheme> schemes;
    // The longest arguments text a call may carry.
    std::size_t max_args_bytes = std::size_t{8} << 20;
    // The longest command name a call may carry, and the longest address a
    // scheme request may have (longer ones are answered 414).
    std::size_t max_command_bytes = 256;
    std::size_t max_request_uri_bytes = 8192;
    // Lets a WebDriver (WebKitWebDriver) drive the web views: test builds
    // only. Otherwise WebKit refuses a driver's automation session.
    bool allow_automation = false;
    // A window asked to show while its first page still loads is shown
    // once that load ends (its page then paints over the window's
    // background at once), or after this bound when the load stalls.
    std::chrono::milliseconds first_load_bound{3000};
    // The windows' icon, by its name in the desktop's icon theme (an
    // installed program's own in hicolor); none leaves the toolkit's.
    std::string icon_name;
};

class GtkShell final : public Shell {
public:
    // Initialises GTK on this thread (fails without a display) and the web
    // context.
    static base::Result<std::unique_ptr<GtkShell>> create(GtkShellOptions options);
    ~GtkShell() override;

    void set_command_handler(CommandHandler handler) override;
    void set_close_handler(CloseHandler handler) override;
    void set_new_window_handler(NewWindowHandler handler) override;
    void set_navigation_handler(NavigationHandler handler) override;
    void set_resize_handler(ResizeHandler handler) override;
    void set_destroyed_handler(DestroyedHandler handler) override;
    void set_page_load_handler(PageLoadHandler handler) override;
    void set_operation_gate(OperationGate gate) override;
    base::Result<void> add_lower_webview(std::string_view window_label, const LowerWebView& options) override;
    base::Result<void> close(std::string_view label) override;
    base::Result<void> create_window(const WindowOptions& options) override;
    base::Result<void> show(std::string_view label) override;
    base::Result<void> hide(std::string_view label) override;
    base::Result<void> focus(std::string_view label) override;
    base::Result<void> unminimise(std::string_view label) override;
    base::Result<void> navigate(std::string_view label, std::string_view url) override;
    base::Result<void> destroy(std::string_view label) override;
    base::Result<void> set_title(std::string_view label, std::string_view title) override;
    base::Result<void> set_strip_colours(std::string_view label, const StripColours& colours) override;
    base::Result<void> release_page(std::string_view label) override;
    base::Result<void> maximise(std::string_view label) override;
    base::Result<double> scale_factor(std::string_view label) const override;
    base::Result<std::optional<Size>> monitor_size(std::string_view label) const override;
    base::Result<void> set_inner_size(std::string_view label, Size size) override;
    base::Result<Size> inner_size(std::string_view label) const override;
    base::Result<void> centre(std::string_view label) override;
    base::Result<void> move(std::string_view label, int x, int y) override;
    base::Result<void> set_zoom(std::string_view webview_label, double zoom) override;
    base::Result<double> zoom(std::string_view webview_label) const override;
    bool has_window(std::string_view label) const override;
    bool is_visible(std::string_view label) const override;
    std::optional<std::string> page_uri(std::string_view webview_label) const override;
    void emit(const EventTarget& target, std::string_view event, std::string_view payload_json) override;
    void evaluate(std::string_view webview_label, std::string_view script, EvaluationDone done) override;
    void show_file_dialog(const FileDialogOptions& options, FileDialogDone done) override;
    void run() override;
    void quit() override;
    void post(std::function<void()> task) override;

    // Asks the window to close as its close button does (the close handler
    // decides); for tests and scripted runs.
    base::Result<void> request_close(std::string_view label);
    // Calls `done` once the web view's page has finished loading (at once
    // when it has); an error when the load failed or the window went away.
    void when_loaded(std::string_view webview_label, std::function<void(base::Result<void>)> done);
    // Runs `body` as the body of an async function in the web view's top
    // frame and answers what its promise gives, as `evaluate` does; for tests
    // and scripted runs that wait for what a page does.
    void call_async(std::string_view webview_label, std::string_view body, EvaluationDone done);
    // Writes the visible part of a web view as a PNG file, then calls `done`;
    // for tests and scripted runs that look at what a user sees.
    void snapshot_png(std::string_view webview_label, std::string path, std::function<void(base::Result<void>)> done);

    // A window's title strip as a user (or a screen reader) meets it: the
    // title, whether the mark is drawn, each button's accessible name and
    // whether it can be pressed, the strip's ground (with the window's focus
    // and without) and height; none for a window without one. For tests.
    struct StripView {
        struct Button {
            std::string name;
            bool enabled = false;
            bool operator==(const Button&) const = default;
        };
        std::string title;
        bool has_mark = false;
        std::vector<Button> buttons;
        std::string ground;
        std::string unfocused_ground;
        int height = 0;
    };
    std::optional<StripView> strip_view(std::string_view label) const;
    // Clicks the strip's button of that accessible name, as the pointer
    // does; false when there is none or it cannot be pressed. For tests.
    bool strip_button_press(std::string_view label, std::string_view button);

    // Asks the user a yes-or-no question in a dialog over the window
    // `parent_label` (none: on its own); `done` hears the answer once,
    // false when the dialog is closed without one.
    void confirm(std::string_view parent_label, std::string title, std::string question,
                 std::function<void(bool)> done);

    struct State;

private:
    explicit GtkShell(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform::webview
