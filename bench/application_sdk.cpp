// The installed applications' SDK services next to the plain tools that do
// the least of the same work, each pair measured in turns in one run:
//
// - FsReadText/<bytes>: `application_fs_read_text` of a 4 KiB and a 16 MiB
//   file called from a page through the real bridge (WebKitGTK on an Xvfb
//   of the benchmark's own, the program's dispatcher), a large text then
//   fetched from its address by a frame of the application's origin, as
//   the SDK fetches it, the page timing a batch of calls; next to a bare
//   WebKitGTK view (a web context of its own, no program) whose page
//   fetches the same file's text from a URI scheme handler that reads it,
//   and to `cat` of the same file to /dev/null, started as a program each
//   time. Counters: "bridge_ms", "bare_ms", "cat_ms" per read, "ratio"
//   (bridge to bare).
// - AtomicWrite: `sdk::fs::write_text_atomic` of 64 KiB next to a write of
//   a temporary file, fsync, rename and fsync of the folder (the same
//   durability, done by hand).
// - TerminalOutput100MiB: 100 MiB written into an application terminal's
//   pty and delivered as its output events, next to reading the same
//   program's output from a pty directly.
// - HttpRequest16MiB: `application_http_request` of a 16 MiB body (the
//   bound) from host-sim's web server, called from the same page and its
//   body's bytes taken as the SDK takes them (fetched from its address, or
//   decoded from Base64 inline), next to curl against the same URL.

#include "desktop/src/context/context.hpp"
#include "desktop/src/main/application.hpp"
#include "desktop/src/main/assembly.hpp"
#include "desktop/src/main/embedded_assets.hpp"
#include "desktop/src/packages/application/protocol.hpp"
#include "desktop/src/sdk/events.hpp"
#include "desktop/src/sdk/fs.hpp"
#include "desktop/src/sdk/http.hpp"
#include "desktop/src/sdk/terminal/service.hpp"

#include "platform/src/webview/gtk_shell.hpp"
#include "platform/tests/support/test_display.hpp"

#include "host-sim/testing/host_sim.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

#include <benchmark/benchmark.h>

#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <glib.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "bench-sdk-XXXXXX").string();
        path = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~Folder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

// Runs a program to its end, its output to /dev/null; whether it exited 0.
bool run_quietly(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void write_file(const fs::path& path, std::size_t size) {
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; i += 64) text[i] = '\n';
    std::ofstream(path, std::ios::binary) << text;
}

// Both sides' times over the runs: the SDK's side is the iteration's time;
// the counters are each side's mean per run and the ratio of the sums.
struct Turns {
    double ours = 0;
    double reference = 0;
    void add(benchmark::State& state, double ours_ms, double reference_ms) {
        ours += ours_ms;
        reference += reference_ms;
        state.SetIterationTime(ours_ms / 1000);
    }
    void report(benchmark::State& state, const char* ours_name, const char* reference_name) const {
        const double runs = static_cast<double>(state.iterations());
        state.counters[ours_name] = ours / runs;
        state.counters[reference_name] = reference / runs;
        state.counters["ratio"] = ours / reference;
    }
};

// ---------------------------------------------------------------------------
// The bridge: the program assembled on the GTK shell, its shell view a page
// that times a batch of calls.

constexpr std::string_view kApplication = "dev.bench.files";

// The program's page: each call's answer, a text or an HTTP record, taken
// as the SDK takes it: inline, or fetched from its address by the reader,
// a frame of the application's origin (where the SDK's worker runs).
constexpr std::string_view kPage = R"html(<!doctype html><html><head><script>
const waiting = new Map();
let asked = 0;
addEventListener('message', (event) => { const done = waiting.get(event.data.id); waiting.delete(event.data.id); done(event.data.size); });
const fetched = (address, kind) => new Promise((resolve) => {
  const id = ++asked;
  waiting.set(id, resolve);
  document.getElementById('reader').contentWindow.postMessage({id, address, kind}, 'quovanta-ui://dev.bench.files');
});
const calls = {
  text: async (path) => {
    const answer = await window.quovanta.invoke('application_fs_read_text', {applicationId: 'dev.bench.files', request: {path}});
    return typeof answer === 'string' ? answer.length : fetched(answer.bodyUrl, 'text');
  },
  http: async (url) => {
    const answer = await window.quovanta.invoke('application_http_request', {applicationId: 'dev.bench.files', request: {url}});
    return typeof answer.bodyUrl === 'string' ? fetched(answer.bodyUrl, 'bytes') : Uint8Array.fromBase64(answer.bodyBase64).length;
  },
};
window.readBatch = async (kind, target, count) => {
  const started = performance.now();
  let size = 0;
  for (let i = 0; i < count; ++i) size += await calls[kind](target);
  window.result = JSON.stringify({ms: performance.now() - started, size});
};
</script></head><body><iframe id="reader" src="quovanta-ui://dev.bench.files/reader.html"></iframe></body></html>)html";

