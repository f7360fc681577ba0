/*
 * Runs the program's windows as GTK top-levels with WebKit web views, and carries calls, events
 * and window operations between their pages and the handlers the program sets. `GtkShell::create`
 * makes a State, which owns the records by label; `build_window` and `make_view` connect signals
 * that carry a record's address, so `tear_down` disconnects them before the record goes. A page's
 * message is checked against the record's secret and the running page's address before it is acted
 * on, while `emit` and `tell_window` reach pages by evaluating a script. Posted tasks and
 * asynchronous callbacks look at the shared `alive` flag, which the destructor clears first.
 */
#include "platform/src/webview/gtk_shell.hpp"

#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

namespace platform::webview {

namespace {

constexpr const char* kLogTarget = "platform::webview";
// The message handlers of every content manager: the bridge's calls, and
// the presses of a frameless window's drag region.
constexpr const char* kInvokeHandler = "quovanta";
// The three handler names are written out again in the injected script and in the signal details
// that `make_view` connects to ("script-message-received::quovantaDrag"). A name changed in one
// place alone leaves its signal silent, because a detail has to match the registered handler
// exactly.
constexpr const char* kDragHandler = "quovantaDrag";
// The shell's own operations on the page's window (window.quovanta.window).
constexpr const char* kWindowHandler = "quovantaWindow";

// Both refusals reach the page as the text its promise rejects with. The drag handler has no reply
// to send, so a refused drag ends without either of them.
constexpr std::string_view kForeignCallText = "refused: the call did not come from the page's interface";
constexpr std::string_view kRemotePageText = "refused: commands are served to the program's own pages only";

// A GObject reference that goes with its owner.
template <typename T>
class Ref {
public:
    Ref() = default;
    // Adopts the reference the caller already holds and adds none, which suits constructors and
    // getters that hand over ownership. A borrowed pointer has to go through `add`; otherwise the
    // destructor would drop a reference that belongs to someone else.
    explicit Ref(T* object) : object_(object) {}  // takes a reference
    static Ref add(T* object) { return Ref(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref(const Ref& other) : object_(other.object_ ? static_cast<T*>(g_object_ref(other.object_)) : nullptr) {}
    // Taking the argument by value makes this serve for copies and moves alike, self-assignment
    // included: the old object ends up in `other` and is released when that parameter goes out of
    // scope.
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_) {
            g_object_unref(object_);
        }
    }
    T* get() const { return object_; }

private:
    T* object_ = nullptr;
};

// The reply a call is owed, kept until it is answered.
class HeldReply {
public:
    // Takes a reference of its own, because the signal handler that received the reply returns
    // before the command is answered. The reply has to outlive that return to be answered later
    // from a posted task.
    explicit HeldReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
    HeldReply(HeldReply&& other) noexcept : reply_(std::exchange(other.reply_, nullptr)) {}
    // Copying is needed although replies are just moved here: the lambda that holds one is stored
    // in a `std::function`, which accepts nothing but copyable callables.
    HeldReply(const HeldReply& other)
        : reply_(other.reply_ ? webkit_script_message_reply_ref(other.reply_) : nullptr) {}
    HeldReply& operator=(const HeldReply&) = delete;
    ~HeldReply() {
        if (reply_) {
            webkit_script_message_reply_unref(reply_);
        }
    }
    WebKitScriptMessageReply* get() const { return reply_; }

private:
    WebKitScriptMessageReply* reply_;
};

// What a posted source carries. The source's destroy notification deletes it, so the record is
// freed both after the task ran and when the source is dropped without running.
struct Posted {
    std::shared_ptr<std::atomic<bool>> alive;
    std::function<void()> task;
};

// The hand-off: an idle source on the default main context, which GLib lets
// any thread attach; it runs once on the UI thread, or is dropped with its
// task when the shell has gone.
void post_to_ui(std::shared_ptr<std::atomic<bool>> alive, std::function<void()> task) {
    GSource* source = g_idle_source_new();
    // An idle source starts at a lower priority than GTK's redraws. Raising it to the default
    // keeps a posted task, such as a command's answer, from waiting behind a busy page's drawing.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* posted = static_cast<Posted*>(data);
            // The flag is read on the UI thread at the moment the task would run, not when it was
            // posted, so a task queued before the shell went away is dropped. Tasks may therefore
            // use the State without a check of their own.
            if (posted->alive->load()) {
                // Moved to a local, so that the task's captures are released as soon as it has run
                // rather than when GLib destroys the source.
                auto task = std::move(posted->task);
                task();
            }
            return G_SOURCE_REMOVE;
        },
        new Posted{std::move(alive), std::move(task)}, [](gpointer data) { delete static_cast<Posted*>(data); });
    g_source_attach(source, g_main_context_default());
    // The context took its own reference when the source was attached. Dropping this one leaves
    // the source alive until its callback returns G_SOURCE_REMOVE.
    g_source_unref(source);
}

// The result includes its quotes and escapes, so it can be pasted where a JavaScript literal is
// expected; the script builders rely on that. Invalid UTF-8 is replaced instead of failing, as
// there is no error to return here.
std::string json_string(std::string_view text) {
    std::string out;
    base::json::append_string(out, text, base::json::InvalidUtf8::Replace);
    return out;
}

// A missing property and one that is not a string both come back empty. Callers lean on this: an
// absent secret does not match the record's random one, and an absent command is refused for its
// length.
std::string string_property(JSCValue* object, const char* name) {
    Ref<JSCValue> value(jsc_value_object_get_property(object, name));
    if (!value.get() || !jsc_value_is_string(value.get())) {
        return {};
    }
    gchar* text = jsc_value_to_string(value.get());
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// The text before the first colon with its ASCII letters lowered, so "App:x" gives "app"; an
// address without a colon gives an empty scheme. The name's characters are not checked, since the
// result is used just for lookups and comparisons.
std::string scheme_of(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    std::string scheme(uri.substr(0, colon));
    for (auto& c : scheme) {
        c = static_cast<char>(g_ascii_tolower(c));
    }
    return scheme;
}

// "<scheme>://<authority>" of an address ("<scheme>:" when it has none),
// the scheme in lower case.
std::string origin_of(std::string_view uri) {
    std::string origin = scheme_of(uri);
    if (origin.empty()) {
        return {};
    }
    origin += ':';
    std::string_view rest = uri.substr(origin.size());
    if (rest.starts_with("//")) {
        // The search starts at 2 to step over the two slashes. With no path, query or fragment it
        // finds nothing, and `substr` then takes the whole rest.
        auto end = rest.find_first_of("/?#", 2);
        origin += rest.substr(0, end);
    }
    return origin;
}

std::string interface_script(std::string_view secret, std::string_view window_label, std::string_view webview_label,
                             const std::vector<std::string>& own_schemes) {
    // Injected at document start into the top frame only, and there only into
    // a document of the program's own schemes: a page from anywhere else
    // gets neither the interface nor its secret. The secret stays in this
    // closure, and the handlers' post functions are taken before any script
    // of the page runs, so a page that replaces them later sees nothing of
    // it; scripts of the page use `window.quovanta`, sub-frames get neither.
    std::string schemes = "[";
    // Builds an array literal such as ["app:","res:"]. The colon is added because
    // `location.protocol`, which the script compares with, carries one at its end.
    for (const auto& scheme : own_schemes) {
        if (schemes.size() > 1) schemes += ',';
        schemes += json_string(scheme + ":");
    }
    schemes += ']';
    // The script is glued together from raw pieces and values that went through `json_string`, so
    // a quote in a label cannot end the literal it sits in. The scheme test comes first and
    // returns before the secret is even assigned.
    std::string script = R"js((() => {
  if (!)js" + schemes + R"js(.includes(String(location.protocol).toLowerCase())) return;
  const secret = )js";
    script += json_string(secret);
    script += ";\n  const windowLabel = " + json_string(window_label);
    script += ";\n  const webviewLabel = " + json_string(webview_label);
    // Answers travel as JSON text and are parsed in the page, and failures reject with a plain
    // string. The first listener for window news asks for "event:listen" and later ones share that
    // promise, which is cleared on a refusal so that a later call asks again. Delivery loops over
    // a copy of the listener set, so a callback may remove itself. Drag presses are heard in the
    // capture phase, before the page's own handlers can stop them.
    script += R"js(;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.quovanta) return;
  const invokePost = handlers.quovanta.postMessage.bind(handlers.quovanta);
  const dragPost = handlers.quovantaDrag.postMessage.bind(handlers.quovantaDrag);
  const windowPost = handlers.quovantaWindow.postMessage.bind(handlers.quovantaWindow);
  const listeners = new Map();
  const textOf = (error) => (error && typeof error.message === 'string') ? error.message : String(error);
  const ask = (operation) => windowPost({secret, operation})
    .then((answer) => JSON.parse(answer), (error) => { throw textOf(error); });
  // The window's news: "resized" ({width, height, maximized}) and "focus"
  // (true or false), heard once the shell has granted listening.
  const windowListeners = {resized: new Set(), focus: new Set()};
  let listening = null;
  const hear = (kind, callback) => {
    if (!listening) listening = ask('event:listen');
    return listening.then(() => {
      windowListeners[kind].add(callback);
      return () => { windowListeners[kind].delete(callback); };
    }, (error) => { listening = null; throw error; });
  };
  const windowApi = Object.freeze({
    label: windowLabel,
    minimize: () => ask('window:minimize'),
    toggleMaximize: () => ask('window:toggle-maximize'),
    close: () => ask('window:close'),
    startDragging: () => ask('window:start-dragging'),
    isMaximized: () => ask('window:is-maximized'),
    isResizable: () => ask('window:is-resizable'),
    isFocused: () => ask('window:is-focused'),
    title: () => ask('window:title'),
    onResized: (callback) => hear('resized', callback),
    onFocusChanged: (callback) => hear('focus', callback),
  });
  const api = {
    invoke(command, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? null : args);
      } catch (error) {
        return Promise.reject(textOf(error));
      }
      return invokePost({secret, command: String(command), args: text})
        .then((answer) => JSON.parse(answer), (error) => { throw textOf(error); });
    },
    listen(event, callback) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => { const set = listeners.get(name); if (set) set.delete(callback); };
    },
    window: windowApi,
    webview: Object.freeze({label: webviewLabel}),
  };
  Object.defineProperty(window, 'quovanta', {value: Object.freeze(api)});
  Object.defineProperty(window, '__quovantaDeliver', {value: (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    const value = JSON.parse(payload);
    for (const callback of [...set]) {
      try { callback(value); } catch (error) { console.error(error); }
    }
  }});
  Object.defineProperty(window, '__quovantaWindowEvent', {value: (kind, payload) => {
    const set = windowListeners[kind];
    if (!set) return;
    const value = JSON.parse(payload);
    for (const callback of [...set]) {
      try { callback(value); } catch (error) { console.error(error); }
    }
  }});
  document.addEventListener('mousedown', (event) => {
    if (event.isTrusted && event.button === 0 && event.target instanceof Element && event.target.closest('[data-drag-region]')) {
      dragPost({secret});
    }
  }, true);
})();
)js";
    return script;
}

}  // namespace

