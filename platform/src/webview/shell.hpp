#pragma once
// The web-view shell: native windows, each holding one web view, addressed by
// label; the program's own pages served from custom URI schemes; an invoke
// bridge from page script to the program's commands; events and script
// evaluation towards the pages.
//
// The desktop's code sees only this interface, so that it never touches the
// toolkit and its tests run against `FakeShell` (fake_shell.hpp). The real
// shell (gtk_shell.hpp) is GTK 3 with WebKitGTK.
//
// A page's top frame sees the shell as `window.quovanta`:
//   invoke(command, args) -> a promise of the answer (parsed JSON), rejected
//     with the error text as it was given;
//   listen(event, callback) -> a function that stops listening;
//   webview.label, window.label: the labels of the page's web view and of
//     the window that holds it;
//   window.minimize(), toggleMaximize(), close(), startDragging(),
//     isMaximized(), isResizable(), isFocused(), title(): the shell's own
//     operations on that window, each a promise; onResized(callback) and
//     onFocusChanged(callback) give a promise of the function that stops
//     listening. Each call is asked of the operation gate first (a refusal
//     rejects the promise with the refusal's text).
//
// Threads: a shell lives on one thread, the UI thread, which created it and
// runs `run()`. Every method but `post` is called on the UI thread, and every
// handler the shell calls (commands, close requests, assets, evaluation
// results) runs there. The one way in from elsewhere (the async runtime's
// threads) is `post`, which queues a task for the UI thread and returns at
// once; the way back is the runtime's own executor (post the work there from
// the handler). A `Reply` may be answered from any thread: it posts itself.
// Neither side ever blocks on the other.

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::webview {

struct Size {
    int width = 0;
    int height = 0;
};

// The colours of a title strip, each "#rrggbb": its ground, the title and
// the product's mark, the buttons' glyphs, a button under the pointer, and
// the ground while the window does not have the focus (none: the same).
struct StripColours {
    std::string ground;
    std::string text;
    std::string muted;
    std::string hover;
    std::string unfocused_ground;
};

// A title strip the shell draws itself across the top of a frameless
// window, above its web view: the product's mark, the window's title (it
// follows `set_title`) and the minimise, maximise (restore) and close
// buttons, which act as the page's window operations do; a press anywhere
// else on it moves the window. No page draws it, so the web view's process
// holds nothing of it and the window has one web process.
struct TitleStrip {
    int height = 36;
    // The mark drawn in the text colour: an SVG image, its shape taken from
    // its alpha; none leaves the mark out.
    std::string mark_svg;
    StripColours colours;
};

// A window as created: hidden until `show`. The web view inside carries
// `webview_label` (the window's label when empty).
struct WindowOptions {
    std::string label;
    std::string webview_label;
    std::string title;
    Size size{800, 600};
    std::optional<Size> min_size;
    // No title bar or frame; the page's elements marked `data-drag-region`
    // move the window when pressed.
    bool frameless = false;
    bool centred = true;
    // Whether the user may resize the window.
    bool resizable = true;
    // Kept above the other windows.
    bool keep_above = false;
    // The page loaded at creation; none leaves the web view blank.
    std::string url;
    // The colour ("#rrggbb") the window and its web view show until the
    // page paints, so that no frame shows the toolkit's own ground; such a
    // window is shown only once its first page has loaded. None keeps the
    // toolkit's, and shows at once.
    std::string background;
    // A title strip drawn by the shell above the web view (with `frameless`).
    std::optional<TitleStrip> strip;
};

// One answer of a custom scheme: the body's bytes, its MIME type (with a
// charset where it has one), the HTTP status and further headers.
struct Asset {
    std::string bytes;
    std::string mime;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
};

// What a page asked a custom scheme for.
struct AssetRequest {
    std::string uri;
    // The path of the URI ("/index.html"), without query or fragment.
    std::string path;
    std::string method = "GET";
    // The request's headers as the web view sent them (names as written).
    std::vector<std::pair<std::string, std::string>> headers;
    // The label of the web view that asked (its page or one of its frames);
    // empty when the shell cannot tell.
    std::string webview_label;
};

// Answers the requests of one scheme; called on the UI thread.
using AssetSource = std::function<Asset(const AssetRequest&)>;

// A source over a fixed table of paths; a path missing from it is a 404
// with a short text body.
AssetSource table_source(std::map<std::string, Asset, std::less<>> table);

// A scheme the program serves its own pages from: "<name>://<host>/<path>".
// Registered secure and CORS-enabled, so that module scripts, module
// workers and `import()` load from it. Pages from these schemes are the
// program's local pages, the only ones the bridge serves.
struct Scheme {
    std::string name;
    AssetSource assets;
};

// Who called a command: the window's and the web view's labels and the
// address of the page that ran in the web view when the call arrived (while
// another page loads, the one still running, not the one loading).
struct Caller {
    std::string window_label;
    std::string webview_label;
    std::string page_uri;
};

struct Invocation {
    std::string command;
    // The arguments as the page gave them: JSON text, unchecked beyond its
    // length (the command's decoder reads it).
    std::string args_json;
    Caller caller;
};

// The answer of one call: JSON text that the page receives parsed, or an
// error text that its promise is rejected with, unchanged.
using Answer = std::expected<std::string, std::string>;

// The one answer a call is owed. Move-only; answered at most once, from any
// thread. A reply dropped unanswered answers the error
// "the command gave no answer", so that no page waits for ever.
class Reply {
public:
    using Deliver = std::function<void(Answer)>;

    explicit Reply(Deliver deliver);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void ok(std::string json);
    void fail(std::string text);
    void answer(Answer answer);
    bool answered() const { return !deliver_; }

private:
    Deliver deliver_;
};

// Serves the program's commands; called on the UI thread, only for calls of
// the program's local pages in a top frame.
using CommandHandler = std::function<void(Invocation, Reply)>;

enum class CloseDecision { Close, KeepOpen };

// Asked when the user (or the window manager) asks a window to close; a
// window whose handler answers KeepOpen stays as it is. Without a handler
// windows close. `destroy` asks nobody.
using CloseHandler = std::function<CloseDecision(std::string_view window_label)>;

// A page asks for a new window (`window.open`, a link with a target the
// page does not have): the window it asks from and the address.
struct NewWindowRequest {
    std::string opener_label;
    std::string uri;
};

// The window to open for such a request (created related to the asking web
// view, shown once its page is ready, with the size and position the page
// asked for where it asked), or none to refuse it.
using NewWindowHandler = std::function<std::optional<WindowOptions>(const NewWindowRequest&)>;

// A navigation a page starts in a window's top frame or towards a new
// window: the address it goes to, the page that runs, and whether the user's
// (or a script's) click on a link started it.
struct NavigationRequest {
    std::string window_label;
    std::string uri;
    std::string page_uri;
    bool new_window = false;
    bool link_click = false;
    // Clicked with Ctrl or Shift held (a link the user meant elsewhere).
    bool modified = false;
    // Asked by the user's own input, not by a page's script alone.
    bool user_gesture = false;
};

enum class NavigationDecision { Allow, Deny };

// Asked for every such navigation; without a handler all are allowed.
using NavigationHandler = std::function<NavigationDecision(const NavigationRequest&)>;

// The shell's built-in operations a page may ask for, by name:
// "window:minimize", "window:toggle-maximize", "window:close",
// "window:start-dragging", "window:is-maximized", "window:is-resizable",
// "window:is-focused", "window:title", and "event:listen" (to hear the
// window's size, maximised state and focus change). The gate answers
// whether the caller may; without a gate every such call is refused.
using OperationGate = std::function<bool(std::string_view operation, const Caller& caller)>;

// A window's inner size changed (physical pixels).
using ResizeHandler = std::function<void(std::string_view window_label, Size inner)>;

// A window is gone: destroyed, or closed by its close button or `close`.
using DestroyedHandler = std::function<void(std::string_view window_label)>;

// A web view's page load started or finished (called at both).
using PageLoadHandler = std::function<void(std::string_view webview_label)>;

// A second web view in a window, below the window's own: that one keeps a
// strip of `top_height` pixels at the top, this one fills the rest; both
// follow the window's size and scale.
struct LowerWebView {
    std::string webview_label;
    int top_height = 0;
    std::string url;
};

// The web views an event goes to.
struct EventTarget {
    // One web view's label; none is every web view.
    std::optional<std::string> webview_label;

    static EventTarget all() { return {}; }
    static EventTarget to(std::string label) { return {std::move(label)}; }
};

// The native file chooser: what it picks and how it starts.
enum class FileDialogMode { OpenFile, OpenFiles, OpenFolder, OpenFolders, SaveFile };

struct FileDialogFilter {
    std::string name;
    // Without the dot ("txt", "tar.gz", "*" for every file); a name matches
    // an extension whatever the case of its ASCII letters, as extensions
    // are meant ("report.TXT" is text).
    std::vector<std::string> extensions;
};

struct FileDialogOptions {
    // The window the dialog is modal to.
    std::string parent_label;
    FileDialogMode mode = FileDialogMode::OpenFile;
    std::optional<std::string> title;
    std::optional<std::string> directory;
    std::optional<std::string> file_name;
    std::vector<FileDialogFilter> filters;
};

// The chosen paths (none when the user cancelled), or why no dialog could
// be shown.
using FileDialogDone = std::function<void(base::Result<std::optional<std::vector<std::string>>>)>;

// The result of evaluating script: the value as JSON text ("undefined"
// when it has no JSON form), or the exception's text.
using EvaluationDone = std::function<void(Answer)>;

class Shell {
public:
    virtual ~Shell() = default;

    virtual void set_command_handler(CommandHandler handler) = 0;
    virtual void set_close_handler(CloseHandler handler) = 0;
    virtual void set_new_window_handler(NewWindowHandler handler) = 0;
    virtual void set_navigation_handler(NavigationHandler handler) = 0;
    virtual void set_resize_handler(ResizeHandler handler) = 0;
    virtual void set_destroyed_handler(DestroyedHandler handler) = 0;
    virtual void set_page_load_handler(PageLoadHandler handler) = 0;
    virtual void set_operation_gate(OperationGate gate) = 0;

    // Creates the window hidden; fails for an empty or taken label.
    virtual base::Result<void> create_window(const WindowOptions& options) = 0;
    // The operations on a window fail for an unknown label.
    virtual base::Result<void> show(std::string_view label) = 0;
    virtual base::Result<void> hide(std::string_view label) = 0;
    // Raises the window and gives it the keyboard focus.
    virtual base::Result<void> focus(std::string_view label) = 0;
    virtual base::Result<void> unminimise(std::string_view label) = 0;
    virtual base::Result<void> navigate(std::string_view label, std::string_view url) = 0;
    virtual base::Result<void> destroy(std::string_view label) = 0;
    // Closes the window as its close button does: the close handler may keep
    // it open.
    virtual base::Result<void> close(std::string_view label) = 0;
    // Fails for an unknown window, a taken label or a window that has one.
    virtual base::Result<void> add_lower_webview(std::string_view window_label, const LowerWebView& options) = 0;
    virtual base::Result<void> set_title(std::string_view label, std::string_view title) = 0;
    // Fails for an unknown window or one without a title strip.
    virtual base::Result<void> set_strip_colours(std::string_view label, const StripColours& colours) = 0;
    // Ends the page of a hidden window, and with it the web process that
    // holds it, while the window stays (found by its label, hidden). Its
    // next `show` or `focus` loads the address it had again and shows the
    // window once that page has loaded; until then events and evaluations
    // for it reach nobody. Fails for an unknown or visible window (and, in
    // the real shell, for pages a WebDriver drives).
    virtual base::Result<void> release_page(std::string_view label) = 0;
    virtual base::Result<void> maximise(std::string_view label) = 0;
    // Sizes and positions in physical pixels: logical ones times the scale.
    virtual base::Result<double> scale_factor(std::string_view label) const = 0;
    // The size of the monitor the window is on (or would be shown on); none
    // when the display names none.
    virtual base::Result<std::optional<Size>> monitor_size(std::string_view label) const = 0;
    virtual base::Result<void> set_inner_size(std::string_view label, Size size) = 0;
    virtual base::Result<Size> inner_size(std::string_view label) const = 0;
    virtual base::Result<void> centre(std::string_view label) = 0;
    virtual base::Result<void> move(std::string_view label, int x, int y) = 0;
    // The web view's zoom on top of the scale factor (1 for none).
    virtual base::Result<void> set_zoom(std::string_view webview_label, double zoom) = 0;
    virtual base::Result<double> zoom(std::string_view webview_label) const = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual bool is_visible(std::string_view label) const = 0;
    // The address a web view shows (during a load already the one it goes
    // to); none for an unknown label.
    virtual std::optional<std::string> page_uri(std::string_view webview_label) const = 0;

    // Delivers `payload_json` (JSON text) to the listeners of `event` in the
    // target web views whose page is one of the program's (events carry the
    // program's state, as command answers do). An event for an unknown label
    // reaches nobody.
    virtual void emit(const EventTarget& target, std::string_view event, std::string_view payload_json) = 0;
    virtual void evaluate(std::string_view webview_label, std::string_view script, EvaluationDone done) = 0;
    // Shows the file chooser modal to its parent window and returns at once;
    // `done` runs on the UI thread when the dialog closes. An unknown
    // parent fails without a dialog.
    virtual void show_file_dialog(const FileDialogOptions& options, FileDialogDone done) = 0;

    // Runs the UI thread's loop until `quit`.
    virtual void run() = 0;
    virtual void quit() = 0;

    // The hand-off onto the UI thread: queues `task` and returns at once, from
    // any thread. Tasks run in the order posted; those still queued when the
    // shell is gone are dropped.
    virtual void post(std::function<void()> task) = 0;
};

}  // namespace platform::webview