// The reader: the SDK's fetch and decoding of an address.
constexpr std::string_view kReader = R"html(<!doctype html><html><head><script>
const decoder = new TextDecoder('utf-8', {ignoreBOM: true});
addEventListener('message', async (event) => {
  const body = await (await fetch(event.data.address)).arrayBuffer();
  const size = event.data.kind === 'text' ? decoder.decode(body).length : new Uint8Array(body).length;
  event.source.postMessage({id: event.data.id, size}, event.origin);
});
</script></head><body></body></html>)html";

// The bare view's page: the same text fetched from its scheme and decoded.
constexpr std::string_view kBarePage = R"html(<!doctype html><html><head><script>
const decoder = new TextDecoder('utf-8', {ignoreBOM: true});
window.readBatch = async (kind, path, count) => {
  const started = performance.now();
  let size = 0;
  for (let i = 0; i < count; ++i)
    size += decoder.decode(await (await fetch('bare://files/read?' + encodeURIComponent(path))).arrayBuffer()).length;
  window.result = JSON.stringify({ms: performance.now() - started, size});
};
</script></head><body>bare</body></html>)html";

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// The page's milliseconds for `count` calls of `kind` on `target`, and the
// sizes summed, from a page with `readBatch`; `evaluate` runs a script in
// it and gives its value as text (none on a failure).
template <class Evaluate>
std::optional<std::pair<double, double>> timed_batch(Evaluate&& evaluate, const std::string& kind,
                                                     const std::string& target, int count) {
    (void)evaluate("window.result = undefined; window.readBatch(" + quoted(kind) + ", " + quoted(target) + ", " +
                   std::to_string(count) + "); 0");
    for (;;) {
        auto got = evaluate("window.result === undefined ? 0 : window.result");
        if (!got) return std::nullopt;
        if (*got != "0") {
            // {"ms":..,"size":..}, as JSON text or quoted once more.
            const auto ms = got->find("ms");
            const auto size = got->find("size");
            if (ms == std::string::npos || size == std::string::npos) return std::nullopt;
            const auto number = [&](std::size_t at) {
                return std::strtod(got->c_str() + got->find(':', at) + 1, nullptr);
            };
            return std::pair{number(ms), number(size)};
        }
        // A short sleep between looks: the page runs meanwhile.
        g_usleep(500);
    }
}

// The X server and bus of the bridge case, ended before the process ends
// (main leaves the web view's threads to the process's end).
platform::testing::TestDisplay& bridge_display() {
    static auto* display = new platform::testing::TestDisplay;
    return *display;
}

class BridgeProgram {
public:
    static BridgeProgram* get() {
        static BridgeProgram* program = [] {
            auto* made = new BridgeProgram;
            if (!made->ready_) {
                delete made;
                return static_cast<BridgeProgram*>(nullptr);
            }
            return made;
        }();
        return program;
    }

