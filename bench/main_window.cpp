// The desktop's main window as the program runs it: its pages from the
// embedded table in real WebKitGTK web views, on an X server and session bus
// of the benchmark's own, with the program's own command dispatcher, window
// service and terminal service behind them and installed applications in the
// user's application folder. Each case beside a reference in the same run:
//   MainReady20 / SplashFirstPaint: the main window's creation to its
//     `main_ready` call with 20 applications to discover (and to the
//     workbench showing them), beside the splash window's creation to its
//     first paint.
//   WorkerActivated/1, /20: a worker's creation to its `activated` message,
//     p50 over the workers of one and of 20 applications started at once.
//   ThemeTenWindows: a click on the theme button to the last of 10
//     application windows repainted in the new theme, beside the main
//     window's own repaint after the same click.
//   TerminalKeystroke / RawPtyEcho: a key typed in a terminal tab to its
//     echo drawn in the tab, beside the same shell's echo read straight from
//     a pseudo terminal.
//   OutputFlood / PlainLines: 10,000 lines an application writes to the
//     output panel until the last one is drawn, beside the same page
//     drawing 10,000 plain lines of its own.
// Times of what happens in a page are the page's own (`performance.now()`,
// the same clock in every web process as `timeOrigin + now`); "drawn" is the
// task after the frame that shows a change.

#include "bench_programs.hpp"

#include "desktop/src/context/context.hpp"
#include "desktop/src/main/application.hpp"
#include "desktop/src/main/assembly.hpp"
#include "desktop/src/main/commands.hpp"
#include "desktop/src/main/embedded_assets.hpp"
#include "desktop/src/packages/application/discovery.hpp"
#include "desktop/src/packages/application/protocol.hpp"
#include "desktop/src/packages/application/roots.hpp"
#include "desktop/src/sdk/terminal/service.hpp"
#include "desktop/src/settings/settings.hpp"
#include "desktop/src/sdk/window.hpp"
#include "platform/src/webview/gtk_shell.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <glib.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace quovanta;
using namespace platform::webview;
using Clock = std::chrono::steady_clock;

// --- the SDK's modules as installed applications load them ------------------

// The runtime module the worker loads before the application's main module
// (the worker hands it the host events; applications listen through it),
// and the theme module every served page loads and the window service calls.
const application::protocol::SdkModules kSdk{
    {"sdk/runtime.js",
     "let request;\nconst listeners = [];\n"
     "export function initializeRuntime(r) { request = r; }\n"
     "export function dispatchHostEvent(event, payload) { for (const l of listeners) l(event, payload); }\n"
     "export function onHostEvent(listener) { listeners.push(listener); }\n"},
    {"sdk/theme.js",
     "export function applyTheme(theme) {\n"
     "  if (!theme || typeof theme !== 'object') return;\n"
     "  const root = document.documentElement;\n"
     "  for (const [name, value] of Object.entries(theme.variables ?? {})) root.style.setProperty(name, value);\n"
     "  root.dataset.mode = theme.mode;\n"
     "}\n"},
};

// --- the program in this process ---------------------------------------------

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// One installed application's package: its manifest and files.
struct Fixture {
    std::string id;
    std::string permissions;  // JSON array
    std::string contributes;  // JSON object
    std::map<std::string, std::string> files;
};

std::string manifest(const Fixture& f) {
    return R"({"manifestVersion":1,"id":")" + f.id + R"(","name":")" + f.id +
           R"(","version":"1.0.0","publisher":"Bench","engines":{"quovanta":"^1.1"},"main":"./main.js",)"
           R"("activationEvents":["onStartupFinished"],"contributes":)" +
           f.contributes + R"(,"permissions":)" + f.permissions + "}";
}

