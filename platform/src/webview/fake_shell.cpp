/*
 * Imitates a window shell in memory: operations change the records in windows_ and open no real
 * window. A window is found by its label, a page by the label of its web view, which may be the
 * window's main view or its lower one. Calls made by pages enter through invoke() and may(), which
 * check the page's scheme before they ask the handler or the gate. Handlers run directly on the
 * calling thread. Posted tasks wait in tasks_ until run() or run_posted() takes them; mutex_
 * guards that queue and quit_, not the window records.
 */
#include "platform/src/webview/fake_shell.hpp"

namespace platform::webview {

namespace {
base::BoxedError unknown_window(std::string_view label) {
    return base::text_error("no window is labelled '" + std::string(label) + "'");
}
}  // namespace

FakeShell::FakeShell(std::set<std::string> local_schemes) : local_schemes_(std::move(local_schemes)) {}

// Optional: without it invoke() still answers its caller, with an error.
void FakeShell::set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }

// Asked by request_close() before a window goes; without it the close goes ahead.
void FakeShell::set_close_handler(CloseHandler handler) { close_handler_ = std::move(handler); }

void FakeShell::set_new_window_handler(NewWindowHandler handler) { new_window_handler_ = std::move(handler); }

void FakeShell::set_navigation_handler(NavigationHandler handler) { navigation_handler_ = std::move(handler); }

void FakeShell::set_resize_handler(ResizeHandler handler) { resize_handler_ = std::move(handler); }

// Called after the window's record is erased, so a lookup from inside the handler no longer finds
// the window.
void FakeShell::set_destroyed_handler(DestroyedHandler handler) { destroyed_handler_ = std::move(handler); }
void FakeShell::set_page_load_handler(PageLoadHandler handler) { page_load_handler_ = std::move(handler); }

// Without a gate may() refuses, so permission has to be granted explicitly.
void FakeShell::set_operation_gate(OperationGate gate) { operation_gate_ = std::move(gate); }

namespace {
// Simulates a failure on demand: with "show" in the set, show() returns the error "show failed"
// and leaves its record unchanged. The name must match exactly the text the operation passes here.
base::Result<void> fails(const std::set<std::string, std::less<>>& failing, std::string_view operation) {
    if (failing.contains(operation)) return std::unexpected(base::text_error(std::string(operation) + " failed"));
    return {};
}
}  // namespace

base::Result<void> FakeShell::create_window(const WindowOptions& options) {
    if (auto failed = fails(failing, "create_window"); !failed) return failed;
    // A window that names no web view label uses its own label for its main web view.
    std::string webview_label = options.webview_label.empty() ? options.label : options.webview_label;
    // find_webview() looks at main and lower views alike, so a web view label stays unique across
    // the windows; the other lookups rely on this to reach one page.
    if (options.label.empty() || windows_.contains(options.label) || find_webview(webview_label)) {
        return std::unexpected(base::text_error("a window needs a label of its own: '" + options.label + "'"));
    }
    // The window starts hidden and unfocused with its page address already set; creation reports
    // no page load, unlike navigate().
    windows_.emplace(options.label, WindowRecord{.options = options,
                                                 .webview_label = std::move(webview_label),
                                                 .page_uri = options.url,
                                                 .visible = false,
                                                 .focused = false,
                                                 .unminimised = 0});
    return {};
}

// Declares `found` and `record` in the calling function and returns an error from it for an
// unknown label. It therefore fits once per function, and only where the return type can hold that
// error. `record` must not be used after its window is erased.
#define QV_FAKE_WINDOW(label)                          \
    auto found = windows_.find(label);                 \
    if (found == windows_.end()) {                     \
        return std::unexpected(unknown_window(label)); \
    }                                                  \
    WindowRecord& record = found->second

base::Result<void> FakeShell::add_lower_webview(std::string_view window_label, const LowerWebView& options) {
    QV_FAKE_WINDOW(window_label);
    if (auto failed = fails(failing, "add_lower_webview"); !failed) return failed;
    // A window holds at most one lower view: a second one is refused even when its label is free.
    if (record.lower || options.webview_label.empty() || find_webview(options.webview_label)) {
        return std::unexpected(base::text_error("a web view needs a label of its own: '" + options.webview_label + "'"));
    }
    record.lower = options;
    record.lower_page_uri = options.url;
    return {};
}