    // The page's milliseconds for `count` calls ("text" of a file, "http"
    // of a URL), and the sizes summed; none when the page did not answer.
    std::optional<std::pair<double, double>> batch(const std::string& kind, const std::string& target, int count) {
        return timed_batch([this](const std::string& script) { return evaluate(script); }, kind, target, count);
    }

private:
    BridgeProgram() {
        auto& display = bridge_display();
        if (!display.start(std::chrono::seconds(30))) return;
        setenv("DISPLAY", display.display().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", display.bus_address().c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        namespace wv = platform::webview;
        std::ofstream(folder_.path / "reader.html") << kReader;
        auto shell = wv::GtkShell::create(wv::GtkShellOptions{
            .data_folder = (folder_.path / "webview").string(),
            .schemes = {wv::Scheme{std::string(quovanta::context::kPageScheme),
                                   [](const wv::AssetRequest&) {
                                       return wv::Asset{.bytes = std::string(kPage),
                                                        .mime = "text/html",
                                                        .status = 200,
                                                        .headers = {}};
                                   }},
                        // The application's scheme as the program serves it.
                        wv::Scheme{std::string(quovanta::context::kApplicationAssetScheme),
                                   [this](const wv::AssetRequest& request) {
                                       static const quovanta::application::protocol::SdkModules no_modules;
                                       if (!app_) return quovanta::application::protocol::text_response(404, "not yet");
                                       auto& services = app_->services();
                                       if (auto body = services.answer_bodies.serve(request)) return std::move(*body);
                                       return quovanta::application::protocol::serve_application_asset(
                                           services.registry, no_modules, request);
                                   }}}});
        if (!shell) return;
        shell_ = std::move(*shell);
        app_.emplace(*shell_, runtime_.executor());
        if (!quovanta::assemble(*app_, quovanta::context::create_context(quovanta::EmbeddedAssetTable{}), {})) return;
        quovanta::application::RegisteredPackages packages;
        packages.emplace(std::string(kApplication), quovanta::application::RegisteredApplicationPackage{
                                                        .name = "files",
                                                        .root = folder_.path,
                                                        .main_directory = folder_.path,
                                                        .permissions = {"fs:readWrite", "http:request"}});
        if (!app_->services().registry.replace_all(std::move(packages))) return;
        auto http = quovanta::app::build_http_service();
        if (!http) return;
        app_->services().http = std::move(*http);
        std::optional<bool> loaded;
        shell_->when_loaded("main", [&](base::Result<void> outcome) { loaded = outcome.has_value(); });
        while (!loaded) g_main_context_iteration(nullptr, TRUE);
        ready_ = *loaded;
    }

    std::optional<std::string> evaluate(const std::string& script) {
        std::optional<platform::webview::Answer> answer;
        shell_->evaluate("main", script, [&](platform::webview::Answer value) { answer = std::move(value); });
        while (!answer) g_main_context_iteration(nullptr, TRUE);
        if (!*answer) return std::nullopt;
        return **answer;
    }

    Folder folder_;
    std::unique_ptr<platform::webview::GtkShell> shell_;
    base::async::Runtime runtime_{base::async::Runtime::Options{.worker_threads = 2}};
    std::optional<quovanta::app::Application> app_;
    bool ready_ = false;
};

// A bare WebKitGTK view beside the program: a web context of its own whose
// scheme "bare" serves the view's page and, for "/read?<path>", the file's
// text read whole and handed to WebKit without a copy; no program code.
class BareView {
public:
    static BareView* get() {
        static BareView* view = [] {
            auto* made = new BareView;
            if (!made->ready_) {
                delete made;
                return static_cast<BareView*>(nullptr);
            }
            return made;
        }();
        return view;
    }

    std::optional<std::pair<double, double>> batch(const std::string& path, int count) {
        return timed_batch([this](const std::string& script) { return evaluate(script); }, "text", path, count);
    }

private:
    BareView() {
        WebKitWebContext* context = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(context, "bare", &BareView::serve, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
        g_object_unref(context);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
        gtk_widget_show_all(window);
        bool loaded = false;
        const gulong watch = g_signal_connect(view_, "load-changed",
                                              G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                                                  if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                                              }),
                                              &loaded);
        webkit_web_view_load_uri(view_, "bare://files/index.html");
        while (!loaded) g_main_context_iteration(nullptr, TRUE);
        g_signal_handler_disconnect(view_, watch);
        ready_ = true;
    }