// One record per web view, not per top-level window: a lower web view has a record of its own
// whose `window` points at its owner's widget. The address is handed to GTK and WebKit as signal
// data, so a record has to stay where it was made, which is why records are held by `unique_ptr`.
struct Window {
    GtkShell::State* shell = nullptr;
    std::string label;
    std::string webview_label;
    // Made afresh for each web view and built into its injected script. Messages from the page
    // have to carry it back.
    std::string secret;
    GtkWidget* window = nullptr;
    // Borrowed: once packed, the web view belongs to the widget tree and goes when the top-level
    // window is destroyed.
    WebKitWebView* view = nullptr;
    Ref<WebKitUserContentManager> content;
    bool loading = false;
    // Until a load commits, the web view's address is already the new one
    // while the old page still runs: the bridge goes by the page that runs.
    std::string committed_uri;
    // Set by a failed load and cleared when the next one starts. It is kept after the load ends,
    // so that `when_loaded` can still report the failure to someone who asks late.
    std::optional<std::string> load_error;
    // Callbacks from `when_loaded`, each answered once: by the next finished load, or with an
    // error when the window is torn down.
    std::vector<std::function<void(base::Result<void>)>> load_waiters;
    // The inner size last told to the resize handler (physical pixels).
    std::optional<Size> reported_size;
    // The second web view below this one, in the same top-level window
    // (`window` is then shared, and owned by this record).
    std::unique_ptr<Window> lower;
    // Keeps a lower page's finished load from ending the wait of the window's own first page.
    bool is_lower = false;
    // The page was granted listening to the window's news.
    bool hears_window = false;
    // The maximised state last told to the pages.
    bool maximised = false;
    // Until the first page has loaded, a show (and a focus) waits for it.
    bool first_load_done = false;
    // A show that is pending. `release_page` and the automation lookup count such a window as
    // shown already, and `hide` withdraws the request.
    bool show_when_loaded = false;
    bool present_when_loaded = false;
    // Whether a show waits for the first page (a window with a ground of its
    // own and a page), again after its page was released.
    bool shows_after_load = false;
    // The page was released (its web process ended): the address to load
    // again at the next show.
    std::optional<std::string> released_uri;
    // The title strip the shell draws above the web view, if any.
    GtkWidget* strip = nullptr;
    // This pointer and the next are borrowed from the strip's widget tree and stay null in a
    // window without a strip, which is what `set_title` and `label_maximise` test.
    GtkWidget* strip_title = nullptr;
    GtkWidget* maximise_button = nullptr;
    // Kept after the strip is built, so that a theme change can load new rules into the same
    // provider instead of attaching another one to every widget.
    Ref<GtkCssProvider> strip_css;
    Ref<GdkPixbuf> mark;
};

// Everything the static GTK and WebKit callbacks need. The scheme callback and the automation
// signal hold its plain address, so it stays on the heap at one address while its ownership moves
// into the GtkShell.
struct GtkShell::State {
    GtkShellOptions options;
    // Shared with posted tasks, timers and asynchronous operations, which may finish after this
    // State is gone. Each holds its own copy of the pointer and reads the flag before it touches
    // the State or calls back.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    Ref<WebKitWebsiteDataManager> data;
    Ref<WebKitWebContext> context;
    // Keyed by the window's label, which equals the label in its record. The transparent
    // comparison lets lookups take a `string_view` without building a string.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    std::map<std::string, AssetSource, std::less<>> sources;
    CommandHandler command_handler;
    CloseHandler close_handler;
    NewWindowHandler new_window_handler;
    NavigationHandler navigation_handler;
    ResizeHandler resize_handler;
    DestroyedHandler destroyed_handler;
    PageLoadHandler page_load_handler;
    OperationGate operation_gate;
    // How many `run` calls are active. `quit` consults it, because ending a GTK main loop when
    // none runs is an error in GTK.
    int loop_depth = 0;
    // The web views are made for a WebDriver's automation session.
    bool driven = false;

    Window* find(std::string_view label) const {
        auto found = windows.find(label);
        return found == windows.end() ? nullptr : found->second.get();
    }
    // Web view labels form a single namespace across the windows' own views and the lower ones, so
    // both are searched. The scan is linear in the number of windows.
    Window* find_webview(std::string_view webview_label) const {
        for (const auto& [label, window] : windows) {
            if (window->webview_label == webview_label) {
                return window.get();
            }
            if (window->lower && window->lower->webview_label == webview_label) {
                return window->lower.get();
            }
        }
        return nullptr;
    }
    // Every web view: each window's own, then its lower one.
    template <typename Visit>
    void each_webview(Visit visit) const {
        // Iterates the registry directly, so a visitor must not create or destroy windows while it
        // runs.
        for (const auto& [label, window] : windows) {
            visit(*window);
            if (window->lower) visit(*window->lower);
        }
    }
    // The lookup key is in lower case, so schemes have to be registered under lower-case names to
    // match. An address without a scheme is not local, since `create` refuses an empty scheme
    // name.
    bool is_local(std::string_view uri) const { return sources.contains(scheme_of(uri)); }

    // Whether the page that runs in the web view may use a built-in
    // operation: one of the program's pages, and granted by the gate.
    bool may(const Window& window, std::string_view operation) const {
        // Without a gate the answer is no, so built-in operations stay closed until the program
        // sets one. The address tested for being local is the same one the gate is shown. For a
        // lower web view the window label is its owner's.
        std::string page = running_uri(window);
        if (!is_local(page) || !operation_gate) return false;
        return operation_gate(operation, Caller{.window_label = window.label,
                                                .webview_label = window.webview_label,
                                                .page_uri = std::move(page)});
    }
    // Tells the pages of a top-level window that listen what changed.
    void tell_window(Window& top, std::string_view kind, std::string_view payload_json) {
        // The payload is encoded twice on purpose: it is JSON text passed as a JavaScript string,
        // which the page parses. A focus change becomes a call with "focus" and "true". The
        // leading test of the function makes the script do nothing in a page without the
        // interface.
        std::string script = "window.__quovantaWindowEvent && window.__quovantaWindowEvent(" + json_string(kind) +
                             ", " + json_string(payload_json) + ");";
        for (Window* window : {&top, top.lower.get()}) {
            // A grant to listen is asked for again at each delivery, because the page that got it
            // may have been replaced by another since, and `hears_window` stays set across a
            // navigation.
            if (!window || window->released_uri || !window->hears_window || !may(*window, "event:listen")) continue;
            webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    }
    // GTK counts in logical pixels, so the size is multiplied by the scale: 800 × 600 at scale 2
    // is told as 1600 × 1200. It reads `maximised` from the record, so a caller that changes the
    // state has to store it first.
    void tell_size(Window& top) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(top.window), &width, &height);
        int scale = gtk_widget_get_scale_factor(top.window);
        tell_window(top, "resized",
                    "{\"width\":" + std::to_string(width * scale) + ",\"height\":" + std::to_string(height * scale) +
                        ",\"maximized\":" + (top.maximised ? "true" : "false") + "}");
    }

    // The address of the page that runs in the web view: the current one
    // while it has the committed page's origin (the page's own history
    // changes keep that), else the committed one (a load not committed yet).
    static std::string running_uri(const Window& window) {
        // If the committed page is an "app:" page and the current address is already an "https:"
        // one, the load is still under way and the committed address is returned. Moving within
        // the committed origin returns the current address. Before the first commit the committed
        // address is empty, so a page still on its way counts as not local.
        const char* current = webkit_web_view_get_uri(window.view);
        std::string uri = current ? current : "";
        return origin_of(uri) == origin_of(window.committed_uri) ? uri : window.committed_uri;
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer data);
    static void on_drag(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    static gboolean on_window_operation(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                        gpointer data);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
    static void on_window_allocate(GtkWidget*, GdkRectangle*, gpointer data);
    static void on_active_changed(GObject*, GParamSpec*, gpointer data);
    static void begin_drag(Window& window);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
    static void on_ready_to_show(WebKitWebView*, gpointer data);
    static void on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data);

    // A window with its web view, entered in the registry; the web view
    // related to `related` (a page's new window) when given, which then loads
    // the page itself.
    base::Result<Window*> build_window(const WindowOptions& options, WebKitWebView* related);
    // What a window's close button sends: the close handler decides.
    base::Result<void> request_close_of(std::string_view label);

    // A show asked for before the first page loaded happens now.
    void end_first_load(Window& window) {
        // Runs after each finished load of the window's own view. Later loads change nothing,
        // because the pending flags are already cleared. WebKit reports a failed load as finished
        // too, so a page that cannot load still lets its window appear.
        window.first_load_done = true;
        if (window.show_when_loaded) gtk_widget_show(window.window);
        if (window.present_when_loaded) gtk_window_present(GTK_WINDOW(window.window));
        window.show_when_loaded = window.present_when_loaded = false;
    }

    // Shows (or presents) the window at once once its first page has
    // loaded; before that, once it has, or at the load's bound.
    void show_after_first_load(Window& window, bool present) {
        // Callers that may have a released page must run `load_released` first. It clears
        // `first_load_done`, without which this branch would show the window before the page is
        // back.
        if (window.first_load_done) {
            if (present) gtk_window_present(GTK_WINDOW(window.window));
            else gtk_widget_show(window.window);
            return;
        }
        // Read before the flag is set, so that the first of several waiting shows starts the timer
        // and the others merely join it. A plain show after a focus keeps the pending
        // presentation, since the two requests are combined with "or".
        const bool waiting = window.show_when_loaded;
        window.show_when_loaded = true;
        window.present_when_loaded = window.present_when_loaded || present;
        if (waiting) return;
        // The timer carries the label instead of the record's address, because the window may be
        // destroyed before the bound is reached. The lookup then finds nothing and the timer does
        // nothing.
        struct Bound {
            State* state;
            std::shared_ptr<std::atomic<bool>> alive;
            std::string label;
        };
        // A negative bound is raised to 0, which ends the wait at the next turn of the loop.
        // Without that, the cast to an unsigned type would turn it into a very long wait.
        const auto ms = static_cast<guint>(std::max<std::int64_t>(0, options.first_load_bound.count()));
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, ms,
            [](gpointer data) -> gboolean {
                auto* bound = static_cast<Bound*>(data);
                // Reads `alive` before `state`, as the State may be gone. The timer is not
                // cancelled when the page loads in time; it then finds `first_load_done` set and
                // leaves the window alone.
                if (bound->alive->load())
                    if (Window* found = bound->state->find(bound->label); found && !found->first_load_done)
                        bound->state->end_first_load(*found);
                return G_SOURCE_REMOVE;
            },
            new Bound{this, alive, window.label}, [](gpointer data) { delete static_cast<Bound*>(data); });
    }
    base::Result<void> make_view(Window& made, WebKitWebView* related);

    // A released page is loaded again (in a new web process); a window that
    // shows after its first page waits for this one as for that.
    void load_released(Window& window) {
        // Covers the window's own page and the lower one, and skips a page that was not released.
        // Just the window's own page puts the window back into waiting for a first load; a lower
        // page may arrive after the window is shown.
        for (Window* held : {&window, window.lower.get()}) {
            if (!held || !held->released_uri) continue;
            const std::string uri = std::move(*held->released_uri);
            // Cleared before the load begins, because a set value means the page is gone: `emit`,
            // `tell_window` and `evaluate` would go on passing it by.
            held->released_uri.reset();
            if (held == &window && window.shows_after_load) window.first_load_done = false;
            webkit_web_view_load_uri(held->view, uri.c_str());
        }
    }

    void finish_load_waiters(Window& window, base::Result<void> result) {
        // The list is moved out first, so a waiter that calls `when_loaded` again lands in the
        // fresh list and is not answered in the same pass. The loop does not touch the record
        // afterwards, so a waiter may also destroy the window.
        auto waiters = std::move(window.load_waiters);
        window.load_waiters.clear();
        for (auto& waiter : waiters) {
            waiter(result);
        }
    }

    // Takes a record its caller has already removed from the registry, so lookups made by the
    // callbacks below no longer find it and its label can be used again.
    void tear_down(std::unique_ptr<Window> window) {
        if (auto lower = std::move(window->lower)) {
            // The lower record is freed at the end of this block while its view lives on until the
            // top-level is destroyed below. Its signals have to go now, or they would fire with a
            // dangling record.
            g_signal_handlers_disconnect_by_data(lower->content.get(), lower.get());
            g_signal_handlers_disconnect_by_data(lower->view, lower.get());
            finish_load_waiters(*lower,
                                std::unexpected(base::text_error("the window " + lower->label + " was destroyed")));
        }
        const std::string label = window->label;
        g_signal_handlers_disconnect_by_data(window->content.get(), window.get());
        g_signal_handlers_disconnect_by_data(window->view, window.get());
        // Disconnected before the destruction, during which GTK may still emit size, state and
        // focus signals that would otherwise reach the handlers of a window that is going.
        g_signal_handlers_disconnect_by_data(window->window, window.get());
        gtk_widget_destroy(window->window);
        finish_load_waiters(*window,
                            std::unexpected(base::text_error("the window " + window->label + " was destroyed")));
        // Called last and once per top-level window, not for the lower view. By now the widgets
        // are destroyed and the label is free, so the handler may create a window of the same
        // name.
        if (destroyed_handler) destroyed_handler(label);
    }
};

