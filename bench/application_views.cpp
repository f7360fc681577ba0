// Installed applications' pages in real WebKitGTK web views, served and
// carried by the program's own handlers and commands, on an X server and a
// session bus of the benchmark's own (Xvfb, dbus-daemon):
//   PackageFile1MiB: a 1 MiB package file fetched by its application's page
//     through the "quovanta-ui" scheme (resolver, registry, read, answer).
//   LocalFile1MiB: the reference, the same bytes from a granted folder
//     through the local-file scheme, fetched by a page of that scheme.
//   FramedWindowFirstPaint: an application window opened by the window
//     service (the shell's strip above the page's web view) until the page
//     has shown its first frame.
//   PlainWindowFirstPaint: the reference, one GTK window with one web view
//     on the same page.
//   FramedWindowMemory: what such a window costs once painted: the PSS of
//     the web processes it added (and their count).
//   PlainWindowMemory: the reference, the bare window's; TwoViewWindowMemory:
//     the former framed window, a strip page of the host in a web view of
//     its own above the page's (two web processes), for the ratio before.
//   ViewMessageRoundTrip: a view's request through the host interface's
//     page (message command, event, delivery command, receiver) and back
//     into the view; p50 and p99.
//   ViewConnectRoundTrip: the reference, one bridge call of the same view
//     answered from the runtime (its connect).
// Each sample is timed around the page's script from the UI thread, so the
// script's hand-off is in the case and its reference alike.

#include "desktop/src/main/application.hpp"
#include "desktop/src/main/commands.hpp"
#include "desktop/src/packages/application/asset_paths.hpp"
#include "desktop/src/packages/application/protocol.hpp"
#include "desktop/src/sdk/window.hpp"
#include "desktop/src/sdk/window_views.hpp"
#include "platform/src/webview/gtk_shell.hpp"
#include "platform/tests/support/test_display.hpp"

#include "base/async/runtime.hpp"

#include "bench_support.hpp"
#include "web_memory.hpp"

#include <benchmark/benchmark.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace window = quovanta::application::sdk::window;
using namespace platform::webview;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = std::size_t{1} << 20;
constexpr std::string_view kApp = "bench.app";

// The host interface's page: it answers each view request at once.
constexpr std::string_view kHostPage = R"html(<html><body><script>
window.quovanta.listen('application://window-view', (e) => {
  if (e.message.type !== 'request') return;
  window.quovanta.invoke('application_window_view_deliver', {applicationId: e.applicationId, windowId: e.windowId,
      message: {type: 'response', requestId: e.message.requestId, result: null}});
});
</script></body></html>)html";
// A page that tells the program once it has shown its first frame.
constexpr std::string_view kPaintPage =
    "<html><head></head><body style=\"background:#def\"><p>first paint</p><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => window.quovanta.invoke('painted', null)));"
    "</script></body></html>";
// A view that sends requests and resolves them from the deliveries.
constexpr std::string_view kViewPage = R"html(<html><head></head><body><script>
const pending = new Map();
let next = 0;
globalThis.__quovantaWindowViewReceive = (m) => { const done = pending.get(m.requestId); pending.delete(m.requestId); done(); };
window.roundTrip = () => new Promise((resolve) => {
  const requestId = String(++next);
  pending.set(requestId, resolve);
  window.quovanta.invoke('application_window_view_message',
      {message: {type: 'request', requestId, method: 'ping', payload: {}}});
});
</script></body></html>)html";

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs the UI thread's loop until `done` holds, or a minute has passed
// (only for what never comes).
bool pump_until(const std::function<bool()>& done) {
    bool spent = false;
    const guint timer = g_timeout_add_seconds(
        60,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &spent);
    while (!done() && !spent) g_main_context_iteration(nullptr, TRUE);
    if (!spent) g_source_remove(timer);
    return done();
}

// The display, the shell with the program's three schemes, the program's
// handle and dispatcher, and the host interface's page, for the whole run.
struct Desktop {
    platform::testing::TestDisplay display;
    fs::path root = quovanta_bench::temp_dir();
    std::unique_ptr<GtkShell> shell;
    std::unique_ptr<base::async::Runtime> runtime;
    std::unique_ptr<quovanta::app::Application> app;
    quovanta::application::protocol::SdkModules sdk;
    // The web views whose page said it has painted.
    std::set<std::string> painted;
    std::string failure;