// Success means that the close was requested, not that the window is gone: the close handler may
// have kept it open.
base::Result<void> FakeShell::close(std::string_view label) {
    if (!windows_.contains(label)) return std::unexpected(unknown_window(label));
    if (auto failed = fails(failing, "close"); !failed) return failed;
    request_close(label);
    return {};
}

base::Result<void> FakeShell::show(std::string_view label) {
    QV_FAKE_WINDOW(label);
    if (auto failed = fails(failing, "show"); !failed) return failed;
    // Showing a released page brings it back, counted as one reload. Clearing the flag first means
    // that showing the window again adds no further reload.
    if (record.released) {
        record.released = false;
        ++record.reloads;
    }
    record.visible = true;
    return {};
}

// A hidden window cannot keep the focus, so both flags fall together.
base::Result<void> FakeShell::hide(std::string_view label) {
    QV_FAKE_WINDOW(label);
    record.visible = false;
    record.focused = false;
    return {};
}

base::Result<void> FakeShell::focus(std::string_view label) {
    QV_FAKE_WINDOW(label);
    // Clearing the focus everywhere first leaves at most one window focused, whichever had it
    // before.
    for (auto& [other, window] : windows_) {
        window.focused = false;
    }
    // Focusing also shows the window, so a released page has to come back here just as in show().
    if (record.released) {
        record.released = false;
        ++record.reloads;
    }
    record.visible = true;
    record.focused = true;
    return {};
}

base::Result<void> FakeShell::unminimise(std::string_view label) {
    QV_FAKE_WINDOW(label);
    ++record.unminimised;
    return {};
}

// Moves the window's main page; the lower page keeps its address.
base::Result<void> FakeShell::navigate(std::string_view label, std::string_view url) {
    QV_FAKE_WINDOW(label);
    record.page_uri = url;
    load_page(std::string(record.webview_label));
    return {};
}

void FakeShell::load_page(std::string_view webview_label) {
    // A fake page loads at once: its start and its end.
    if (!page_load_handler_) return;
    // The handler may destroy the window, and the label may be a view into that window's record;
    // the copy stays readable for the second call.
    const std::string webview(webview_label);
    page_load_handler_(webview);
    page_load_handler_(webview);
}

base::Result<void> FakeShell::set_title(std::string_view label, std::string_view title) {
    QV_FAKE_WINDOW(label);
    record.options.title = title;
    return {};
}

base::Result<void> FakeShell::set_strip_colours(std::string_view label, const StripColours& colours) {
    QV_FAKE_WINDOW(label);
    // The colours live inside the optional strip, so a window created without one has nowhere to
    // store them.
    if (!record.options.strip) return std::unexpected(base::text_error("the window has no title strip"));
    record.options.strip->colours = colours;
    return {};
}

base::Result<void> FakeShell::release_page(std::string_view label) {
    QV_FAKE_WINDOW(label);
    // Only a hidden window can give up its page. From then on emit() passes it over, until show()
    // or focus() brings the page back.
    if (record.visible) return std::unexpected(base::text_error("the window is shown: its page stays"));
    record.released = true;
    return {};
}

base::Result<void> FakeShell::maximise(std::string_view label) {
    QV_FAKE_WINDOW(label);
    if (auto failed = fails(failing, "maximise"); !failed) return failed;
    record.maximised = true;
    return {};
}

// Stored as given and handed back by inner_size(); it is not compared with the monitor's size.
base::Result<void> FakeShell::set_inner_size(std::string_view label, Size size) {
    QV_FAKE_WINDOW(label);
    record.inner = size;
    return {};
}

base::Result<void> FakeShell::centre(std::string_view label) {
    // Counts the calls and leaves the recorded position as it is.
    QV_FAKE_WINDOW(label);
    ++record.centred;
    return {};
}