void GtkShell::State::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<State*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    Asset asset;
    // The length is checked before any asset source sees the address, so a source can count on
    // addresses of at most `max_request_uri_bytes`.
    if (uri.size() > state->options.max_request_uri_bytes) {
        asset = Asset{.bytes = "URI Too Long", .mime = "text/plain; charset=utf-8", .status = 414, .headers = {}};
    } else {
        const char* path = webkit_uri_scheme_request_get_path(request);
        // The result is used without a test for the end, because this callback is registered for
        // exactly the names that are keys of `sources`, which is filled in `create` before the
        // registration.
        auto source = state->sources.find(webkit_uri_scheme_request_get_scheme(request));
        AssetRequest asked{
            .uri = std::string(uri), .path = path ? path : "/", .method = "GET", .headers = {}, .webview_label = {}};
        // WebKit names the view by pointer, and the scan turns that into its label. When there is
        // no view, or it is not in the registry, the label stays empty.
        if (WebKitWebView* asking = webkit_uri_scheme_request_get_web_view(request)) {
            state->each_webview([&](const Window& window) {
                if (window.view == asking) asked.webview_label = window.webview_label;
            });
        }
        if (const char* method = webkit_uri_scheme_request_get_http_method(request)) asked.method = method;
        if (SoupMessageHeaders* sent = webkit_uri_scheme_request_get_http_headers(request)) {
            SoupMessageHeadersIter it;
            soup_message_headers_iter_init(&it, sent);
            const char* name = nullptr;
            const char* value = nullptr;
            while (soup_message_headers_iter_next(&it, &name, &value)) asked.headers.emplace_back(name, value);
        }
        // The source runs here, on the UI thread, and its answer is needed at once. A slow source
        // holds up the windows for as long as it works.
        asset = source->second(asked);
    }
    // Taken before the bytes are moved away, as `asset.bytes` no longer has its length afterwards.
    auto size = static_cast<gssize>(asset.bytes.size());
    // The body goes to the stream as it is (a large answer is megabytes):
    // the stream owns the string and frees it once the web view has read it.
    auto* owned = new std::string(std::move(asset.bytes));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer body) { delete static_cast<std::string*>(body); }, owned);
    Ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference to the bytes, so dropping this one leaves the body in
    // place until the stream is done with it.
    g_bytes_unref(bytes);
    Ref<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(asset.status), nullptr);
    if (!asset.mime.empty()) {
        webkit_uri_scheme_response_set_content_type(response.get(), asset.mime.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!asset.mime.empty()) {
        soup_message_headers_replace(headers, "Content-Type", asset.mime.c_str());
    }
    // Appended rather than replaced, so an asset may give the same header name more than once and
    // have every value sent.
    for (const auto& [name, value] : asset.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // The response takes over the headers here, which is why they are not freed in this function.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Returns TRUE on each path, which tells WebKit that the reply was taken. Refusals are sent at
// once; an accepted call keeps the reply for later. The checks run from who is calling to what is
// asked, so command text from a foreign call is not even read.
gboolean GtkShell::State::on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* window = static_cast<Window*>(data);
    State* state = window->shell;
    auto refuse = [reply](std::string_view text) {
        webkit_script_message_reply_return_error_message(reply, std::string(text).c_str());
    };
    if (!jsc_value_is_object(message) || string_property(message, "secret") != window->secret) {
        QV_WARN(kLogTarget, "a command call that did not come from the page's interface was refused",
                {"window", window->label});
        refuse(kForeignCallText);
        return TRUE;
    }
    // Taken once and passed on to the handler, so the address the handler sees is the very one
    // that was found local, even if the page navigates meanwhile.
    std::string page_uri = running_uri(*window);
    if (!state->is_local(page_uri)) {
        QV_WARN(kLogTarget, "a command call of a page that is not the program's was refused", {"window", window->label},
                {"page", page_uri});
        refuse(kRemotePageText);
        return TRUE;
    }
    std::string command = string_property(message, "command");
    // Stays JSON text: it is bounded in size but not parsed here, so the command handler has to
    // cope with malformed arguments.
    std::string args = string_property(message, "args");
    if (command.empty() || command.size() > state->options.max_command_bytes) {
        refuse("refused: a command name of 1 to " + std::to_string(state->options.max_command_bytes) +
               " bytes is expected");
        return TRUE;
    }
    if (args.size() > state->options.max_args_bytes) {
        refuse("refused: the arguments of " + command + " exceed " + std::to_string(state->options.max_args_bytes) +
               " bytes");
        return TRUE;
    }
    if (!state->command_handler) {
        refuse("no command handler");
        return TRUE;
    }
    HeldReply held(reply);
    // The later answer is built as a value of the page's script context, so the context is kept
    // alive along with the reply.
    Ref<JSCContext> js = Ref<JSCContext>::add(jsc_value_get_context(message));
    // The command handler may call this from another thread, as it does no more than post: the
    // script value and the reply are touched on the UI thread. The captures are moved out by the
    // first call, so the closure serves a single answer. If the shell has gone by then, the answer
    // is dropped.
    Reply answer([alive = state->alive, held = std::move(held), js = std::move(js)](Answer result) mutable {
        post_to_ui(alive, [held = std::move(held), js = std::move(js), result = std::move(result)] {
            // A success has to be JSON text, since the page parses the string it receives. An
            // error goes over as plain text and rejects the page's promise.
            if (result) {
                Ref<JSCValue> value(jsc_value_new_string(js.get(), result->c_str()));
                webkit_script_message_reply_return_value(held.get(), value.get());
            } else {
                webkit_script_message_reply_return_error_message(held.get(), result.error().c_str());
            }
        });
    });
    state->command_handler(Invocation{.command = std::move(command),
                                      .args_json = std::move(args),
                                      .caller = Caller{.window_label = window->label,
                                                       .webview_label = window->webview_label,
                                                       .page_uri = std::move(page_uri)}},
                           std::move(answer));
    return TRUE;
}

// The 4.1 API hands a plain message over as a result that holds the value.
void GtkShell::State::on_drag(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    // The message comes without a reply, so a wrong secret, a page that is not local and a missing
    // grant all end the same way: nothing moves.
    auto* window = static_cast<Window*>(data);
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(message) || string_property(message, "secret") != window->secret ||
        !window->shell->may(*window, "window:start-dragging")) {
        return;
    }
    begin_drag(*window);
}

void GtkShell::State::begin_drag(Window& window_record) {
    Window* window = &window_record;
    // The press happened in the web process, so there is no GDK button event here to take
    // coordinates from. The pointer is asked for its present position on the screen instead, and
    // button 1 is given because the page reports just presses of the primary button.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window->window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) {
        return;
    }
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window->window), 1, x, y, gtk_get_current_event_time());
}

gboolean GtkShell::State::on_window_operation(WebKitUserContentManager*, JSCValue* message,
                                              WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    State* state = window->shell;
    auto refuse = [reply](std::string_view text) {
        webkit_script_message_reply_return_error_message(reply, std::string(text).c_str());
    };
    // Builds the value in the calling page's context. It uses the reply without a reference of its
    // own, which holds because it is called before this function returns.
    auto answer = [reply, message](std::string_view json) {
        Ref<JSCValue> value(jsc_value_new_string(jsc_value_get_context(message), std::string(json).c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
    };
    if (!jsc_value_is_object(message) || string_property(message, "secret") != window->secret) {
        refuse(kForeignCallText);
        return TRUE;
    }
    std::string operation = string_property(message, "operation");
    // Checked before the name reaches the gate or the log, so both see names of bounded length.
    if (operation.size() > state->options.max_command_bytes) {
        refuse("refused: an unknown window operation");
        return TRUE;
    }
    // The gate is asked before the name is interpreted. A name that does not exist is therefore
    // normally refused as not granted, and the final branch is reached just when the gate granted
    // an operation this function does not know.
    if (!state->may(*window, operation)) {
        QV_WARN(kLogTarget, "a window operation the page is not granted was refused", {"window", window->label},
                {"webview", window->webview_label}, {"operation", operation});
        refuse("refused: " + operation + " is not granted to the web view " + window->webview_label);
        return TRUE;
    }
    // For a lower web view this is the shared top-level window, so either page acts on the same
    // window. Operations without a result of their own fall through to the common "null" answer at
    // the end, while queries answer and return in their branch.
    GtkWindow* top = GTK_WINDOW(window->window);
    if (operation == "window:minimize") {
        gtk_window_iconify(top);
    } else if (operation == "window:toggle-maximize") {
        if (gtk_window_is_maximized(top)) {
            gtk_window_unmaximize(top);
        } else {
            gtk_window_maximize(top);
        }
    } else if (operation == "window:close") {
        // After the answer: the close handler may destroy the window, and
        // with it this web view.
        post_to_ui(state->alive, [state, label = window->label] {
            if (state->find(label)) (void)state->request_close_of(label);
        });
    } else if (operation == "window:start-dragging") {
        begin_drag(*window);
    } else if (operation == "window:is-maximized") {
        answer(gtk_window_is_maximized(top) ? "true" : "false");
        return TRUE;
    } else if (operation == "window:is-resizable") {
        answer(gtk_window_get_resizable(top) ? "true" : "false");
        return TRUE;
    } else if (operation == "window:is-focused") {
        answer(gtk_window_is_active(top) ? "true" : "false");
        return TRUE;
    } else if (operation == "window:title") {
        const char* title = gtk_window_get_title(top);
        answer(json_string(title ? title : ""));
        return TRUE;
    } else if (operation == "event:listen") {
        // Remembered per web view: with a window split in two, each page has to ask for itself.
        // `release_page` takes it back.
        window->hears_window = true;
    } else {
        refuse("refused: an unknown window operation");
        return TRUE;
    }
    answer("null");
    return TRUE;
}

namespace {
// Declared ahead because the state handler below needs it, while its definition sits with the rest
// of the title strip.
void label_maximise(Window& window);
}  // namespace

gboolean GtkShell::State::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // This event also reports other changes, such as minimising or focus, so the maximised bit is
    // compared with the stored one to pass on real changes alone. The record is updated before the
    // button is relabelled and the pages are told, as both read it from there.
    const bool maximised = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (maximised != window->maximised) {
        window->maximised = maximised;
        label_maximise(*window);
        window->shell->tell_size(*window);
    }
    // FALSE lets GTK carry on with its own handling of the event.
    return FALSE;
}

void GtkShell::State::on_window_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->shell->tell_size(*window);
}

void GtkShell::State::on_active_changed(GObject*, GParamSpec*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->shell->tell_window(*window, "focus", gtk_window_is_active(GTK_WINDOW(window->window)) ? "true" : "false");
}

// Reached by the user's close button and by `request_close_of` alike. It returns TRUE in either
// outcome, because GTK would otherwise destroy the window itself; a close that goes ahead is
// carried out by `tear_down`. Without a close handler the window closes.
gboolean GtkShell::State::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    State* state = window->shell;
    // Copied because the close handler may destroy this window itself, and the record with it. For
    // the same reason the window is looked up again afterwards instead of being used through
    // `window`.
    std::string label = window->label;
    if (state->close_handler && state->close_handler(label) == CloseDecision::KeepOpen) {
        return TRUE;
    }
    // Closed through the registry, so that the label is free again.
    if (auto found = state->windows.find(label); found != state->windows.end()) {
        auto owned = std::move(found->second);
        state->windows.erase(found);
        state->tear_down(std::move(owned));
    }
    return TRUE;
}