struct Desktop {
    Desktop()
        : home(make_home()),
          xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}),
          bus("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}) {
        // Warnings only ($QUOVANTA_BENCH_LOG for more).
        base::log::init("QUOVANTA_BENCH_LOG", base::log::Level::Warn);
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            fs::create_directories(home / name);
            fs::permissions(home / name, fs::perms::owner_all);
            ::setenv(name, (home / name).c_str(), 1);
        }
        // The terminal tab's shell and the reference's are the same program.
        ::setenv("SHELL", "/bin/sh", 1);
        ::setenv("DISPLAY", (":" + xvfb.lines->next().value_or("")).c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.lines->next().value_or("").c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        context.emplace(context::create_context(embedded_asset_table()));
        GtkShellOptions options;
        options.data_folder = (home / "webview").string();
        options.schemes.push_back(
            {std::string(context::kPageScheme), context->assets.source(std::string(context::kPageOrigin))});
        options.schemes.push_back({std::string(context::kApplicationAssetScheme), [this](const AssetRequest& asked) {
                                       if (!app) return application::protocol::text_response(404, "not found");
                                       auto asset = application::protocol::serve_application_asset(
                                           app->services().registry, kSdk, own_origin(asked));
                                       // The main page's workers import the
                                       // applications' modules across
                                       // origins; the scheme's own answers
                                       // carry no grant for that.
                                       asset.headers.emplace_back("Access-Control-Allow-Origin",
                                                                  std::string(context::kPageOrigin));
                                       return asset;
                                   }});
        auto made = GtkShell::create(std::move(options));
        if (!made) std::abort();
        shell = std::move(*made);
        app = std::make_unique<app::Application>(*shell, runtime.executor());
        // The user's settings, as the set-up gives them (the workers read the
        // desktop's version there).
        app->set_settings(std::make_shared<const quovanta_lib::SettingsManager>(*quovanta_lib::settings_path()));
        commands::watch_application_windows(*app);
        dispatcher = std::make_unique<commands::Dispatcher>(*app);
        shell->set_command_handler([this](Invocation invocation, Reply reply) {
            if (invocation.command == "main_ready") main_ready_at = Clock::now();
            if (invocation.command == "discover_applications" && !before_discovery.empty()) {
                // Run what must be in place before the applications start,
                // then let the program answer.
                auto first = std::move(before_discovery);
                before_discovery.clear();
                auto held = std::make_shared<std::pair<Invocation, Reply>>(std::move(invocation), std::move(reply));
                shell->evaluate("main", first, [this, held](Answer) {
                    dispatcher->dispatch(std::move(held->first), std::move(held->second));
                });
                return;
            }
            dispatcher->dispatch(std::move(invocation), std::move(reply));
        });
        applications = *application::local_applications_dir();
    }
    ~Desktop() {
        close_windows();
        shell->set_command_handler({});
        shell->set_destroyed_handler({});
        app.reset();
        runtime.shutdown();
        shell.reset();
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    // The workbench asks for an application's file as
    // "quovanta-ui://localhost/<id>/<path>"; the scheme serves it as
    // "quovanta-ui://<id>/<path>" (the SDK's modules under any host).
    static AssetRequest own_origin(const AssetRequest& asked) {
        constexpr std::string_view shared = "quovanta-ui://localhost/";
        if (!asked.uri.starts_with(shared) || asked.path.starts_with("/sdk/")) return asked;
        AssetRequest own = asked;
        const std::string rest = asked.uri.substr(shared.size());
        own.uri = "quovanta-ui://" + rest;
        const auto slash = asked.path.find('/', 1);
        own.path = slash == std::string::npos ? "/" : asked.path.substr(slash);
        return own;
    }

    static fs::path make_home() {
        std::string pattern = (fs::temp_directory_path() / "quovanta-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return pattern;
    }

    // The installed applications are exactly these.
    void install(const std::vector<Fixture>& fixtures) {
        std::error_code ignored;
        fs::remove_all(applications, ignored);
        for (const auto& f : fixtures) {
            const fs::path folder = applications / f.id;
            write(folder / "quovanta.package.json", manifest(f));
            for (const auto& [name, text] : f.files) write(folder / name, text);
        }
        // A package the program would refuse is a mistake of this benchmark.
        for (const auto& d : application::discovery::scan_application_directories({applications}).diagnostics) {
            std::fprintf(stderr, "package %s refused: %s\n", d.folder.c_str(), d.message.c_str());
            std::abort();
        }
    }

    const context::WindowDefinition& window(std::string_view label) const {
        for (const auto& w : context->configuration.windows)
            if (w.label == label) return w;
        std::abort();
    }

    // Runs the UI thread's loop until `done` holds; false after a minute.
    static bool pump_until(const std::function<bool()>& done, std::chrono::seconds budget = std::chrono::seconds(60)) {
        const auto until = Clock::now() + budget;
        while (!done()) {
            if (Clock::now() > until) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
        }
        return true;
    }

    // A script's JSON value (an async function body's when `async_body`).
    json::value run(const std::string& label, const std::string& script, bool async_body = false) {
        std::optional<Answer> answer;
        auto done = [&](Answer value) { answer = std::move(value); };
        if (async_body) shell->call_async(label, script, done);
        else shell->evaluate(label, script, done);
        if (!pump_until([&] { return answer.has_value(); }) || !*answer) return json::value("failed");
        return **answer == "undefined" ? json::value() : json::parse(**answer);
    }
    // The workbench's Log channel, shown for it.
    json::value log() {
        (void)run("main", "document.querySelector('.output-lines') || document.querySelector('.status-bar button[aria-pressed]').click()");
        (void)run("main", "[...document.querySelectorAll('.output-header [role=tab]')].find((t) => t.textContent === 'LOG')?.click()");
        return run("main", "document.querySelector('.output-lines')?.textContent ?? null");
    }
    // Starts an async body; `done` hears its answer.
    void start(const std::string& label, const std::string& body, std::function<void(Answer)> done) {
        shell->call_async(label, body, std::move(done));
    }
    // Waits for `condition` in the page; when it never holds, says what the
    // page showed.
    bool until(const std::string& label, const std::string& condition) {
        const bool held = pump_until([&] { return run(label, "!!(" + condition + ")") == json::value(true); },
                                     std::chrono::seconds(30));
        if (!held) {
            std::fprintf(stderr, "%s never held in %s, which shows: %s\n", condition.c_str(), label.c_str(),
                         json::serialize(run(label, "document.body?.innerText.slice(0, 2000) ?? ''")).c_str());
            if (label == "main") std::fprintf(stderr, "its log: %s\n", json::serialize(log()).c_str());
        }
        return held;
    }

    // The main window as the program creates it, shown when asked.
    bool open_main(bool shown) {
        close_windows();
        main_ready_at.reset();
        if (!shell->create_window(window_options(window("main")))) return false;
        return !shown || shell->show("main");
    }
    // The workbench shown, with exactly these applications installed.
    bool start_workbench(const std::vector<Fixture>& fixtures) {
        install(fixtures);
        return open_main(true) && loaded("main");
    }
    bool loaded(const std::string& label) {
        std::optional<base::Result<void>> result;
        shell->when_loaded(label, [&](base::Result<void> outcome) { result = std::move(outcome); });
        return pump_until([&] { return result.has_value(); }) && *result;
    }
    void close_windows() {
        for (const auto& id : app->services().windows.all_windows()) (void)shell->destroy(id);
        for (const char* label : {"main", "splash"})
            if (shell->has_window(label)) (void)shell->destroy(label);
        pump_until([&] { return app->services().windows.all_windows().empty(); }, std::chrono::seconds(10));
        // The workers end with the main page; its terminals are stopped.
        run_terminals_stop();
    }
    static constexpr std::string_view terminal_owners[] = {"bench.terminal"};
    static base::async::Awaitable<void> stop_terminals(app::Application& app, std::shared_ptr<std::atomic<bool>> done) {
        for (const auto& id : terminal_owners) (void)co_await app.services().terminals->stop_application_terminals(std::string(id));
        done->store(true);
    }
    void run_terminals_stop() {
        auto done = std::make_shared<std::atomic<bool>>(false);
        (void)runtime.spawn(stop_terminals(*app, done));
        pump_until([&] { return done->load(); }, std::chrono::seconds(20));
    }

    fs::path home;
    quovanta_bench::Program xvfb, bus;
    std::optional<context::ApplicationContext> context;
    base::async::Runtime runtime{base::async::Runtime::Options{.worker_threads = 2}};
    std::unique_ptr<GtkShell> shell;
    std::unique_ptr<app::Application> app;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    fs::path applications;
    std::optional<Clock::time_point> main_ready_at;
    std::string before_discovery;
};

std::unique_ptr<Desktop> running;

// Made at the first case that needs it, ended before the program exits.
Desktop& program() {
    if (!running) running = std::make_unique<Desktop>();
    return *running;
}

// --- what the cases wait for in the pages ------------------------------------

// Resolves in the task after the next frame: the change made before it is on
// screen. `painted(false)` for a change made inside a frame's callbacks
// (the terminal draws in one): the task after this frame.
constexpr std::string_view kPainted = R"js(
const painted = (nextFrame = true) => new Promise((resolve) => {
  const after = () => { const c = new MessageChannel(); c.port1.onmessage = () => resolve(); c.port2.postMessage(0); };
  nextFrame ? requestAnimationFrame(after) : after();
});
const now = () => performance.timeOrigin + performance.now();
)js";