base::Result<void> FakeShell::move(std::string_view label, int x, int y) {
    QV_FAKE_WINDOW(label);
    record.position = std::pair{x, y};
    return {};
}

#undef QV_FAKE_WINDOW

// One scale serves all windows; the label is checked only so that an unknown window fails.
base::Result<double> FakeShell::scale_factor(std::string_view label) const {
    if (!windows_.contains(label)) {
        return std::unexpected(unknown_window(label));
    }
    return scale;
}

base::Result<std::optional<Size>> FakeShell::monitor_size(std::string_view label) const {
    if (!windows_.contains(label)) {
        return std::unexpected(unknown_window(label));
    }
    return monitor;
}

base::Result<Size> FakeShell::inner_size(std::string_view label) const {
    auto found = windows_.find(label);
    if (found == windows_.end()) {
        return std::unexpected(unknown_window(label));
    }
    return found->second.inner;
}

base::Result<void> FakeShell::set_zoom(std::string_view webview_label, double zoom) {
    WindowRecord* window = find_webview(webview_label);
    if (!window) {
        return std::unexpected(unknown_window(webview_label));
    }
    window->zoom = zoom;
    return {};
}

base::Result<double> FakeShell::zoom(std::string_view webview_label) const {
    for (const auto& [label, window] : windows_) {
        if (window.webview_label == webview_label) {
            return window.zoom;
        }
    }
    return std::unexpected(unknown_window(webview_label));
}

base::Result<void> FakeShell::destroy(std::string_view label) {
    auto found = windows_.find(label);
    if (found == windows_.end()) {
        return std::unexpected(unknown_window(label));
    }
    // The label may point into the record about to be erased, so it is copied for the handler
    // first.
    const std::string gone(label);
    // Erased without asking the close handler, which is the difference from close() and
    // request_close().
    windows_.erase(found);
    if (destroyed_handler_) destroyed_handler_(gone);
    return {};
}

bool FakeShell::has_window(std::string_view label) const { return windows_.contains(label); }

// An unknown window counts as not visible rather than as an error.
bool FakeShell::is_visible(std::string_view label) const {
    auto found = windows_.find(label);
    return found != windows_.end() && found->second.visible;
}

// Searches by itself because find_webview() is not const; both views of a window are compared,
// each with its own page address.
std::optional<std::string> FakeShell::page_uri(std::string_view webview_label) const {
    for (const auto& [label, window] : windows_) {
        if (window.webview_label == webview_label) {
            return window.page_uri;
        }
        if (window.lower && window.lower->webview_label == webview_label) {
            return window.lower_page_uri;
        }
    }
    return std::nullopt;
}

// Records the event once per matching window instead of running any script. A target without a
// label matches each window; released pages and pages outside the local schemes receive nothing.
void FakeShell::emit(const EventTarget& target, std::string_view event, std::string_view payload_json) {
    for (const auto& [label, window] : windows_) {
        if ((!target.webview_label || *target.webview_label == window.webview_label) && !window.released &&
            is_local(window.page_uri)) {
            events_.push_back(Event{window.webview_label, std::string(event), std::string(payload_json)});
        }
    }
}

// Calls `done` before returning, on success and on failure. Without an evaluator the script is not
// run and the answer is the text "undefined".
void FakeShell::evaluate(std::string_view webview_label, std::string_view script, EvaluationDone done) {
    if (!find_webview(webview_label)) {
        done(std::unexpected("no web view is labelled '" + std::string(webview_label) + "'"));
        return;
    }
    done(evaluator ? evaluator(webview_label, script) : Answer(std::string("undefined")));
}

void FakeShell::show_file_dialog(const FileDialogOptions& options, FileDialogDone done) {
    if (!windows_.contains(options.parent_label)) {
        done(std::unexpected(unknown_window(options.parent_label)));
        return;
    }
    // Recorded before the choice is made, so the request is kept whatever the answer; a request
    // with an unknown parent is not recorded. Without a choice function the answer is nullopt.
    file_dialogs_.push_back(options);
    done(file_dialog_choice ? file_dialog_choice(options) : std::nullopt);
}