// Start, commit and finish arrive in that order for a load that succeeds. The page load handler
// hears the start and the end with the same argument, so it cannot tell them apart by it.
void GtkShell::State::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        window->loading = true;
        window->load_error.reset();
        if (window->shell->page_load_handler) window->shell->page_load_handler(window->webview_label);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(window->view);
        // From here on the new page is the one that runs, and `running_uri` judges the bridge's
        // calls by this address.
        window->committed_uri = uri ? uri : "";
    } else if (event == WEBKIT_LOAD_FINISHED) {
        window->loading = false;
        if (!window->is_lower) window->shell->end_first_load(*window);
        base::Result<void> result;
        if (window->load_error) {
            result = std::unexpected(base::text_error(*window->load_error));
        }
        // The handler may tear windows down: the label is copied first,
        // and the waiters are answered before it runs.
        const std::string label = window->webview_label;
        // Kept in a local because a waiter may destroy the window, after which neither `window`
        // nor its members can be read.
        auto* shell = window->shell;
        shell->finish_load_waiters(*window, std::move(result));
        if (shell->page_load_handler) shell->page_load_handler(label);
    }
}

// Just records the reason. The finish event that follows a failure picks it up and hands it to the
// waiters, and FALSE leaves WebKit's own treatment of the failure in place.
gboolean GtkShell::State::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->load_error = std::string("loading ") + (uri ? uri : "") + " failed: " + (error ? error->message : "");
    return FALSE;
}

gboolean GtkShell::State::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<Window*>(data);
    State* state = window->shell;
    // Without a handler, and for decisions about responses, FALSE hands the choice back to
    // WebKit's default.
    if (!state->navigation_handler || (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                                       type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // `page_uri` is the page that asks and `uri` is where it wants to go. A link clicked with Ctrl
    // or Shift held sets `modified`. A missing action or address gives false flags and an empty
    // address, not a refusal.
    NavigationRequest asked{.window_label = window->label,
                            .uri = uri ? uri : "",
                            .page_uri = running_uri(*window),
                            .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                            .link_click = action && webkit_navigation_action_get_navigation_type(action) ==
                                                        WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
                            .modified = action && (webkit_navigation_action_get_modifiers(action) &
                                                   (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0,
                            .user_gesture = action && webkit_navigation_action_is_user_gesture(action)};
    if (state->navigation_handler(asked) == NavigationDecision::Deny) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Makes the window a page asks for through the new-window handler; without a handler, or when it
// declines, null tells WebKit that no window is opened. The widget returned is the new view,
// already packed in a window that stays hidden until WebKit says it is ready.
GtkWidget* GtkShell::State::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* window = static_cast<Window*>(data);
    State* state = window->shell;
    if (!state->new_window_handler) {
        return nullptr;
    }
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto options = state->new_window_handler(NewWindowRequest{.opener_label = window->label, .uri = uri ? uri : ""});
    if (!options) {
        return nullptr;
    }
    // WebKit loads the page into the returned view itself. An address left here would start a
    // second load and would also make the window wait for its first page.
    options->url.clear();
    auto built = state->build_window(*options, view);
    if (!built) {
        QV_WARN(kLogTarget, "a window a page asked for could not be made", {"window", options->label},
                {"error", built.error()->display()});
        return nullptr;
    }
    g_signal_connect((*built)->view, "ready-to-show", G_CALLBACK(&State::on_ready_to_show), *built);
    return GTK_WIDGET((*built)->view);
}

// Shown with the size and place the page asked for, where it asked.
void GtkShell::State::on_ready_to_show(WebKitWebView* view, gpointer data) {
    auto* window = static_cast<Window*>(data);
    GdkRectangle asked{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &asked);
    // A width or height of 0 means the page asked for none, so the size from the options stays. A
    // position of 0, 0 is likewise read as no wish, which leaves the placement as it was.
    if (asked.width > 0 && asked.height > 0) {
        gtk_window_resize(GTK_WINDOW(window->window), asked.width, asked.height);
    }
    if (asked.x != 0 || asked.y != 0) {
        gtk_window_move(GTK_WINDOW(window->window), asked.x, asked.y);
    }
    gtk_widget_show(window->window);
}

// Connected to the window's own web view, so the size told is that view's: a title strip or a
// lower view is not counted in it. An allocation of 800 × 600 at scale 2 becomes 1600 × 1200.
void GtkShell::State::on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto* window = static_cast<Window*>(data);
    State* state = window->shell;
    int scale = gtk_widget_get_scale_factor(widget);
    Size inner{allocation->width * scale, allocation->height * scale};
    if (window->reported_size && window->reported_size->width == inner.width &&
        window->reported_size->height == inner.height) {
        return;
    }
    // Stored before the handler runs, so that an allocation the handler causes is compared with
    // this size. GTK allocates far more often than sizes change, and repeats end above.
    window->reported_size = inner;
    if (state->resize_handler) {
        std::string label = window->label;
        state->resize_handler(label, inner);
    }
}

base::Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
    // Checked first, since everything after it needs a display. This form reports failure to the
    // caller, whereas `gtk_init` would end the program.
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(base::text_error("GTK could not start: no display (is DISPLAY set?)"));
    }
    if (options.data_folder.empty()) {
        return std::unexpected(base::text_error("the web view's data folder is not given"));
    }
    std::error_code error;
    std::filesystem::create_directories(options.data_folder, error);
    if (error) {
        return std::unexpected(base::text_error("cannot create the web view's data folder " + options.data_folder +
                                                ": " + error.message()));
    }
    auto state = std::make_unique<State>();
    for (const auto& scheme : options.schemes) {
        // Refuses an empty name, a missing source and a repeated name. Nothing has been registered
        // with WebKit at this point, so an error leaves no callback that points at the discarded
        // State.
        if (scheme.name.empty() || !scheme.assets || state->sources.contains(scheme.name)) {
            return std::unexpected(
                base::text_error("a scheme needs a name of its own and an asset source: '" + scheme.name + "'"));
        }
        state->sources.emplace(scheme.name, scheme.assets);
    }
    std::string cache = options.data_folder + "/cache";
    state->data = Ref<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
        "base-data-directory", options.data_folder.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    state->context = Ref<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(state->data.get()));
    // Has to come before the first web view is made, since the setting cannot be changed once web
    // processes are running.
    if (geteuid() == 0) {
        // bubblewrap cannot set up the web processes' namespaces for root;
        // before the first web process starts.
        QV_WARN(kLogTarget, "running as root: the web content sandbox is turned off");
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        webkit_web_context_set_sandbox_enabled(state->context.get(), FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    if (!options.icon_name.empty()) gtk_window_set_default_icon_name(options.icon_name.c_str());
    if (options.allow_automation) {
        // A WebDriver starts the program with the address of WebKit's
        // inspector server in WEBKIT_INSPECTOR_SERVER and asks it for an
        // automation session; only then are the web views made drivable.
        webkit_web_context_set_automation_allowed(state->context.get(), TRUE);
        g_signal_connect(state->context.get(), "automation-started", G_CALLBACK(&State::on_automation_started),
                         state.get());
        // Allowing automation is not enough to be driven: the variable has to be present as well.
        // `driven` then marks each new web view as controllable and makes `release_page` refuse.
        state->driven = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
        QV_WARN(kLogTarget, "web view automation is allowed (a test build)");
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->context.get());
    // The callbacks receive the State's plain address. It stays valid because moving the
    // `unique_ptr` into the GtkShell does not move the State itself.
    for (const auto& [name, source] : state->sources) {
        webkit_web_context_register_uri_scheme(state->context.get(), name.c_str(), &State::on_scheme_request,
                                               state.get(), nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    // Moved last, because the code above still reads the options, partly through pointers into
    // their strings.
    state->options = std::move(options);
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(state)));
}

void GtkShell::State::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quovanta");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&State::on_automation_view), data);
}

// The driver's first browsing context is a window the program has already
// made (it opens none of its own): a shown one, else the first by label.
WebKitWebView* GtkShell::State::on_automation_view(WebKitAutomationSession*, gpointer data) {
    // Returns at the first visible or about-to-be-shown window in label order, and otherwise falls
    // back to the first one that can be driven. Null comes back when no window's own view is
    // controlled by automation; lower views are not considered.
    auto* state = static_cast<State*>(data);
    WebKitWebView* first = nullptr;
    for (const auto& [label, window] : state->windows) {
        if (!webkit_web_view_is_controlled_by_automation(window->view)) continue;
        // One asked to show counts as shown while its first page loads.
        if (gtk_widget_get_visible(window->window) || window->show_when_loaded) return window->view;
        if (!first) first = window->view;
    }
    return first;
}

GtkShell::GtkShell(std::unique_ptr<State> state) : state_(std::move(state)) {}

GtkShell::~GtkShell() {
    // Cleared before anything else, so that tasks and asynchronous results arriving during the
    // teardown, or in the loop turns at the end, find the shell gone and leave it alone.
    state_->alive->store(false);
    // The windows that go with the shell are no news to anyone.
    state_->destroyed_handler = nullptr;
    state_->page_load_handler = nullptr;
    // Emptied in one step, so a load waiter that is answered during the teardown finds no window
    // left to act on. Such waiters are still called, with an error.
    auto windows = std::move(state_->windows);
    state_->windows.clear();
    for (auto& [label, window] : windows) {
        state_->tear_down(std::move(window));
    }
    // Let the destroyed widgets and web views finish going away (bounded:
    // a page's timers may keep sources ready).
    for (int turn = 0; turn < 1000 && g_main_context_iteration(nullptr, FALSE); ++turn) {
    }
}

// The setters replace the handler in the State, and handlers are read there when an event happens.
// One set after windows exist therefore applies to those windows too.
void GtkShell::set_command_handler(CommandHandler handler) { state_->command_handler = std::move(handler); }

void GtkShell::set_close_handler(CloseHandler handler) { state_->close_handler = std::move(handler); }

void GtkShell::set_new_window_handler(NewWindowHandler handler) { state_->new_window_handler = std::move(handler); }

void GtkShell::set_navigation_handler(NavigationHandler handler) { state_->navigation_handler = std::move(handler); }

void GtkShell::set_resize_handler(ResizeHandler handler) { state_->resize_handler = std::move(handler); }

void GtkShell::set_destroyed_handler(DestroyedHandler handler) { state_->destroyed_handler = std::move(handler); }
void GtkShell::set_page_load_handler(PageLoadHandler handler) { state_->page_load_handler = std::move(handler); }

void GtkShell::set_operation_gate(OperationGate gate) { state_->operation_gate = std::move(gate); }

namespace {
base::BoxedError unknown_window(std::string_view label) {
    return base::text_error("no window is labelled '" + std::string(label) + "'");
}

// Plain text rather than an error object, because evaluations report their errors as strings.
// Callers that return a Result wrap it themselves.
std::string unknown_webview(std::string_view label) { return "no web view is labelled '" + std::string(label) + "'"; }

std::string released_page(std::string_view label) {
    return "the page of the web view '" + std::string(label) + "' is released until its window is shown";
}

// Acts on a window found by its label; an error for an unknown label.
template <typename Act>
base::Result<void> with_window(GtkShell::State& state, std::string_view label, Act act) {
    // For actions that cannot fail once the window is found. Operations with further conditions,
    // such as `release_page`, do their own lookup so that they can return an error of their own.
    Window* window = state.find(label);
    if (!window) {
        return std::unexpected(unknown_window(label));
    }
    act(*window);
    return {};
}
}  // namespace

// ---- The title strip ----
//
// A row of GTK widgets above the web view: the mark, the title, and three
// buttons whose glyphs are drawn in the colour the style gives the button
// (the muted colour, the text colour under the pointer). The colours are a
// style sheet of the strip's own, replaced as the theme changes.