// The samples' p50 and p99, in milliseconds, as the case's counters.
void report_percentiles(benchmark::State& state, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples.empty() ? 0 : samples[samples.size() / 2];
    state.counters["p99_ms"] = samples.empty() ? 0 : samples[(samples.size() - 1) * 99 / 100];
}

std::string body(std::string_view text) { return std::string(kPainted) + std::string(text); }

// The application ids bench.app00 to bench.appNN, each with a container on
// the left and its view.
std::vector<Fixture> plain_applications(int count) {
    std::vector<Fixture> out;
    for (int i = 0; i < count; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        out.push_back({"bench.app" + n, "[]",
                       R"({"viewContainers":[{"id":"c","title":"App )" + n +
                           R"(","location":"left","icon":"quovanta:gear"}],"views":[{"id":"v","title":"View","container":"c","entry":"./view.html"}]})",
                       {{"main.js", "export function activate() {}\n"}, {"view.html", "<p>view</p>"}}});
    }
    return out;
}

// --- 1. the main window to main_ready, beside the splash's first paint --------

void MainReady20(benchmark::State& state) {
    Desktop& p = program();
    p.install(plain_applications(20));
    double shown_ms = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        // Hidden, as the program creates it until it is ready.
        if (!p.open_main(false)) state.SkipWithError("no main window");
        if (!p.pump_until([&] { return p.main_ready_at.has_value(); })) state.SkipWithError("no main_ready");
        state.SetIterationTime(std::chrono::duration<double>(*p.main_ready_at - start).count());
        if (!p.until("main", "document.querySelectorAll('.application-bar-item').length >= 22"))
            state.SkipWithError("the applications were not shown");
        shown_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        p.close_windows();
    }
    state.counters["applications_shown_ms"] = shown_ms / static_cast<double>(state.iterations());
}