void FakeShell::run() {
    std::unique_lock lock(mutex_);
    // Reset on entry so that the loop can run again after an earlier quit; a quit() made before
    // this point has no effect.
    quit_ = false;
    while (true) {
        posted_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
        // The wait ended with an empty queue, so quit_ is set. Testing the queue rather than quit_
        // lets queued work finish first: with two tasks waiting at quit(), both run, and so do
        // tasks they post, before run() returns.
        if (tasks_.empty()) {
            return;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // The task runs unlocked because it may call post() or quit(), which take the same mutex;
        // holding it here would deadlock.
        lock.unlock();
        task();
        lock.lock();
    }
}

void FakeShell::quit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    posted_.notify_all();
}

void FakeShell::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
}

// Drains the queue on the calling thread without waiting for more and without regard to quit_.
// Tasks posted by a running task are picked up in the same call.
void FakeShell::run_posted() {
    while (true) {
        std::function<void()> task;
        {
            // The inner block releases the lock before the task runs, so the task can post again.
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

// Plays a call from a page. The refusals answer `done` at once; otherwise `done` moves into the
// Reply, and answering is up to the command handler.
void FakeShell::invoke(std::string_view webview_label, std::string command, std::string args_json,
                       std::function<void(Answer)> done, bool from_sub_frame) {
    WindowRecord* window = find_webview(webview_label);
    if (!window || from_sub_frame) {
        done(std::unexpected(std::string("refused: the call did not come from the page's interface")));
        return;
    }
    // find_webview() matched one of the window's two views; if it was not the main one it is the
    // lower, and the scheme check must use that view's own address.
    const bool lower = window->webview_label != webview_label;
    const std::string page = lower ? window->lower_page_uri : window->page_uri;
    if (!is_local(page)) {
        done(std::unexpected(std::string("refused: commands are served to the program's own pages only")));
        return;
    }
    if (!command_handler_) {
        done(std::unexpected(std::string("no command handler")));
        return;
    }
    // The caller carries the label of the view that called, not the window's main view, so a
    // handler can tell the two apart.
    command_handler_(Invocation{.command = std::move(command),
                                .args_json = std::move(args_json),
                                .caller = Caller{.window_label = window->options.label,
                                                 .webview_label = std::string(webview_label),
                                                 .page_uri = page}},
                     Reply(std::move(done)));
}

void FakeShell::request_close(std::string_view label) {
    if (!windows_.contains(label)) {
        return;
    }
    // KeepOpen ends the request with the window unchanged and no destroyed call.
    if (close_handler_ && close_handler_(label) == CloseDecision::KeepOpen) {
        return;
    }
    const std::string closed(label);
    windows_.erase(windows_.find(label));
    if (destroyed_handler_) destroyed_handler_(closed);
}

// Null for an unknown label; the pointer must not be kept beyond the window's destruction.
const FakeShell::WindowRecord* FakeShell::window(std::string_view label) const {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : &found->second;
}

// Applies the same page check as invoke() and then leaves the decision to the gate; an unknown
// view or a page that is not local is refused without asking it.
bool FakeShell::may(std::string_view webview_label, std::string_view operation) {
    WindowRecord* window = find_webview(webview_label);
    if (!window || !operation_gate_) return false;
    const bool lower = window->webview_label != webview_label;
    const std::string page = lower ? window->lower_page_uri : window->page_uri;
    if (!is_local(page)) return false;
    return operation_gate_(operation, Caller{.window_label = window->options.label,
                                             .webview_label = std::string(webview_label),
                                             .page_uri = page});
}

// Returns the window that owns the view, so callers that care which view matched must compare the
// labels again.
FakeShell::WindowRecord* FakeShell::find_webview(std::string_view webview_label) {
    for (auto& [label, window] : windows_) {
        if (window.webview_label == webview_label || (window.lower && window.lower->webview_label == webview_label)) {
            return &window;
        }
    }
    return nullptr;
}

bool FakeShell::is_local(std::string_view uri) const {
    auto colon = uri.find(':');
    return colon != std::string_view::npos && local_schemes_.contains(std::string(uri.substr(0, colon)));
}

}  // namespace platform::webview