namespace {

// Stored as an integer in the "quovanta-glyph" data of the strip's widgets. The first value is 0,
// which is also what reading absent data gives, so a widget without the data would pass for the
// minimise button.
enum class StripButton { Minimise, Maximise, Close };

// In logical pixels, both for the widget and for the drawn image; `load_mark` multiplies it by the
// scale.
constexpr int kMarkSize = 20;
constexpr int kStripButtonWidth = 46;
constexpr const char* kCloseHover = "#c42b1c";

// The text is pasted into a style sheet unescaped, so it has to parse as a colour first: "#202020"
// passes, while text with a brace or a semicolon that would open another rule does not.
bool is_colour(const std::string& text) {
    GdkRGBA parsed{};
    return !text.empty() && text.size() <= 32 && gdk_rgba_parse(&parsed, text.c_str());
}

// The strip's style sheet; a colour that does not parse is left out (the
// toolkit's own shows there).
std::string strip_style(const StripColours& colours) {
    std::string css;
    // One call adds a line such as ".quovanta-strip { background-color: #202020; }", or nothing
    // for a colour that is refused. The other colours still take effect then.
    auto rule = [&css](const char* selector, const char* property, const std::string& colour) {
        if (is_colour(colour)) css += std::string(selector) + " { " + property + ": " + colour + "; }\n";
    };
    rule(".quovanta-strip", "background-color", colours.ground);
    rule(".quovanta-strip:backdrop", "background-color", colours.unfocused_ground);
    rule(".quovanta-strip label, .quovanta-strip .quovanta-mark", "color", colours.text);
    rule(".quovanta-strip button", "color", colours.muted);
    rule(".quovanta-strip button:hover", "color", colours.text);
    rule(".quovanta-strip button:hover", "background-color", colours.hover);
    // The close button's hover colours are fixed, not part of the theme. The extra class makes
    // this selector more specific than the general hover rules, so it wins over them.
    css += std::string(".quovanta-strip button.quovanta-close:hover { background-color: ") + kCloseHover +
           "; color: #ffffff; }\n";
    return css;
}

// Kept in a provider apart from the colours: loading new rules into a provider replaces its whole
// content, so a theme change would otherwise wipe these too.
constexpr const char* kStripBaseStyle =
    ".quovanta-strip button { background-image: none; background-color: transparent; border: none;"
    " border-radius: 0; box-shadow: none; padding: 0; margin: 0; min-height: 0; outline: none; }\n"
    ".quovanta-strip button:disabled { opacity: 0.4; }\n"
    ".quovanta-strip label { font-size: 13px; }\n";

void style_tree(GtkWidget* widget, GtkStyleProvider* provider) {
    // In GTK 3 a provider added to a widget's style context does not reach its children, hence the
    // walk. It has to run once the tree is complete, because a widget added later would miss the
    // style.
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), provider,
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child; child = child->next) style_tree(GTK_WIDGET(child->data), provider);
        // The list belongs to this function but the widgets in it do not, so just the list is
        // freed.
        g_list_free(children);
    }
}

// The glyph of a button, in its current colour, centred in 10 × 10 pixels.
gboolean draw_strip_glyph(GtkWidget* area, cairo_t* cr, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto kind = static_cast<StripButton>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(area), "quovanta-glyph")));
    // The colour is taken from the button and not from the drawing area, as the style sheet's
    // hover and muted rules name the button.
    GtkWidget* button = gtk_widget_get_parent(area);
    GdkRGBA colour{};
    gtk_style_context_get_color(gtk_widget_get_style_context(button), gtk_widget_get_state_flags(button), &colour);
    gdk_cairo_set_source_rgba(cr, &colour);
    // Centres the glyph: in an area 46 pixels wide, x is (46 - 10) / 2 = 18. The half-pixel
    // offsets below put a line one pixel wide in the middle of a pixel row, which keeps it crisp
    // when x and y are whole.
    const double x = (gtk_widget_get_allocated_width(area) - 10) / 2.0;
    const double y = (gtk_widget_get_allocated_height(area) - 10) / 2.0;
    cairo_set_line_width(cr, 1);
    switch (kind) {
        case StripButton::Minimise:
            cairo_move_to(cr, x, y + 5.5);
            cairo_line_to(cr, x + 10, y + 5.5);
            break;
        case StripButton::Maximise:
            // The restore glyph: a full square 7 pixels wide in front, and the visible edges of a
            // second one behind it, shifted up and to the right. It reads the recorded state, so
            // `label_maximise` has to queue a redraw when that changes.
            if (window->maximised) {
                cairo_rectangle(cr, x + 0.5, y + 2.5, 7, 7);
                cairo_move_to(cr, x + 2.5, y + 2.5);
                cairo_line_to(cr, x + 2.5, y + 0.5);
                cairo_line_to(cr, x + 9.5, y + 0.5);
                cairo_line_to(cr, x + 9.5, y + 7.5);
                cairo_line_to(cr, x + 7.5, y + 7.5);
            } else {
                cairo_rectangle(cr, x + 0.5, y + 0.5, 9, 9);
            }
            break;
        case StripButton::Close:
            cairo_move_to(cr, x, y);
            cairo_line_to(cr, x + 10, y + 10);
            cairo_move_to(cr, x + 10, y);
            cairo_line_to(cr, x, y + 10);
            break;
    }
    cairo_stroke(cr);
    return TRUE;
}

// The product's mark: its image's alpha painted in the label colour.
gboolean draw_strip_mark(GtkWidget* area, cairo_t* cr, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (!window->mark.get()) return TRUE;
    GdkRGBA colour{};
    gtk_style_context_get_color(gtk_widget_get_style_context(area), gtk_widget_get_state_flags(area), &colour);
    const int scale = gtk_widget_get_scale_factor(area);
    // The image holds 20 pixels per unit of scale, and passing the scale makes cairo draw it at 20
    // logical pixels. Used as a mask, it contributes its alpha alone, and the colour comes from
    // the style.
    cairo_surface_t* shape = gdk_cairo_surface_create_from_pixbuf(window->mark.get(), scale, nullptr);
    gdk_cairo_set_source_rgba(cr, &colour);
    cairo_mask_surface(cr, shape, (gtk_widget_get_allocated_width(area) - kMarkSize) / 2.0,
                       (gtk_widget_get_allocated_height(area) - kMarkSize) / 2.0);
    cairo_surface_destroy(shape);
    return TRUE;
}

// Gives an empty reference for empty text, when no SVG loader is installed, or when the image does
// not parse; `build_strip` then leaves the mark out and moves the title to the edge.
Ref<GdkPixbuf> load_mark(const std::string& svg, int scale) {
    if (svg.empty()) return {};
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    if (!loader) return {};
    // Set before the first write so that the vector image is rendered at its final size: 40 × 40
    // pixels at scale 2.
    gdk_pixbuf_loader_set_size(loader, kMarkSize * scale, kMarkSize * scale);
    const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(),
                                              nullptr) &&
                      gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns the pixbuf and merely lends it, so a reference is added before the loader is
    // released below.
    Ref<GdkPixbuf> mark = read ? Ref<GdkPixbuf>::add(gdk_pixbuf_loader_get_pixbuf(loader)) : Ref<GdkPixbuf>();
    if (!read) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return mark;
}

void press_strip_button(GtkButton* button, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto kind = static_cast<StripButton>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "quovanta-glyph")));
    GtkWindow* top = GTK_WINDOW(window->window);
    switch (kind) {
        case StripButton::Minimise: gtk_window_iconify(top); break;
        case StripButton::Maximise:
            // Asks GTK for the present state instead of the record, and changes nothing in the
            // record: the window state event that follows updates it, along with the label and the
            // pages.
            if (gtk_window_is_maximized(top)) gtk_window_unmaximize(top);
            else gtk_window_maximize(top);
            break;
        case StripButton::Close:
            // After this handler: the close handler may destroy the window,
            // and the strip with it.
            post_to_ui(window->shell->alive, [state = window->shell, label = window->label] {
                if (state->find(label)) (void)state->request_close_of(label);
            });
            break;
    }
}

// A press on the strip's ground (not on a button) moves the window.
gboolean press_strip_ground(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // GTK reports the second press of a double click as another event type, so it is passed on
    // here, as are the other mouse buttons. The drag starts at the press's position on the screen,
    // not within the strip.
    if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
    gtk_window_begin_move_drag(GTK_WINDOW(window->window), static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return TRUE;
}

// The maximise button's name and tooltip as the window's state has it.
void label_maximise(Window& window) {
    // Null in a window without a strip, where there is nothing to relabel. The accessible name set
    // below is also what `strip_button_press` searches by, so a maximised window's button answers
    // to "Restore window".
    if (!window.maximise_button) return;
    gtk_widget_set_tooltip_text(window.maximise_button, window.maximised ? "Restore" : "Maximize");
    atk_object_set_name(gtk_widget_get_accessible(window.maximise_button),
                        window.maximised ? "Restore window" : "Maximize window");
    gtk_widget_queue_draw(window.maximise_button);
}

GtkWidget* strip_button(Window& window, StripButton kind, const char* name, const char* tooltip) {
    GtkWidget* button = gtk_button_new();
    // Keeps a click on the strip from taking the keyboard focus away from the page.
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_size_request(button, kStripButtonWidth, -1);
    gtk_widget_set_tooltip_text(button, tooltip);
    atk_object_set_name(gtk_widget_get_accessible(button), name);
    g_object_set_data(G_OBJECT(button), "quovanta-glyph", GINT_TO_POINTER(static_cast<int>(kind)));
    GtkWidget* glyph = gtk_drawing_area_new();
    // Both widgets carry the kind, because the draw callback reads it from the drawing area and
    // the click callback from the button.
    g_object_set_data(G_OBJECT(glyph), "quovanta-glyph", GINT_TO_POINTER(static_cast<int>(kind)));
    g_signal_connect(glyph, "draw", G_CALLBACK(draw_strip_glyph), &window);
    gtk_container_add(GTK_CONTAINER(button), glyph);
    g_signal_connect(button, "clicked", G_CALLBACK(press_strip_button), &window);
    if (kind == StripButton::Close) gtk_style_context_add_class(gtk_widget_get_style_context(button), "quovanta-close");
    return button;
}

// The strip of `window`, not yet placed.
GtkWidget* build_strip(Window& window, const TitleStrip& strip, const std::string& title) {
    // An event box is needed because a plain GTK 3 box has no window of its own and would not
    // receive the presses that move the window.
    GtkWidget* ground = gtk_event_box_new();
    gtk_widget_set_size_request(ground, -1, strip.height);
    gtk_style_context_add_class(gtk_widget_get_style_context(ground), "quovanta-strip");
    g_signal_connect(ground, "button-press-event", G_CALLBACK(press_strip_ground), &window);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_container_add(GTK_CONTAINER(ground), row);

    // Needs the top-level widget, which gives the scale the image is rendered at, so
    // `build_window` creates the window before it builds the strip.
    window.mark = load_mark(strip.mark_svg, gtk_widget_get_scale_factor(window.window));
    if (window.mark.get()) {
        GtkWidget* mark = gtk_drawing_area_new();
        gtk_widget_set_size_request(mark, kMarkSize, kMarkSize);
        gtk_widget_set_margin_start(mark, 10);
        gtk_style_context_add_class(gtk_widget_get_style_context(mark), "quovanta-mark");
        g_signal_connect(mark, "draw", G_CALLBACK(draw_strip_mark), &window);
        gtk_box_pack_start(GTK_BOX(row), mark, FALSE, FALSE, 0);
    }
    window.strip_title = gtk_label_new(title.c_str());
    gtk_label_set_ellipsize(GTK_LABEL(window.strip_title), PANGO_ELLIPSIZE_END);
    gtk_label_set_xalign(GTK_LABEL(window.strip_title), 0);
    // The left margin goes to whichever widget comes first in the row: the mark when there is one,
    // the title otherwise.
    if (!window.mark.get()) gtk_widget_set_margin_start(window.strip_title, 10);
    gtk_box_pack_start(GTK_BOX(row), window.strip_title, TRUE, TRUE, 0);

    GtkWidget* controls = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_pack_start(GTK_BOX(controls), strip_button(window, StripButton::Minimise, "Minimize window", "Minimize"),
                       FALSE, FALSE, 0);
    window.maximise_button = strip_button(window, StripButton::Maximise, "Maximize window", "Maximize");
    // Read once, while the strip is being built. A disabled button is drawn faded by the base
    // style, and `strip_button_press` refuses to press it.
    gtk_widget_set_sensitive(window.maximise_button, gtk_window_get_resizable(GTK_WINDOW(window.window)));
    gtk_box_pack_start(GTK_BOX(controls), window.maximise_button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(controls), strip_button(window, StripButton::Close, "Close window", "Close"), FALSE,
                       FALSE, 0);
    gtk_box_pack_end(GTK_BOX(row), controls, FALSE, FALSE, 0);

    Ref<GtkCssProvider> base(gtk_css_provider_new());
    gtk_css_provider_load_from_data(base.get(), kStripBaseStyle, -1, nullptr);
    // Run after the row is filled, so that the provider reaches the buttons and labels as well.
    // The colour provider follows in the same way and is kept in the record for later changes.
    style_tree(ground, GTK_STYLE_PROVIDER(base.get()));
    window.strip_css = Ref<GtkCssProvider>(gtk_css_provider_new());
    gtk_css_provider_load_from_data(window.strip_css.get(), strip_style(strip.colours).c_str(), -1, nullptr);
    style_tree(ground, GTK_STYLE_PROVIDER(window.strip_css.get()));
    window.strip = ground;
    return ground;
}

}  // namespace