void SplashFirstPaint(benchmark::State& state) {
    Desktop& p = program();
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!p.shell->create_window(window_options(p.window("splash"))) || !p.shell->show("splash"))
            state.SkipWithError("no splash window");
        if (!p.loaded("splash")) state.SkipWithError("the splash did not load");
        const auto loaded = Clock::now();
        // The first paint on the page's clock (it may come after the load),
        // placed on ours by the load's end that both clocks saw.
        auto timing = p.run("splash", R"js(
const paint = await new Promise((resolve) => new PerformanceObserver((list, o) => {
  const first = list.getEntriesByName('first-contentful-paint')[0];
  if (first) { o.disconnect(); resolve(first.startTime); }
}).observe({ type: 'paint', buffered: true }));
return { paint, load: performance.getEntriesByType('navigation')[0]?.loadEventEnd ?? null };)js", true);
        double before_load_ms = 0;
        if (timing.is_object() && timing.at("paint").is_number() && timing.at("load").is_number())
            before_load_ms = timing.at("load").to_number<double>() - timing.at("paint").to_number<double>();
        else return state.SkipWithError("the splash reported no first paint");
        const auto painted = loaded - std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double, std::milli>(before_load_ms));
        state.SetIterationTime(std::chrono::duration<double>(painted - start).count());
        p.close_windows();
    }
}

