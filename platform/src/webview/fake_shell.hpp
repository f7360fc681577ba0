#pragma once
// A shell in memory for the tests of the code above the shell: windows are
// records, a page's command call is `invoke`, events and evaluations are
// recorded. It keeps the real shell's rules that callers rely on: labels of
// their own, hidden creation, close requests the handler may hold back,
// commands served to the program's own pages only (the schemes given), and
// `post` from any thread with `run` draining on the calling thread.

#include "platform/src/webview/shell.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

namespace platform::webview {

class FakeShell final : public Shell {
public:
    struct WindowRecord {
        WindowOptions options;
        std::string webview_label;
        std::string page_uri;
        bool visible = false;
        bool focused = false;
        int unminimised = 0;
        bool maximised = false;
        double zoom = 1;
        Size inner;
        std::optional<std::pair<int, int>> position;
        int centred = 0;
        // The second web view below the window's own, if any.
        std::optional<LowerWebView> lower;
        std::string lower_page_uri;
        // The page was released (`release_page`) and not shown since; how
        // many times a show loaded a released page again.
        bool released = false;
        int reloads = 0;
    };
    struct Event {
        std::string webview_label;
        std::string event;
        std::string payload_json;
    };

    // `local_schemes`: the schemes whose pages the bridge serves.
    explicit FakeShell(std::set<std::string> local_schemes);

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

    // What a page's `window.quovanta.invoke` does: `done` receives the answer
    // (a refusal for a page that is not the program's, or a sub-frame).
    void invoke(std::string_view webview_label, std::string command, std::string args_json,
                std::function<void(Answer)> done, bool from_sub_frame = false);
    // The user's close button.
    void request_close(std::string_view label);
    // Plays a page load of the web view (any, a lower one too): the page
    // load handler hears its start and its end.
    void load_page(std::string_view webview_label);
    // Whether the page in a web view may use a built-in operation, as the
    // real shell asks its gate (false for an unknown web view, a page that
    // is not the program's, or without a gate).
    bool may(std::string_view webview_label, std::string_view operation);
    // The display every window is on: its monitor (none: unknown) and scale.
    std::optional<Size> monitor = Size{1920, 1080};
    double scale = 1;
    // Runs the tasks posted so far (and those they post) on this thread.
    void run_posted();

    // Answers `evaluate`; by default every script evaluates to "undefined".
    std::function<Answer(std::string_view webview_label, std::string_view script)> evaluator;
    // Closes each file dialog with what the user chose; by default every
    // dialog is cancelled. The dialogs shown, in order.
    std::function<std::optional<std::vector<std::string>>(const FileDialogOptions&)> file_dialog_choice;
    const std::vector<FileDialogOptions>& file_dialogs() const { return file_dialogs_; }

    const WindowRecord* window(std::string_view label) const;
    // Makes the next calls of `operation` ("create_window", "show",
    // "add_lower_webview", ...) fail, as a window system may.
    std::set<std::string, std::less<>> failing;
    const std::vector<Event>& events() const { return events_; }

private:
    WindowRecord* find_webview(std::string_view webview_label);
    bool is_local(std::string_view uri) const;

    std::set<std::string> local_schemes_;
    std::map<std::string, WindowRecord, std::less<>> windows_;
    std::vector<Event> events_;
    std::vector<FileDialogOptions> file_dialogs_;
    CommandHandler command_handler_;
    CloseHandler close_handler_;
    NewWindowHandler new_window_handler_;
    NavigationHandler navigation_handler_;
    ResizeHandler resize_handler_;
    DestroyedHandler destroyed_handler_;
    PageLoadHandler page_load_handler_;
    OperationGate operation_gate_;

    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
    bool quit_ = false;
};

}  // namespace platform::webview