// The web view of `made` (its bridge, its secret and its signals), not yet
// placed in a window.
base::Result<void> GtkShell::State::make_view(Window& made, WebKitWebView* related) {
    // The caller must have set the record's shell and both labels, as the script built here has
    // them written into it. On failure no view exists yet and the caller can simply drop the
    // record.
    Window* window = &made;
    auto secret = base::random_hex(16);
    if (!secret) {
        return std::unexpected(base::text_error("no random bytes for the window's bridge secret"));
    }
    window->secret = std::move(*secret);

    window->content = Ref<WebKitUserContentManager>(webkit_user_content_manager_new());
    WebKitUserContentManager* content = window->content.get();
    // The invoke and window handlers are registered with a reply, which is what gives the page a
    // promise to wait on. The drag handler is a plain one, since nothing is answered there.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kInvokeHandler, nullptr);
    webkit_user_content_manager_register_script_message_handler(content, kDragHandler);
    g_signal_connect(content, "script-message-with-reply-received::quovanta", G_CALLBACK(&State::on_invoke), window);
    g_signal_connect(content, "script-message-received::quovantaDrag", G_CALLBACK(&State::on_drag), window);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kWindowHandler, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::quovantaWindow",
                     G_CALLBACK(&State::on_window_operation), window);
    std::vector<std::string> own_schemes;
    // Taken from the same map that `is_local` asks, so the pages that get the interface are those
    // whose calls can be accepted.
    for (const auto& [scheme, source] : sources) own_schemes.push_back(scheme);
    std::string script = interface_script(window->secret, window->label, window->webview_label, own_schemes);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    const gboolean automated = driven ? TRUE : FALSE;
    // A page's new window is related to its opener's view and shares its context, so the context
    // is given just for independent views. The script and handlers come with the content manager
    // at construction, so the first page to load already has them.
    window->view = WEBKIT_WEB_VIEW(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                               "is-controlled-by-automation", automated, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager", content,
                               "is-controlled-by-automation", automated, nullptr));
    g_signal_connect(window->view, "load-changed", G_CALLBACK(&State::on_load_changed), window);
    g_signal_connect(window->view, "load-failed", G_CALLBACK(&State::on_load_failed), window);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(&State::on_decide_policy), window);
    g_signal_connect(window->view, "create", G_CALLBACK(&State::on_create), window);
    return {};
}

base::Result<Window*> GtkShell::State::build_window(const WindowOptions& options, WebKitWebView* related) {
    // Without a label of its own the web view takes the window's. Both are checked against the
    // registry, because page operations find views by one label and window operations find windows
    // by the other.
    std::string webview_label = options.webview_label.empty() ? options.label : options.webview_label;
    if (options.label.empty() || find(options.label) || find_webview(webview_label)) {
        return std::unexpected(base::text_error("a window needs a label of its own: '" + options.label + "'"));
    }
    auto window = std::make_unique<Window>();
    window->shell = this;
    window->label = options.label;
    window->webview_label = std::move(webview_label);
    // Comes before the top-level widget is made, so a failure here has no window to clean up.
    if (auto made = make_view(*window, related); !made) return std::unexpected(made.error());
    g_signal_connect(window->view, "size-allocate", G_CALLBACK(&State::on_size_allocate), window.get());

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, options.title.c_str());
    gtk_window_set_default_size(gtk_window, options.size.width, options.size.height);
    gtk_window_set_decorated(gtk_window, options.frameless ? FALSE : TRUE);
    if (options.min_size) {
        GdkGeometry hints{};
        hints.min_width = options.min_size->width;
        hints.min_height = options.min_size->height;
        gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_keep_above(gtk_window, options.keep_above ? TRUE : FALSE);
    if (options.centred) {
        gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    }
    // The window's ground before its page paints: on the window and on the
    // web view, which is transparent to neither.
    GdkRGBA ground{};
    // A background that does not parse is ignored, and the window then has the toolkit's colours.
    // Parsing first also keeps arbitrary text out of the style rule built below.
    if (!options.background.empty() && gdk_rgba_parse(&ground, options.background.c_str())) {
        webkit_web_view_set_background_color(window->view, &ground);
        Ref<GtkCssProvider> css(gtk_css_provider_new());
        const std::string rule = "window { background-color: " + options.background + "; }";
        if (gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr))
            gtk_style_context_add_provider(gtk_widget_get_style_context(window->window), GTK_STYLE_PROVIDER(css.get()),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // A window opened by a page gets no strip, even if its options describe one.
    if (options.strip && !related) {
        // The strip above the web view, in a column GTK keeps in place as
        // the window's size or scale changes.
        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(column), build_strip(*window, *options.strip, options.title),
                           FALSE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(window->view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window->window), column);
        // Shows the content but not the window, which stays hidden until a show is asked for.
        gtk_widget_show_all(column);
    } else {
        gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
        gtk_widget_show(GTK_WIDGET(window->view));
    }
    g_signal_connect(window->window, "delete-event", G_CALLBACK(&State::on_delete), window.get());
    g_signal_connect(window->window, "window-state-event", G_CALLBACK(&State::on_window_state), window.get());
    // Connected to the top-level, next to the web view's own handler: this one tells listening
    // pages the size of the whole window, the other tells the program the size of the view.
    g_signal_connect_after(window->window, "size-allocate", G_CALLBACK(&State::on_window_allocate), window.get());
    g_signal_connect(window->window, "notify::is-active", G_CALLBACK(&State::on_active_changed), window.get());
    // A window with a ground of its own shows once its first page has
    // loaded; others (pages from elsewhere, in their own colours) at once.
    if (!options.url.empty()) {
        webkit_web_view_load_uri(window->view, options.url.c_str());
    }
    // Needs both an address and a background. Without an address there is no load to wait for, so
    // a show takes effect at once.
    window->shows_after_load = !options.url.empty() && !options.background.empty();
    window->first_load_done = !window->shows_after_load;
    // Still valid after the move, since the record stays at its place on the heap. Entering the
    // registry is the last step, so a failure above leaves no half-made window behind.
    Window* made = window.get();
    windows.emplace(options.label, std::move(window));
    return made;
}

base::Result<void> GtkShell::create_window(const WindowOptions& options) {
    auto built = state_->build_window(options, nullptr);
    if (!built) {
        return std::unexpected(built.error());
    }
    return {};
}

base::Result<void> GtkShell::add_lower_webview(std::string_view window_label, const LowerWebView& options) {
    Window* window = state_->find(window_label);
    if (!window) {
        return std::unexpected(unknown_window(window_label));
    }
    // Refuses a second lower view, an empty label and a label that some view already has, whether
    // it is a window's own or a lower one.
    if (window->lower || options.webview_label.empty() || state_->find_webview(options.webview_label)) {
        return std::unexpected(
            base::text_error("a web view needs a label of its own and a window without a second one: '" +
                             options.webview_label + "'"));
    }
    auto lower = std::make_unique<Window>();
    lower->shell = state_.get();
    // The owner's label, so a call from the lower page names this window to the handlers and its
    // window operations find it.
    lower->label = window->label;
    lower->webview_label = options.webview_label;
    lower->is_lower = true;
    lower->window = window->window;
    // Done before the widgets are rearranged, so that a failure leaves the window's layout as it
    // was.
    if (auto made = state_->make_view(*lower, nullptr); !made) return std::unexpected(made.error());

    // The window's own web view becomes the top strip of a column whose
    // rest the new one fills; GTK keeps the two in place as the window's
    // size or scale changes.
    GtkWidget* top = GTK_WIDGET(window->view);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Removing the view drops the container's reference, which may be the last one and would
    // destroy it. This one holds it until the column has taken its own.
    g_object_ref(top);
    gtk_container_remove(GTK_CONTAINER(window->window), top);
    // A fixed height with a free width. The view is packed without expanding, so the lower one
    // gets the remaining height as the window grows.
    gtk_widget_set_size_request(top, -1, options.top_height);
    gtk_box_pack_start(GTK_BOX(column), top, FALSE, TRUE, 0);
    g_object_unref(top);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(lower->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window->window), column);
    gtk_widget_show_all(column);
    if (!options.url.empty()) {
        webkit_web_view_load_uri(lower->view, options.url.c_str());
    }
    // From here on `find_webview`, `each_webview` and `tear_down` know the second view. Its load
    // does not hold back a show of the window.
    window->lower = std::move(lower);
    return {};
}

// A request, not a certainty: the close handler may keep the window open, and the call succeeds
// all the same. `destroy` closes without asking.
base::Result<void> GtkShell::close(std::string_view label) { return request_close(label); }

base::Result<void> GtkShell::show(std::string_view label) {
    return with_window(*state_, label, [this](Window& window) {
        state_->load_released(window);
        state_->show_after_first_load(window, false);
    });
}

base::Result<void> GtkShell::hide(std::string_view label) {
    return with_window(*state_, label, [](Window& window) {
        // Withdraws a show that still waits for the first page; otherwise the window would appear
        // after it was hidden.
        window.show_when_loaded = window.present_when_loaded = false;
        gtk_widget_hide(window.window);
    });
}

base::Result<void> GtkShell::focus(std::string_view label) {
    return with_window(*state_, label, [this](Window& window) {
        // Same order as in `show`. The difference is that the window is presented, which also
        // raises it and asks for the focus, and a wait for the first page keeps that wish.
        state_->load_released(window);
        state_->show_after_first_load(window, true);
    });
}

base::Result<void> GtkShell::unminimise(std::string_view label) {
    return with_window(*state_, label, [](Window& window) { gtk_window_deiconify(GTK_WINDOW(window.window)); });
}

base::Result<void> GtkShell::navigate(std::string_view label, std::string_view url) {
    // Loads into the window's own web view. The label is a window label, so a lower view cannot be
    // reached from here.
    return with_window(*state_, label,
                       [&](Window& window) { webkit_web_view_load_uri(window.view, std::string(url).c_str()); });
}

base::Result<void> GtkShell::destroy(std::string_view label) {
    auto found = state_->windows.find(label);
    if (found == state_->windows.end()) {
        return std::unexpected(unknown_window(label));
    }
    auto window = std::move(found->second);
    // Erased before the teardown, as in `on_delete`, so that the destroyed handler finds the label
    // free.
    state_->windows.erase(found);
    state_->tear_down(std::move(window));
    return {};
}