// --- 2. a worker's creation to `activated` -------------------------------------

// Every worker the page creates, with the time it was created and the time
// its `activated` message reached the page.
constexpr std::string_view kWatchWorkers = R"js((() => {
  // Each application's worker runs in a frame of its own origin, which
  // relays its messages through the port of a channel the runtime makes
  // when it creates the worker: the channel's making is the worker's
  // creation, its first relayed "activated" the activation.
  const Native = window.MessageChannel;
  const channels = [];
  Object.defineProperty(window, '__benchWorkers', {
    get: () => channels.filter((record) => record.relays),
  });
  window.MessageChannel = function () {
    const channel = new Native();
    const record = { created: performance.now(), activated: null, relays: false };
    channels.push(record);
    channel.port1.addEventListener('message', (event) => {
      const relayed = event.data;
      if (relayed === null || typeof relayed !== 'object' || !('kind' in relayed)) return;
      record.relays = true;
      if (relayed.data?.type === 'activated' && record.activated === null) record.activated = performance.now();
    });
    return channel;
  };
  window.MessageChannel.prototype = Native.prototype;
})())js";

void WorkerActivated(benchmark::State& state) {
    Desktop& p = program();
    const int count = static_cast<int>(state.range(0));
    p.install(plain_applications(count));
    std::vector<double> samples;
    for (auto _ : state) {
        p.before_discovery = std::string(kWatchWorkers);
        if (!p.open_main(true)) state.SkipWithError("no main window");
        const std::string all = "window.__benchWorkers?.length === " + std::to_string(count) +
                                " && window.__benchWorkers.every((w) => w.activated !== null)";
        if (!p.until("main", all)) return state.SkipWithError("not every worker activated");
        auto times = p.run("main", "window.__benchWorkers.map((w) => w.activated - w.created)");
        double longest = 0;
        for (const auto& t : times.as_array()) {
            samples.push_back(t.to_number<double>());
            longest = std::max(longest, t.to_number<double>());
        }
        state.SetIterationTime(longest / 1000.0);
        p.close_windows();
    }
    report_percentiles(state, samples);
    state.counters["workers"] = static_cast<double>(samples.size());
}

// --- 3. a theme change to the last of 10 application windows repainted --------

constexpr int kWindows = 10;

Fixture window_application() {
    std::string main = "export async function activate(context) {\n"
                       "  for (let i = 0; i < " + std::to_string(kWindows) + "; i++)\n"
                       "    await context.host.request('window.open', { entry: './window.html', title: 'Window ' + i,"
                       " width: 420, height: 300 });\n"
                       "}\n";
    return {"bench.windows", R"(["window:create"])", R"({"viewContainers":[],"views":[]})",
            {{"main.js", main},
             {"window.html", "<!doctype html><html><head><style>html{background:var(--quovanta-background,#888);"
                             "color:var(--quovanta-foreground,#000)}</style></head><body><h3>Application window</h3>"
                             "<p>Follows the theme.</p></body></html>"}}};
}