    Desktop() {
        if (!display.start(std::chrono::seconds(30))) {
            failure = "no Xvfb or dbus-daemon";
            return;
        }
        setenv("DISPLAY", display.display().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", display.bus_address().c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        const std::string bytes(kFileBytes, 'q');
        const auto package = root / "package";
        write(package / "big.bin", bytes);
        write(package / "index.html", "<html><head></head><body>package</body></html>");
        write(package / "paint.html", kPaintPage);
        write(package / "view.html", kViewPage);
        write(root / "local" / "big.bin", bytes);
        write(root / "local" / "index.html", "<html><body>local</body></html>");

        auto made = GtkShell::create(GtkShellOptions{
            .data_folder = root / "webview",
            .schemes = {Scheme{std::string(quovanta::application::protocol::kScheme),
                               [this](const AssetRequest& request) {
                                   return quovanta::application::protocol::serve_application_asset(
                                       app->services().registry, sdk, request);
                               }},
                        Scheme{std::string(quovanta::application::protocol::kLocalFileScheme),
                               [this](const AssetRequest& request) {
                                   const auto& services = app->services();
                                   return quovanta::application::protocol::serve_local_asset(
                                       services.local_file_grants,
                                       window::webview_application(services.windows, request.webview_label), request);
                               }},
                        Scheme{"quovanta-app", [](const AssetRequest& request) {
                                   return Asset{
                                       .bytes = std::string(request.path == "/host.html" ? kHostPage : kPaintPage),
                                       .mime = "text/html",
                                       .status = 200,
                                       .headers = {}};
                               }}}});
        if (!made) {
            failure = made.error()->display();
            return;
        }
        shell = std::move(*made);
        runtime = std::make_unique<base::async::Runtime>(base::async::Runtime::Options{.worker_threads = 2});
        app = std::make_unique<quovanta::app::Application>(*shell, runtime->executor());
        quovanta::application::RegisteredPackages packages;
        packages[std::string(kApp)] = {
            "Bench", fs::canonical(package), fs::canonical(package), {"window:create", "fs:readWrite"}};
        (void)app->services().registry.replace_all(std::move(packages));
        app->services().local_file_grants.grant_window_folder(kApp, fs::canonical(root / "local"));
        auto dispatcher = std::make_shared<quovanta::commands::Dispatcher>(*app);
        shell->set_command_handler([this, dispatcher](Invocation invocation, Reply reply) {
            if (invocation.command == "painted") {
                painted.insert(invocation.caller.webview_label);
                reply.ok("null");
                return;
            }
            dispatcher->dispatch(std::move(invocation), std::move(reply));
        });
        quovanta::commands::watch_application_windows(*app);
        if (!open_plain("main", "quovanta-app://localhost/host.html")) failure = "the host page did not load";
    }
    ~Desktop() {
        if (shell) {
            shell->set_command_handler({});
            runtime.reset();
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            shell->set_destroyed_handler({});
            app.reset();
            shell.reset();
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    bool loaded(const std::string& webview) {
        std::optional<base::Result<void>> result;
        shell->when_loaded(webview, [&](base::Result<void> outcome) { result = std::move(outcome); });
        return pump_until([&] { return result.has_value(); }) && *result;
    }
    bool open_plain(const std::string& label, const std::string& url) {
        return shell->create_window(WindowOptions{.label = label, .title = label, .size = {800, 600}, .url = url}) &&
               shell->show(label) && loaded(label);
    }
    // The async body's answer in the page of `webview`, and how long it took.
    std::optional<Clock::duration> timed(const std::string& webview, const std::string& body) {
        std::optional<Answer> answer;
        const auto start = Clock::now();
        shell->call_async(webview, body, [&](Answer value) { answer = std::move(value); });
        if (!pump_until([&] { return answer.has_value(); }) || !*answer) return std::nullopt;
        return Clock::now() - start;
    }
};

Desktop& desktop() {
    static Desktop made;
    return made;
}

// Fetches of the 1 MiB file by a page of the scheme that serves it.
void fetch_case(benchmark::State& state, const std::string& page, const std::string& file) {
    auto& d = desktop();
    if (!d.failure.empty()) return state.SkipWithError(d.failure.c_str());
    const std::string label = "fetch-" + std::to_string(state.range(0));
    // An application's window, so that the local-file scheme knows whose
    // page asks.
    d.app->services().windows.register_window(label, std::string(kApp));
    if (!d.open_plain(label, page)) return state.SkipWithError("the page did not load");
    const std::string body = "const r = await fetch('" + file +
                             "'); const b = await r.arrayBuffer();"
                             " if (b.byteLength !== " +
                             std::to_string(kFileBytes) +
                             ") throw new Error('short: ' + b.byteLength + ' ' + r.status); return b.byteLength;";
    for (auto _ : state) {
        auto took = d.timed(label, body);
        if (!took) {
            state.SkipWithError("the fetch failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    d.app->services().windows.unregister_window(label);
    (void)d.shell->destroy(label);
}

void PackageFile1MiB(benchmark::State& state) {
    fetch_case(state, "quovanta-ui://" + std::string(kApp) + "/index.html",
               "quovanta-ui://" + std::string(kApp) + "/big.bin");
}
BENCHMARK(PackageFile1MiB)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void LocalFile1MiB(benchmark::State& state) {
    const auto local = fs::canonical(desktop().root / "local");
    const auto url = [](const fs::path& p) {
        return "asset://localhost/" + quovanta::application::encode_url_component(p.string());
    };
    fetch_case(state, url(local / "index.html"), url(local / "big.bin"));
}
BENCHMARK(LocalFile1MiB)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// A window of the application on its package page, opened by the window
// service as the open command does; its id.
std::optional<std::string> open_application_window(Desktop& d, const std::string& page, window::WindowFrame frame,
                                                   std::optional<std::string> view_id) {
    auto id = window::new_window_id();
    if (!id) return std::nullopt;
    window::WindowPlan plan{.application_id = std::string(kApp),
                            .window_id = *id,
                            .title = "Bench",
                            .url = "quovanta-ui://" + std::string(kApp) + "/" + page,
                            .request = {}};
    plan.request.entry = "./" + page;
    plan.request.frame = frame;
    plan.request.view_id = std::move(view_id);
    if (!window::create_window(*d.shell, d.app->services().windows, plan)) return std::nullopt;
    return *id;
}

// From the open to the first frame of every page web view of the window.
template <class Open>
void first_paint_case(benchmark::State& state, Open open) {
    auto& d = desktop();
    if (!d.failure.empty()) return state.SkipWithError(d.failure.c_str());
    quovanta_bench::Latencies latencies;
    for (auto _ : state) {
        d.painted.clear();
        const auto start = Clock::now();
        auto waited = open();
        if (!waited) {
            state.SkipWithError("the window could not be opened");
            break;
        }
        const auto& [label, views] = *waited;
        if (!pump_until([&] { return d.painted.size() == views; })) {
            state.SkipWithError("the window did not paint");
            break;
        }
        const auto took = Clock::now() - start;
        latencies.add(took);
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        (void)d.shell->destroy(label);
    }
    latencies.report(state);
}

void FramedWindowFirstPaint(benchmark::State& state) {
    auto& d = desktop();
    first_paint_case(state, [&d]() -> std::optional<std::pair<std::string, std::size_t>> {
        auto id = open_application_window(d, "paint.html", window::WindowFrame::Quovanta, std::nullopt);
        if (!id) return std::nullopt;
        return std::pair{*id, std::size_t{1}};
    });
}
BENCHMARK(FramedWindowFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A bare window on the application's paint page, as one GTK window with one
// web view; its label and the web views that will paint.
std::optional<std::pair<std::string, std::size_t>> open_plain_window(Desktop& d, int number) {
    const std::string label = "plain-" + std::to_string(number);
    if (!d.shell->create_window(WindowOptions{.label = label,
                                              .title = "Bench",
                                              .size = {800, 600},
                                              .url = "quovanta-ui://" + std::string(kApp) + "/paint.html"}) ||
        !d.shell->show(label))
        return std::nullopt;
    return std::pair{label, std::size_t{1}};
}

void PlainWindowFirstPaint(benchmark::State& state) {
    auto& d = desktop();
    int opened = 0;
    first_paint_case(state, [&d, &opened] { return open_plain_window(d, opened++); });
}
BENCHMARK(PlainWindowFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Once the window has painted and settled (a second of its loop), the PSS
// of the web processes it added; they are gone again before the next.
template <class Open>
void memory_case(benchmark::State& state, Open open) {
    auto& d = desktop();
    if (!d.failure.empty()) return state.SkipWithError(d.failure.c_str());
    const int self = static_cast<int>(::getpid());
    double pss = 0, processes = 0;
    for (auto _ : state) {
        const auto before = quovanta_bench::processes_below(self, "WebKitWebProces");
        d.painted.clear();
        const auto start = Clock::now();
        auto waited = open();
        if (!waited || !pump_until([&] { return d.painted.size() == waited->second; })) {
            state.SkipWithError("the window did not paint");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        const auto settle = Clock::now() + std::chrono::seconds(1);
        pump_until([&] { return Clock::now() >= settle; });
        std::set<int> added;
        for (int pid : quovanta_bench::processes_below(self, "WebKitWebProces"))
            if (!before.contains(pid)) added.insert(pid);
        pss += quovanta_bench::pss_mib(added);
        processes += static_cast<double>(added.size());
        (void)d.shell->destroy(waited->first);
        pump_until([&] {
            for (int pid : quovanta_bench::processes_below(self, "WebKitWebProces"))
                if (added.contains(pid)) return false;
            return true;
        });
    }
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["pss_mib"] = pss / n;
    state.counters["web_processes"] = processes / n;
}

void FramedWindowMemory(benchmark::State& state) {
    auto& d = desktop();
    memory_case(state, [&d]() -> std::optional<std::pair<std::string, std::size_t>> {
        auto id = open_application_window(d, "paint.html", window::WindowFrame::Quovanta, std::nullopt);
        if (!id) return std::nullopt;
        return std::pair{*id, std::size_t{1}};
    });
}
BENCHMARK(FramedWindowMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void PlainWindowMemory(benchmark::State& state) {
    auto& d = desktop();
    int opened = 100;
    memory_case(state, [&d, &opened] { return open_plain_window(d, opened++); });
}
BENCHMARK(PlainWindowMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void TwoViewWindowMemory(benchmark::State& state) {
    auto& d = desktop();
    int opened = 0;
    memory_case(state, [&d, &opened]() -> std::optional<std::pair<std::string, std::size_t>> {
        const std::string label = "two-" + std::to_string(opened++);
        if (!d.shell->create_window(WindowOptions{.label = label,
                                                  .webview_label = "frame-" + label,
                                                  .title = "Bench",
                                                  .size = {800, 600},
                                                  .frameless = true,
                                                  .url = "quovanta-app://localhost/strip.html"}) ||
            !d.shell->add_lower_webview(label, LowerWebView{.webview_label = "content-" + label,
                                                            .top_height = window::kFrameHeight,
                                                            .url = "quovanta-ui://" + std::string(kApp) +
                                                                   "/paint.html"}) ||
            !d.shell->show(label))
            return std::nullopt;
        return std::pair{label, std::size_t{2}};
    });
}
BENCHMARK(TwoViewWindowMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One interactive window's view, open for the round-trip cases.
const std::string& view_window() {
    static const std::string id = [] {
        auto& d = desktop();
        if (!d.failure.empty()) return std::string();
        auto made = open_application_window(d, "view.html", window::WindowFrame::Native, "bench");
        if (!made || !d.loaded(*made)) return std::string();
        return *made;
    }();
    return id;
}

void round_trip_case(benchmark::State& state, const std::string& body) {
    const auto& id = view_window();
    if (id.empty()) return state.SkipWithError("the view's window did not open");
    quovanta_bench::Latencies latencies;
    for (auto _ : state) {
        auto took = desktop().timed(id, body);
        if (!took) {
            state.SkipWithError("the round trip failed");
            break;
        }
        latencies.add(*took);
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
    }
    latencies.report(state);
}

void ViewMessageRoundTrip(benchmark::State& state) { round_trip_case(state, "await window.roundTrip(); return 1;"); }
BENCHMARK(ViewMessageRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

void ViewConnectRoundTrip(benchmark::State& state) {
    round_trip_case(state, "await window.quovanta.invoke('application_window_view_connect', null); return 1;");
}
BENCHMARK(ViewConnectRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