base::Result<void> GtkShell::request_close(std::string_view label) { return state_->request_close_of(label); }

base::Result<void> GtkShell::State::request_close_of(std::string_view label) {
    Window* window = find(label);
    if (!window) {
        return std::unexpected(unknown_window(label));
    }
    // What a close button sends; WM_DELETE_WINDOW arrives as this event.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    GdkWindow* surface = gtk_widget_get_window(window->window);
    // The event owns a reference to its surface, and `gdk_event_free` drops it. Without the extra
    // reference here, the window's own would be lost.
    event->any.window = surface ? static_cast<GdkWindow*>(g_object_ref(surface)) : nullptr;
    event->any.send_event = TRUE;
    GtkWidget* widget = window->window;
    // The handler may destroy the window while the event is being delivered, so the widget is held
    // until the delivery is over. `window` must not be used after that call.
    g_object_ref(widget);
    gtk_main_do_event(event);
    gdk_event_free(event);
    g_object_unref(widget);
    return {};
}

base::Result<void> GtkShell::set_title(std::string_view label, std::string_view title) {
    return with_window(*state_, label, [&](Window& window) {
        const std::string text(title);
        // Set in both places: the window manager shows the first, and the strip's label is a
        // separate widget that does not follow it.
        gtk_window_set_title(GTK_WINDOW(window.window), text.c_str());
        if (window.strip_title) gtk_label_set_text(GTK_LABEL(window.strip_title), text.c_str());
    });
}

base::Result<void> GtkShell::set_strip_colours(std::string_view label, const StripColours& colours) {
    Window* window = state_->find(label);
    if (!window) return std::unexpected(unknown_window(label));
    if (!window->strip) return std::unexpected(base::text_error("the window '" + std::string(label) + "' has no title strip"));
    // Loading replaces the provider's whole content, and the widgets it was attached to when the
    // strip was built follow it. A colour that does not parse drops out, so the old one does not
    // linger.
    gtk_css_provider_load_from_data(window->strip_css.get(), strip_style(colours).c_str(), -1, nullptr);
    gtk_widget_queue_draw(window->strip);
    return {};
}

base::Result<void> GtkShell::release_page(std::string_view label) {
    Window* window = state_->find(label);
    if (!window) return std::unexpected(unknown_window(label));
    // A window that waits to be shown counts as shown, because its page is about to be needed.
    if (gtk_widget_get_visible(window->window) || window->show_when_loaded)
        return std::unexpected(base::text_error("the window '" + std::string(label) + "' is shown: its page stays"));
    // WebKit ends a WebDriver's whole session when the process of a page it
    // drives ends: under a driver the pages stay.
    if (state_->driven)
        return std::unexpected(base::text_error("the window '" + std::string(label) +
                                                "' is driven by a WebDriver: its page stays"));
    for (Window* held : {window, window->lower.get()}) {
        if (!held || held->released_uri) continue;
        // The address is noted before the process ends, since it is what the next show loads. An
        // already released view is skipped, so a second call keeps the address noted first.
        const char* uri = webkit_web_view_get_uri(held->view);
        held->released_uri = uri ? uri : "";
        // The page that is loaded later is a new document and has to ask to listen again.
        held->hears_window = false;
        webkit_web_view_terminate_web_process(held->view);
    }
    return {};
}

// Finds the button by its accessible name, for example "Close window", and emits its click, so it
// does what the user's press does. It gives false for an unknown window, a window without a strip,
// an unknown name or a disabled button. A close happens after the return, as the press posts it.
bool GtkShell::strip_button_press(std::string_view label, std::string_view button) {
    Window* window = state_->find(label);
    if (!window || !window->strip) return false;
    GtkWidget* found = nullptr;
    // A `std::function`, because the lambda has to call itself to go down through the containers.
    std::function<void(GtkWidget*)> look = [&](GtkWidget* widget) {
        if (GTK_IS_BUTTON(widget)) {
            const char* name = atk_object_get_name(gtk_widget_get_accessible(widget));
            if (name && button == name) found = widget;
        }
        if (GTK_IS_CONTAINER(widget)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            for (GList* child = children; child; child = child->next) look(GTK_WIDGET(child->data));
            g_list_free(children);
        }
    };
    look(window->strip);
    if (!found || !gtk_widget_is_sensitive(found)) return false;
    gtk_button_clicked(GTK_BUTTON(found));
    return true;
}

std::optional<GtkShell::StripView> GtkShell::strip_view(std::string_view label) const {
    Window* window = state_->find(label);
    if (!window || !window->strip) return std::nullopt;
    StripView view;
    // Read back from the widgets, not from the options, so it shows what the strip displays now.
    view.title = gtk_label_get_text(GTK_LABEL(window->strip_title));
    view.height = gtk_widget_get_allocated_height(window->strip);
    view.has_mark = window->mark.get() != nullptr;
    std::function<void(GtkWidget*)> look = [&](GtkWidget* widget) {
        if (GTK_IS_BUTTON(widget)) {
            const char* name = atk_object_get_name(gtk_widget_get_accessible(widget));
            view.buttons.push_back({name ? name : "", gtk_widget_is_sensitive(widget) == TRUE});
        }
        if (GTK_IS_CONTAINER(widget)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            for (GList* child = children; child; child = child->next) look(GTK_WIDGET(child->data));
            g_list_free(children);
        }
    };
    look(window->strip);
    // The ground as the style gives it with the focus and without.
    const auto ground_in = [&](GtkStateFlags state) {
        GtkStyleContext* style = gtk_widget_get_style_context(window->strip);
        gtk_style_context_save(style);
        gtk_style_context_set_state(style, state);
        GdkRGBA ground{};
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_style_context_get_background_color(style, state, &ground);
        G_GNUC_END_IGNORE_DEPRECATIONS
        gtk_style_context_restore(style);
        char text[8];
        // Adds 0.5 before cutting off, which rounds to the nearest step: a component of 0.5 gives
        // 127.5 + 0.5 = 128, written as 80. The eight bytes hold the hash, six digits and the
        // terminating zero.
        std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(ground.red * 255 + 0.5),
                      static_cast<int>(ground.green * 255 + 0.5), static_cast<int>(ground.blue * 255 + 0.5));
        return std::string(text);
    };
    view.ground = ground_in(GTK_STATE_FLAG_NORMAL);
    view.unfocused_ground = ground_in(GTK_STATE_FLAG_BACKDROP);
    return view;
}

base::Result<void> GtkShell::maximise(std::string_view label) {
    return with_window(*state_, label, [](Window& window) { gtk_window_maximize(GTK_WINDOW(window.window)); });
}

base::Result<double> GtkShell::scale_factor(std::string_view label) const {
    Window* window = state_->find(label);
    if (!window) {
        return std::unexpected(unknown_window(label));
    }
    // GTK 3 gives whole scales, so the result is 1.0 or 2.0 and not a fraction such as 1.5.
    return static_cast<double>(gtk_widget_get_scale_factor(window->window));
}

base::Result<std::optional<Size>> GtkShell::monitor_size(std::string_view label) const {
    Window* window = state_->find(label);
    if (!window) {
        return std::unexpected(unknown_window(label));
    }
    // A hidden window has a place on the display once it is realised.
    gtk_widget_realize(window->window);
    GdkDisplay* display = gtk_widget_get_display(window->window);
    GdkWindow* surface = gtk_widget_get_window(window->window);
    GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
    // Falls back to the primary monitor, and if there is none, succeeds with an empty value: not
    // knowing the monitor is not an error, whereas an unknown window is one.
    if (!monitor) {
        monitor = gdk_display_get_primary_monitor(display);
    }
    if (!monitor) {
        return std::optional<Size>();
    }
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    // The geometry is in logical pixels, so a monitor of 1920 × 1080 at scale 2 is returned as
    // 3840 × 2160.
    return std::optional<Size>(Size{area.width * scale, area.height * scale});
}

base::Result<void> GtkShell::set_inner_size(std::string_view label, Size size) {
    return with_window(*state_, label, [&](Window& window) {
        // Takes physical pixels and divides them for GTK, dropping the remainder: a width of 1001
        // at scale 2 becomes 500, which `inner_size` reads back as 1000. At least 1 is passed,
        // because GTK accepts no smaller size.
        int scale = gtk_widget_get_scale_factor(window.window);
        gtk_window_resize(GTK_WINDOW(window.window), std::max(1, size.width / scale), std::max(1, size.height / scale));
    });
}

base::Result<Size> GtkShell::inner_size(std::string_view label) const {
    Window* window = state_->find(label);
    if (!window) {
        return std::unexpected(unknown_window(label));
    }
    int width = 0;
    int height = 0;
    // The size of the whole content area, with a strip or a lower view included, so it can exceed
    // what the resize handler was told.
    gtk_window_get_size(GTK_WINDOW(window->window), &width, &height);
    int scale = gtk_widget_get_scale_factor(window->window);
    return Size{width * scale, height * scale};
}

base::Result<void> GtkShell::centre(std::string_view label) {
    return with_window(*state_, label, [](Window& window) {
        GtkWindow* gtk_window = GTK_WINDOW(window.window);
        // The policy takes care of a window not shown yet, and the move below places one that is
        // already on the screen.
        gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
        GdkDisplay* display = gtk_widget_get_display(window.window);
        GdkWindow* surface = gtk_widget_get_window(window.window);
        GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
        if (!monitor) {
            monitor = gdk_display_get_primary_monitor(display);
        }
        if (monitor) {
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor, &area);
            int width = 0;
            int height = 0;
            gtk_window_get_size(gtk_window, &width, &height);
            // The monitor's origin is added so that the window stays on its own monitor: with an
            // origin of 1920, a width of 1920 and a window of 800, x is 1920 + 560 = 2480. These
            // are logical pixels throughout, so no scale is applied.
            gtk_window_move(gtk_window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        }
    });
}

base::Result<void> GtkShell::move(std::string_view label, int x, int y) {
    return with_window(*state_, label, [&](Window& window) {
        int scale = gtk_widget_get_scale_factor(window.window);
        // Drops the centring policy that the options or `centre` may have set, so that it does not
        // compete with the place given here. Coordinates are physical and are divided by the
        // scale, rounding towards zero.
        gtk_window_set_position(GTK_WINDOW(window.window), GTK_WIN_POS_NONE);
        gtk_window_move(GTK_WINDOW(window.window), x / scale, y / scale);
    });
}

base::Result<void> GtkShell::set_zoom(std::string_view webview_label, double zoom) {
    // Takes a web view label, so the two views of a divided window are zoomed separately.
    Window* window = state_->find_webview(webview_label);
    if (!window) {
        return std::unexpected(base::text_error(unknown_webview(webview_label)));
    }
    webkit_web_view_set_zoom_level(window->view, zoom);
    return {};
}

base::Result<double> GtkShell::zoom(std::string_view webview_label) const {
    Window* window = state_->find_webview(webview_label);
    if (!window) {
        return std::unexpected(base::text_error(unknown_webview(webview_label)));
    }
    return webkit_web_view_get_zoom_level(window->view);
}

bool GtkShell::has_window(std::string_view label) const { return state_->find(label) != nullptr; }

bool GtkShell::is_visible(std::string_view label) const {
    Window* window = state_->find(label);
    // GTK's own flag: a show that waits for the first page does not count yet, while a minimised
    // window still does.
    return window && gtk_widget_get_visible(window->window);
}

std::optional<std::string> GtkShell::page_uri(std::string_view webview_label) const {
    Window* window = state_->find_webview(webview_label);
    if (!window) {
        return std::nullopt;
    }
    // The view's current address, which may belong to a load that has not committed. Decisions
    // about what a page may do go by `running_uri` instead.
    const char* uri = webkit_web_view_get_uri(window->view);
    return std::string(uri ? uri : "");
}