void ThemeTenWindows(benchmark::State& state) {
    Desktop& p = program();
    if (!p.start_workbench({window_application()})) return state.SkipWithError("no main window");
    auto& windows = p.app->services().windows;
    if (!p.pump_until([&] { return windows.all_windows().size() == kWindows; }))
        return state.SkipWithError("the windows were not opened");
    std::vector<std::string> pages;
    for (const auto& id : windows.all_windows()) {
        auto page = application::sdk::window::page_webview(*p.shell, id);
        if (!page || !p.loaded(*page)) return state.SkipWithError("a window's page did not load");
        pages.push_back(*page);
    }
    double main_ms = 0, first_ms = 0;
    for (auto _ : state) {
        // Each page hears its own change and answers the time it was drawn.
        std::vector<std::optional<Answer>> drawn(pages.size() + 1);
        auto watch = [&](const std::string& label, std::string_view attribute, std::size_t slot) {
            p.start(label,
                    body("await new Promise((resolve) => new MutationObserver((_, o) => { o.disconnect(); resolve(); })"
                         ".observe(document.documentElement, { attributes: true, attributeFilter: ['" +
                         std::string(attribute) + "'] }));\nawait painted();\nreturn now();"),
                    [&drawn, slot](Answer a) { drawn[slot] = std::move(a); });
        };
        for (std::size_t i = 0; i < pages.size(); ++i) watch(pages[i], "style", i);
        watch("main", "data-theme", pages.size());
        // The watchers are in place once each page has run a script after them.
        for (const auto& page : pages) (void)p.run(page, "0");
        (void)p.run("main", "0");
        auto clicked = p.run("main", body("const at = now(); document.querySelector('.status-bar "
                                          "[aria-label^=\"Switch to\"]').click(); return at;"),
                             true);
        if (!p.pump_until([&] { return std::ranges::all_of(drawn, [](auto& d) { return d.has_value(); }); }) ||
            !clicked.is_number())
        {
            for (std::size_t i = 0; i < drawn.size(); ++i)
                std::fprintf(stderr, "slot %zu: %s\n", i, !drawn[i] ? "none" : *drawn[i] ? drawn[i]->value().c_str() : drawn[i]->error().c_str());
            std::fprintf(stderr, "clicked %s; window root style: %s\n", json::serialize(clicked).c_str(),
                         json::serialize(p.run(pages[0], "document.documentElement.getAttribute('style') + ' ' + location.href")).c_str());
            return state.SkipWithError("not every window was repainted");
        }
        double last = 0, first = 1e300;
        for (std::size_t i = 0; i < pages.size(); ++i)
            if (*drawn[i]) {
                last = std::max(last, std::stod(**drawn[i]));
                first = std::min(first, std::stod(**drawn[i]));
            }
        const double at = clicked.to_number<double>();
        state.SetIterationTime((last - at) / 1000.0);
        first_ms += first - at;
        if (*drawn.back()) main_ms += std::stod(**drawn.back()) - at;
    }
    state.counters["main_window_ms"] = main_ms / static_cast<double>(state.iterations());
    state.counters["first_window_ms"] = first_ms / static_cast<double>(state.iterations());
    p.close_windows();
}

// --- 4. a keystroke in a terminal tab to its echo on screen --------------------

Fixture terminal_application() {
    return {"bench.terminal", R"(["terminal:open"])", R"({"viewContainers":[],"views":[]})",
            {{"main.js", "export async function activate(context) {\n"
                         "  await context.host.request('terminal.open', { title: 'Shell', args: [] });\n}\n"}}};
}

