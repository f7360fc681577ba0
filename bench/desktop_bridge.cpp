// The invoke bridge's round trip as a page's script meets it: the program's
// splash page, served from the embedded asset table in the real GTK shell,
// awaits `window.quovanta.invoke` of a command that answers its arguments
// (the command handler's least work), beside a round trip of the same
// arguments through a MessageChannel inside the page (postMessage to the
// other port, which posts it back). Both are timed by the page's own clock
// (performance.now); each sample is the mean of a batch of round trips in
// a row, as WebKit coarsens that clock to whole milliseconds or so.
//
// The shell runs in this process on an X server and session bus of the
// benchmark's own.

#include "bench_support.hpp"

#include "desktop/src/main/embedded_assets.hpp"
#include "platform/src/webview/gtk_shell.hpp"
#include "platform/tests/support/test_display.hpp"

#include <glib.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace platform::webview;

constexpr int kBatch = 20;
constexpr int kSamples = 250;

// The display, the bus and the shell with the splash page loaded, for the
// whole run.
struct Page {
    Page() : data(quovanta_bench::temp_dir()) {
        if (!x.start(std::chrono::seconds(120))) {
            std::fputs("Xvfb or dbus-daemon did not start (scripts/setup.sh installs them)\n", stderr);
            std::abort();
        }
        ::setenv("DISPLAY", x.display().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", x.bus_address().c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        base::log::init("QUOVANTA_BENCH_LOG", base::log::Level::Warn);
        auto made = GtkShell::create(GtkShellOptions{
            .data_folder = data.string(),
            .schemes = {Scheme{"quovanta-app", quovanta::embedded_asset_table().source("quovanta-app://localhost")}}});
        if (!made) {
            std::fprintf(stderr, "no shell: %s\n", made.error()->display().c_str());
            std::abort();
        }
        shell = std::move(*made);
        // The benchmark's command answers its arguments; the page's own
        // commands (start_system and the like) get null.
        shell->set_command_handler([](Invocation invocation, Reply reply) {
            reply.ok(invocation.command == "bench_echo" ? std::move(invocation.args_json) : std::string("null"));
        });
        if (!shell->create_window(WindowOptions{.label = "splash",
                                                .title = "Starting Quovanta",
                                                .size = {520, 320},
                                                .frameless = true,
                                                .url = "quovanta-app://localhost/splash.html"}))
            std::abort();
        std::optional<base::Result<void>> loaded;
        shell->when_loaded("splash", [&](base::Result<void> r) { loaded = std::move(r); });
        while (!loaded) g_main_context_iteration(nullptr, TRUE);
        if (!*loaded || !shell->show("splash")) std::abort();
    }
    ~Page() {
        shell.reset();
        std::error_code ignored;
        fs::remove_all(data, ignored);
    }
    // Runs `body` as an async function in the page; its answer as JSON.
    boost::json::value run(const std::string& body) {
        std::optional<Answer> answer;
        shell->call_async("splash", body, [&](Answer a) { answer = std::move(a); });
        while (!answer) g_main_context_iteration(nullptr, TRUE);
        if (!*answer) {
            std::fprintf(stderr, "the page's script failed: %s\n", answer->error().c_str());
            std::abort();
        }
        return boost::json::parse(**answer);
    }
    platform::testing::TestDisplay x;
    fs::path data;
    std::unique_ptr<GtkShell> shell;
};

Page& page() {
    static Page p;
    return p;
}

// The page's script: `trip` is one round trip (an async function); a warm-up
// of a batch, then kSamples batches of kBatch in a row, each one's mean in
// milliseconds.
std::string batches(const std::string& trip) {
    return "const trip = " + trip + ";\n" +
           "const args = {path: '/home/user/project/file.txt', offset: 4096, text: 'x'.repeat(64)};\n"
           "for (let i = 0; i < " + std::to_string(kBatch) + "; ++i) await trip(args);\n"
           "const out = [];\n"
           "for (let s = 0; s < " + std::to_string(kSamples) + "; ++s) {\n"
           "  const start = performance.now();\n"
           "  for (let i = 0; i < " + std::to_string(kBatch) + "; ++i) await trip(args);\n"
           "  out.push((performance.now() - start) / " + std::to_string(kBatch) + ");\n"
           "}\n"
           "return out;";
}

void report(benchmark::State& state, const boost::json::value& samples) {
    quovanta_bench::Latencies latencies;
    double total = 0;
    for (const auto& v : samples.as_array()) {
        const double ms = v.to_number<double>();
        total += ms;
        latencies.add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double, std::milli>(ms)));
    }
    state.SetIterationTime(total * kBatch / 1000);
    state.counters["p50_us"] = latencies.percentile(0.50);
    state.counters["p99_us"] = latencies.percentile(0.99);
    state.counters["round_trips"] = static_cast<double>(samples.as_array().size() * kBatch);
}

void BridgeRoundTrip(benchmark::State& state) {
    for (auto _ : state) report(state, page().run(batches("(args) => window.quovanta.invoke('bench_echo', args)")));
}

void PostMessageRoundTrip(benchmark::State& state) {
    const std::string trip = R"js((() => {
  const channel = new MessageChannel();
  channel.port2.onmessage = (event) => channel.port2.postMessage(event.data);
  let answered = null;
  channel.port1.onmessage = (event) => answered(event.data);
  return (args) => new Promise((resolve) => { answered = resolve; channel.port1.postMessage(args); });
})())js";
    for (auto _ : state) report(state, page().run(batches(trip)));
}

}  // namespace

BENCHMARK(BridgeRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();
BENCHMARK(PostMessageRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();
BENCHMARK_MAIN();