void GtkShell::emit(const EventTarget& target, std::string_view event, std::string_view payload_json) {
    // The event name and the payload are both passed as string literals, and the page parses the
    // second one. The script is built once and reused for each view that receives it.
    std::string script = "window.__quovantaDeliver && window.__quovantaDeliver(" + json_string(event) + ", " +
                         json_string(payload_json) + ");";
    state_->each_webview([&](const Window& window) {
        // Without a target label the event goes to the local pages of every window. A label that
        // no view has reaches nobody, and the caller is not told.
        if (target.webview_label && *target.webview_label != window.webview_label) {
            return;
        }
        // The program's events are for its own pages, as its commands are;
        // a released page has none.
        if (window.released_uri || !state_->is_local(State::running_uri(window))) {
            return;
        }
        // No callback is given, so a failing script goes unnoticed here. The page's delivery
        // function catches its listeners' exceptions itself.
        webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

namespace {
// Owned by the running operation and reclaimed in `finish_evaluation`, which is called once for
// each one that was started.
struct Evaluation {
    std::shared_ptr<std::atomic<bool>> alive;
    EvaluationDone done;
};

using EvaluationFinish = JSCValue* (*)(WebKitWebView*, GAsyncResult*, GError**);

// The value of a finished evaluation as JSON text, or the exception's text.
template <EvaluationFinish finish>
void finish_evaluation(GObject* source, GAsyncResult* result, gpointer data) {
    // Frees the record on each way out. The result is fetched even when the shell has gone,
    // because the value and the error belong to this function and have to be released; the caller
    // is then not called back.
    std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    GError* error = nullptr;
    Ref<JSCValue> value(finish(WEBKIT_WEB_VIEW(source), result, &error));
    if (!evaluation->alive->load()) {
        g_clear_error(&error);
        return;
    }
    if (!value.get()) {
        std::string text = error ? error->message : "the script failed";
        g_clear_error(&error);
        evaluation->done(std::unexpected(std::move(text)));
        return;
    }
    // The text is JSON, so 1 + 1 gives 2 and a string keeps its quotes. A value without a JSON
    // form, undefined among them, gives the bare word "undefined", which a caller has to handle
    // before parsing.
    gchar* json = jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0);
    std::string text = json ? json : "undefined";
    g_free(json);
    evaluation->done(std::move(text));
}
}  // namespace

namespace {

// Choosing several files or folders is not a separate action in GTK; `show_file_dialog` turns that
// on with a flag of its own.
GtkFileChooserAction chooser_action(FileDialogMode mode) {
    switch (mode) {
        case FileDialogMode::OpenFolder:
        case FileDialogMode::OpenFolders: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        case FileDialogMode::SaveFile: return GTK_FILE_CHOOSER_ACTION_SAVE;
        case FileDialogMode::OpenFile:
        case FileDialogMode::OpenFiles: break;
    }
    return GTK_FILE_CHOOSER_ACTION_OPEN;
}

// The chooser's pattern of an extension: GTK 3 matches patterns with case,
// so each ASCII letter becomes the bracket of both its cases.
std::string extension_pattern(std::string_view extension) {
    // "png" becomes "*.[pP][nN][gG]" and "mp3" becomes "*.[mM][pP]3", as digits have no case. "*"
    // stands alone, so that it also matches names without a dot.
    if (extension == "*") return "*";
    std::string pattern = "*.";
    for (char c : extension) {
        if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

const char* accept_label(FileDialogMode mode) {
    switch (mode) {
        case FileDialogMode::SaveFile: return "_Save";
        case FileDialogMode::OpenFolder:
        case FileDialogMode::OpenFolders: return "_Select";
        default: return "_Open";
    }
}

// The dialog's answer: the chosen files on acceptance, none otherwise (an
// acceptance without a file counts as a cancel).
void file_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    // Takes over the callback from the heap and frees it on return. That fits a single response,
    // which is what happens, since the dialog is destroyed below.
    std::unique_ptr<FileDialogDone> done(static_cast<FileDialogDone*>(data));
    std::optional<std::vector<std::string>> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        std::vector<std::string> paths;
        // Both the list and the names in it belong to this function: the names are freed in the
        // loop after being copied, the list afterwards.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* file = files; file; file = file->next) {
            paths.emplace_back(static_cast<const char*>(file->data));
            g_free(file->data);
        }
        g_slist_free(files);
        if (!paths.empty()) chosen = std::move(paths);
    }
    // Destroyed before the callback runs, so the callback may open another dialog without this one
    // still on the screen.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    (*done)(std::move(chosen));
}

}  // namespace

void GtkShell::show_file_dialog(const FileDialogOptions& options, FileDialogDone done) {
    Window* window = state_->find(options.parent_label);
    if (!window) {
        // Called at once, before this function returns, whereas a user's choice arrives later from
        // the main loop. Callers have to cope with both.
        done(std::unexpected(unknown_window(options.parent_label)));
        return;
    }
    // GTK's own chooser (not the desktop portal's), modal to its parent.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title ? options.title->c_str() : nullptr,
                                                    GTK_WINDOW(window->window), chooser_action(options.mode), "_Cancel",
                                                    GTK_RESPONSE_CANCEL, accept_label(options.mode), GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // The answer is a list of file paths, so places without a local path are kept out of the
    // choice.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(
        chooser, options.mode == FileDialogMode::OpenFiles || options.mode == FileDialogMode::OpenFolders);
    if (options.mode == FileDialogMode::SaveFile) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (options.directory) gtk_file_chooser_set_current_folder(chooser, options.directory->c_str());
    // A suggested name makes sense just for a file to be saved; in the other modes it is ignored.
    if (options.file_name && options.mode == FileDialogMode::SaveFile)
        gtk_file_chooser_set_current_name(chooser, options.file_name->c_str());
    for (const auto& filter : options.filters) {
        GtkFileFilter* types = gtk_file_filter_new();
        gtk_file_filter_set_name(types, filter.name.c_str());
        for (const auto& extension : filter.extensions)
            gtk_file_filter_add_pattern(types, extension_pattern(extension).c_str());
        // A new filter comes with a floating reference, which the chooser takes over, so nothing
        // is released here.
        gtk_file_chooser_add_filter(chooser, types);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(file_dialog_response), new FileDialogDone(std::move(done)));
    // Returns without waiting. The dialog lives on in the main loop until its response arrives.
    gtk_widget_show(dialog);
}

void GtkShell::evaluate(std::string_view webview_label, std::string_view script, EvaluationDone done) {
    Window* window = state_->find_webview(webview_label);
    if (!window) {
        done(std::unexpected(unknown_webview(webview_label)));
        return;
    }
    // A released page has no process to run the script in, so the caller gets an error instead of
    // an answer from an empty view.
    if (window->released_uri) {
        done(std::unexpected(released_page(webview_label)));
        return;
    }
    // The length is passed along, so the script does not need a terminating zero. The callback
    // arrives later on the UI thread, unless the shell has gone by then.
    webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr,
                                        &finish_evaluation<&webkit_web_view_evaluate_javascript_finish>,
                                        new Evaluation{state_->alive, std::move(done)});
}

void GtkShell::call_async(std::string_view webview_label, std::string_view body, EvaluationDone done) {
    Window* window = state_->find_webview(webview_label);
    if (!window) {
        done(std::unexpected(unknown_webview(webview_label)));
        return;
    }
    if (window->released_uri) {
        done(std::unexpected(released_page(webview_label)));
        return;
    }
    // The text is the body of an async function, so it may use `await` and has to `return` its
    // result. The callback comes once the promise is settled, and a rejection is reported as an
    // error.
    webkit_web_view_call_async_javascript_function(
        window->view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        &finish_evaluation<&webkit_web_view_call_async_javascript_function_finish>,
        new Evaluation{state_->alive, std::move(done)});
}

void GtkShell::when_loaded(std::string_view webview_label, std::function<void(base::Result<void>)> done) {
    Window* window = state_->find_webview(webview_label);
    if (!window) {
        done(std::unexpected(base::text_error(unknown_webview(webview_label))));
        return;
    }
    // Either sign of a running load makes the caller wait: the record's flag follows the load
    // events, and WebKit is asked as well. With no load running, the callback is called at once
    // with the outcome of the last one; a view that has not loaded anything counts as a success.
    if (!window->loading && !webkit_web_view_is_loading(window->view)) {
        if (window->load_error) {
            done(std::unexpected(base::text_error(*window->load_error)));
        } else {
            done({});
        }
        return;
    }
    window->load_waiters.push_back(std::move(done));
}

namespace {
struct Snapshot {
    std::shared_ptr<std::atomic<bool>> alive;
    std::string path;
    std::function<void(base::Result<void>)> done;
};
}  // namespace

void GtkShell::snapshot_png(std::string_view webview_label, std::string path,
                            std::function<void(base::Result<void>)> done) {
    Window* window = state_->find_webview(webview_label);
    if (!window) {
        done(std::unexpected(base::text_error(unknown_webview(webview_label))));
        return;
    }
    // Takes what is visible in the view, not the whole length of the page, and reports an unknown
    // label at once but the picture later.
    webkit_web_view_get_snapshot(
        window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Snapshot> snapshot(static_cast<Snapshot*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            base::Result<void> outcome;
            if (!surface) {
                outcome =
                    std::unexpected(base::text_error(std::string("no snapshot: ") + (error ? error->message : "")));
                g_clear_error(&error);
            } else {
                // The file is written even if the shell has gone meanwhile, since this needs
                // nothing from it. Just the callback depends on the flag, and the surface is
                // released either way.
                if (cairo_surface_write_to_png(surface, snapshot->path.c_str()) != CAIRO_STATUS_SUCCESS) {
                    outcome = std::unexpected(base::text_error("cannot write " + snapshot->path));
                }
                cairo_surface_destroy(surface);
            }
            if (snapshot->alive->load()) {
                snapshot->done(std::move(outcome));
            }
        },
        new Snapshot{state_->alive, std::move(path), std::move(done)});
}

namespace {
struct Question {
    std::shared_ptr<std::atomic<bool>> alive;
    std::function<void(bool)> done;
};
}  // namespace

void GtkShell::confirm(std::string_view parent_label, std::string title, std::string question,
                       std::function<void(bool)> done) {
    // An unknown or hidden parent is not an error: the question is then asked in a dialog of its
    // own. The text goes through "%s" because GTK expects a format there, and a percent sign in
    // the question would be misread.
    Window* parent = state_->find(parent_label);
    GtkWidget* dialog = gtk_message_dialog_new(
        parent && gtk_widget_get_visible(parent->window) ? GTK_WINDOW(parent->window) : nullptr,
        GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", question.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The safe answer is the one a stray Enter gives.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* asked = static_cast<Question*>(data);
            // The callback is taken out and cleared before it is used, so a second response finds
            // it empty. The dialog is destroyed first, so that whatever the callback opens does
            // not appear beside it.
            auto answer = std::move(asked->done);
            asked->done = nullptr;
            gtk_widget_destroy(GTK_WIDGET(self));
            if (answer && asked->alive->load()) {
                // Just the Yes button counts as consent; No and closing the dialog both give
                // false.
                answer(response == GTK_RESPONSE_YES);
            }
        }),
        new Question{state_->alive, std::move(done)},
        [](gpointer data, GClosure*) { delete static_cast<Question*>(data); }, G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
}

void GtkShell::run() {
    // Counts nested loops, so a `run` inside another keeps `quit` working for both. Each `quit`
    // ends the innermost loop.
    ++state_->loop_depth;
    gtk_main();
    --state_->loop_depth;
}

void GtkShell::quit() {
    if (state_->loop_depth > 0) {
        gtk_main_quit();
    }
}

// May be called from any thread. The task runs in a later turn of the main loop even when posted
// from the UI thread, and is dropped if the shell goes first.
void GtkShell::post(std::function<void()> task) { post_to_ui(state_->alive, std::move(task)); }

}  // namespace platform::webview