// Types `key` into the tab (its key-down: the emulator takes a printable
// key from it) and answers the milliseconds until the echo of
// the line typed so far (`line`) is drawn.
std::string keystroke(char key, const std::string& line) {
    return body(std::string(R"js(
const area = document.querySelector('.xterm-helper-textarea');
const rows = document.querySelector('.xterm-rows');
area.focus();
const line = )js") + json::serialize(json::string(line)) + R"js(;
const echoed = new Promise((resolve) => {
  const o = new MutationObserver(() => { if (rows.textContent.includes(line)) { o.disconnect(); resolve(); } });
  o.observe(rows, { subtree: true, childList: true, characterData: true });
});
let delivered = null;
const stop = await window.quovanta.listen('application://terminal', () => { delivered ??= performance.now(); });
const start = performance.now();
const key = )js" + json::serialize(json::string(std::string(1, key))) + R"js(;
area.dispatchEvent(new KeyboardEvent('keydown', { key, code: 'Key' + key.toUpperCase(), keyCode: key.toUpperCase().charCodeAt(0), bubbles: true }));
await echoed;
await painted(false);
const drawn = performance.now() - start;
stop();
return [drawn, (delivered ?? NaN) - start];)js");
}

constexpr std::string_view kKeys = "qwertyuiopasdfghjklzxcvbnm";

void TerminalKeystroke(benchmark::State& state) {
    Desktop& p = program();
    if (!p.start_workbench({terminal_application()})) return state.SkipWithError("no main window");
    if (!p.until("main", "/[$#] *$/m.test(document.querySelector('.xterm-rows')?.textContent ?? '')"))
        return state.SkipWithError("the terminal tab showed no prompt");
    std::vector<double> samples, delivered;
    // The command's start, typed before the measured keys.
    std::string line;
    for (char c : std::string_view("echo")) {
        line += c;
        (void)p.run("main", keystroke(c, line), true);
    }
    std::size_t k = 0;
    for (auto _ : state) {
        const char key = kKeys[k++ % kKeys.size()];
        line += key;
        auto times = p.run("main", keystroke(key, line), true);
        json::value ms = times.is_array() ? times.as_array().at(0) : times;
        if (!ms.is_number()) {
            std::fprintf(stderr, "typed %c: %s; the tab shows %s\n", key, json::serialize(ms).c_str(),
                         json::serialize(p.run("main", "document.querySelector('.xterm-rows')?.textContent")).c_str());
            return state.SkipWithError("no echo");
        }
        samples.push_back(ms.to_number<double>());
        const auto& event = times.as_array().at(1);
        if (event.is_number()) delivered.push_back(event.to_number<double>());
        state.SetIterationTime(ms.to_number<double>() / 1000.0);
    }
    std::sort(delivered.begin(), delivered.end());
    report_percentiles(state, samples);
    // The echo's event reaching the page, before the emulator draws it.
    state.counters["delivered_p50_ms"] = delivered.empty() ? -1 : delivered[delivered.size() / 2];
    p.close_windows();
}

// The same shell in a pseudo terminal of its own: one byte written, its echo
// read back.
void RawPtyEcho(benchmark::State& state) {
    int controller = -1;
    const pid_t child = ::forkpty(&controller, nullptr, nullptr, nullptr);
    if (child == 0) {
        const std::string shell = sdk::terminal::default_shell();
        ::execl(shell.c_str(), shell.c_str(), "-i", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child < 0) return state.SkipWithError("no pseudo terminal");
    std::string seen;
    auto read_until = [&](std::string_view wanted) {
        for (;;) {
            pollfd fd{controller, POLLIN, 0};
            if (::poll(&fd, 1, 10'000) <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::read(controller, chunk, sizeof chunk);
            if (n <= 0) return false;
            seen.append(chunk, static_cast<std::size_t>(n));
            if (seen.find_first_of(wanted) != std::string::npos) return true;
        }
    };
    if (!read_until("$#")) state.SkipWithError("the shell showed no prompt");
    std::vector<double> samples;
    std::size_t k = 0;
    for (auto _ : state) {
        const char key = kKeys[k++ % kKeys.size()];
        seen.clear();
        const auto start = Clock::now();
        if (::write(controller, &key, 1) != 1 || !read_until(std::string_view(&key, 1))) return state.SkipWithError("no echo");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        samples.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(controller);
    report_percentiles(state, samples);
}

// --- 5. 10,000 output-panel lines drawn ----------------------------------------

constexpr int kLines = 10'000;

// Writes kLines lines to the output panel at each tray event.
Fixture output_application() {
    return {"bench.output", "[]", R"({"viewContainers":[],"views":[]})",
            {{"main.js", "import { onHostEvent } from '/sdk/runtime.js';\n"
                         "export function activate(context) {\n"
                         "  onHostEvent((event, payload) => {\n"
                         "    if (event !== 'tray') return;\n"
                         "    for (let i = 0; i < " + std::to_string(kLines) + "; i++)"
                         " context.log.info(payload.itemId + ' line ' + i);\n"
                         "  });\n}\n"}}};
}

// Answers once the panel's last line is `last` and drawn.
std::string last_line_drawn(const std::string& last) {
    return body(R"js(
const lines = document.querySelector('.output-lines');
const last = )js" + json::serialize(json::string(last)) + R"js(;
const shows = () => lines.lastElementChild?.previousElementSibling?.textContent.endsWith(last);
await new Promise((resolve) => {
  if (shows()) return resolve();
  const o = new MutationObserver(() => { if (shows()) { o.disconnect(); resolve(); } });
  o.observe(lines, { childList: true, subtree: true, characterData: true });
});
await painted();
return document.querySelectorAll('.output-lines .output-line').length;)js");
}

void OutputFlood(benchmark::State& state) {
    Desktop& p = program();
    if (!p.start_workbench({output_application()})) return state.SkipWithError("no main window");
    if (!p.until("main", "document.querySelector('.status-bar')?.textContent.includes('Ready')"))
        return state.SkipWithError("the workbench did not start");
    (void)p.run("main", "document.querySelector('.status-bar button[aria-pressed]').click()");
    if (!p.until("main", "document.querySelector('.output-header [role=tab]')")) return state.SkipWithError("no panel");
    (void)p.run("main",
                "[...document.querySelectorAll('.output-header [role=tab]')].find((t) => t.textContent === 'LOG').click()");
    if (!p.until("main", "document.querySelector('.output-lines')?.textContent.includes('activated')"))
        return state.SkipWithError("the application did not start");
    double shown = 0;
    int round = 0;
    for (auto _ : state) {
        const std::string item = "flood" + std::to_string(round++);
        std::optional<Answer> drawn;
        p.start("main", last_line_drawn(item + " line " + std::to_string(kLines - 1)),
                [&](Answer a) { drawn = std::move(a); });
        (void)p.run("main", "0");
        const auto start = Clock::now();
        p.shell->emit(EventTarget::to("main"), "application://tray",
                      R"({"applicationId":"bench.output","itemId":")" + item + "\"}");
        if (!p.pump_until([&] { return drawn.has_value(); }) || !*drawn) return state.SkipWithError("not drawn");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        shown = std::stod(**drawn);
    }
    state.counters["lines_shown"] = shown;
    p.close_windows();
}

// The same page drawing 10,000 lines of its own in one go.
void PlainLines(benchmark::State& state) {
    Desktop& p = program();
    if (!p.start_workbench({})) return state.SkipWithError("no main window");
    for (auto _ : state) {
        const auto start = Clock::now();
        auto answer = p.run("main", body(R"js(
const box = document.createElement('div');
box.className = 'output-lines';
box.style.cssText = 'position:fixed;inset:0;overflow:auto;z-index:9';
for (let i = 0; i < )js" + std::to_string(kLines) + R"js(; i++) {
  const line = document.createElement('div');
  line.className = 'output-line';
  line.textContent = 'plain line ' + i;
  box.append(line);
}
document.body.append(box);
box.lastElementChild.scrollIntoView();
await painted();
box.remove();
return 0;)js"),
                            true);
        if (!answer.is_number()) return state.SkipWithError("the page failed");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    p.close_windows();
}

}  // namespace

BENCHMARK(SplashFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(MainReady20)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(WorkerActivated)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(ThemeTenWindows)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(RawPtyEcho)->Unit(benchmark::kMillisecond)->Iterations(40)->UseManualTime();
BENCHMARK(TerminalKeystroke)->Unit(benchmark::kMillisecond)->Iterations(40)->UseManualTime();
BENCHMARK(PlainLines)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(OutputFlood)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    running.reset();
    return 0;
}