    static void serve(WebKitURISchemeRequest* request, gpointer) {
        const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        auto* body = new std::string;
        const char* type = "text/html";
        if (const auto query = uri.find("/read?"); query != std::string_view::npos) {
            char* path = g_uri_unescape_string(std::string(uri.substr(query + 6)).c_str(), nullptr);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            g_free(path);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0) {
                body->resize(static_cast<std::size_t>(st.st_size));
                std::size_t got = 0;
                while (got < body->size()) {
                    const ssize_t n = ::read(fd, body->data() + got, body->size() - got);
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
                body->resize(got);
            }
            if (fd >= 0) ::close(fd);
            type = "text/plain; charset=utf-8";
        } else {
            *body = kBarePage;
        }
        const auto size = static_cast<gint64>(body->size());
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        webkit_uri_scheme_response_set_content_type(response, type);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    std::optional<std::string> evaluate(const std::string& script) {
        struct Outcome {
            bool done = false;
            std::optional<std::string> text;
        } outcome;
        webkit_web_view_evaluate_javascript(
            view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                if (JSCValue* value =
                        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
                    char* text = jsc_value_to_string(value);
                    out->text = text;
                    g_free(text);
                    g_object_unref(value);
                }
                out->done = true;
            },
            &outcome);
        while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
        return outcome.text;
    }

    WebKitWebView* view_ = nullptr;
    bool ready_ = false;
};

void FsReadText(benchmark::State& state) {
    auto* program = BridgeProgram::get();
    auto* bare = program ? BareView::get() : nullptr;
    if (!bare) return state.SkipWithError("the web view could not start (Xvfb and WebKitGTK: scripts/setup.sh)");
    Folder work;
    const auto size = static_cast<std::size_t>(state.range(0));
    const fs::path file = work.path / "read.txt";
    write_file(file, size);
    // A batch long enough for the page's clock.
    const int batch = size <= 4096 ? 200 : 4;
    Turns turns;
    double cat_total = 0;
    for (auto _ : state) {
        auto read = program->batch("text", file.string(), batch);
        if (!read || read->second != double(size) * batch) return state.SkipWithError("the bridge read failed");
        const double bridge_ms = read->first / batch;
        auto bare_read = bare->batch(file.string(), batch);
        if (!bare_read || bare_read->second != double(size) * batch) return state.SkipWithError("the bare read failed");
        const auto started = Clock::now();
        for (int i = 0; i < batch; ++i)
            if (!run_quietly({"cat", file.string()})) return state.SkipWithError("cat failed");
        cat_total += Millis(Clock::now() - started).count() / batch;
        turns.add(state, bridge_ms, bare_read->first / batch);
    }
    turns.report(state, "bridge_ms", "bare_ms");
    state.counters["cat_ms"] = cat_total / static_cast<double>(state.iterations());
}

BENCHMARK(FsReadText)->Arg(4 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

// ---------------------------------------------------------------------------
// Atomic writes.

bool write_fsync_rename(const fs::path& target, const std::string& text) {
    const fs::path staged = target.string() + ".staged";
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(staged.c_str(), target.c_str()) != 0) return false;
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
}

void AtomicWrite(benchmark::State& state) {
    Folder work;
    const std::string texts[] = {std::string(64 << 10, 'a'), std::string(64 << 10, 'b')};
    constexpr int kBatch = 50;
    Turns turns;
    for (auto _ : state) {
        const auto started = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (!quovanta::sdk::fs::write_text_atomic(work.path / "sdk.txt", texts[i % 2], std::nullopt, std::nullopt))
                return state.SkipWithError("the SDK write failed");
        const auto middle = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (!write_fsync_rename(work.path / "plain.txt", texts[i % 2]))
                return state.SkipWithError("the plain write failed");
        const double sdk_ms = Millis(middle - started).count() / kBatch;
        const double plain_ms = Millis(Clock::now() - middle).count() / kBatch;
        turns.add(state, sdk_ms, plain_ms);
    }
    turns.report(state, "sdk_ms", "plain_ms");
}

BENCHMARK(AtomicWrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

// ---------------------------------------------------------------------------
// Terminal output.

constexpr std::size_t kTerminalBytes = std::size_t(100) << 20;
const std::string kProducer = "#!/bin/sh\nexec head -c " + std::to_string(kTerminalBytes) + " /dev/zero\n";

// Counts the output bytes of the events (all zero bytes: "0" each, comma
// separated) and notes the exit.
class CountingSink final : public quovanta::sdk::EventSink {
public:
    bool emit(std::string_view, std::string payload) override {
        const auto open = payload.find("\"data\":[");
        std::lock_guard lock(mutex_);
        if (open != std::string::npos) {
            const auto close = payload.find(']', open);
            if (close > open + 8) bytes_ += (close - open - 8 + 1) / 2;
        } else if (payload.find("\"kind\":\"exit\"") != std::string::npos) {
            exited_ = true;
            changed_.notify_all();
        }
        return true;
    }
    std::size_t wait_exit() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return exited_; });
        return bytes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t bytes_ = 0;
    bool exited_ = false;
};

// The same program on a pty of our own, its output read to the end.
std::size_t read_pty_directly(const fs::path& program) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(master);
        ::close(slave);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(slave);
    std::vector<char> buffer(64 << 10);
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(master, buffer.data(), buffer.size());
        if (n <= 0) break;  // EIO once the program and its pty end
        total += static_cast<std::size_t>(n);
    }
    ::close(master);
    int status = 0;
    ::waitpid(child, &status, 0);
    return total;
}

void TerminalOutput100MiB(benchmark::State& state) {
    Folder work;
    quovanta::application::ApplicationPackageRegistry registry;
    quovanta::application::RegisteredPackages packages;
    packages.emplace(
        "dev.bench.terminal",
        quovanta::application::RegisteredApplicationPackage{
            .name = "terminal", .root = work.path, .main_directory = work.path, .permissions = {"terminal:open"}});
    (void)registry.replace_all(std::move(packages));
    // The package's program that writes the output.
    const fs::path producer = work.path / "produce";
    std::ofstream(producer) << kProducer;
    fs::permissions(producer, fs::perms::owner_all);
    base::async::Runtime runtime{base::async::Runtime::Options{.worker_threads = 2}};
    Turns turns;
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>();
        quovanta::sdk::terminal::ApplicationTerminalService service(registry, sink);
        const auto started = Clock::now();
        auto id = service.start_terminal("dev.bench.terminal", {"produce", {}, "bench", 120, 40});
        if (!id) return state.SkipWithError(id.error().c_str());
        const std::size_t got = sink->wait_exit();
        const double events_ms = Millis(Clock::now() - started).count();
        runtime.block_on(service.stop_all_terminals());
        if (got < kTerminalBytes) return state.SkipWithError("the events missed output");
        const auto middle = Clock::now();
        if (read_pty_directly(producer) < kTerminalBytes) return state.SkipWithError("the pty read missed output");
        const double direct_ms = Millis(Clock::now() - middle).count();
        turns.add(state, events_ms, direct_ms);
    }
    turns.report(state, "events_ms", "pty_ms");
}

BENCHMARK(TerminalOutput100MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// ---------------------------------------------------------------------------
// HTTP.

void HttpRequest16MiB(benchmark::State& state) {
    auto* program = BridgeProgram::get();
    if (!program) return state.SkipWithError("the web view could not start (Xvfb and WebKitGTK: scripts/setup.sh)");
    auto sim = hostsim::testing::HostSim::start({.password_level = 0});
    if (!sim) return state.SkipWithError(sim.error().c_str());
    const std::size_t size = quovanta::sdk::http::kMaxBodyBytes;
    const std::string url =
        "http://127.0.0.1:" + std::to_string((*sim)->port("web")) + "/pages/bytes?size=" + std::to_string(size);
    Turns turns;
    for (auto _ : state) {
        auto answer = program->batch("http", url, 1);
        if (!answer || answer->second != double(size)) return state.SkipWithError("the SDK request failed");
        const double sdk_ms = answer->first;
        const auto middle = Clock::now();
        if (!run_quietly({"curl", "-sf", "-o", "/dev/null", url})) return state.SkipWithError("curl failed");
        const double curl_ms = Millis(Clock::now() - middle).count();
        turns.add(state, sdk_ms, curl_ms);
    }
    turns.report(state, "sdk_ms", "curl_ms");
    state.counters["hostsim_cpu_s"] = (*sim)->cpu_time().value_or(std::chrono::duration<double>(0)).count();
}

BENCHMARK(HttpRequest16MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
    base::log::init("QUOVANTA_BENCH_LOG", base::log::Level::Warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The web view's threads are left to the process's end.
    bridge_display().stop();
    std::fflush(nullptr);
    ::_exit(0);
}
