// The desktop program `quovanta` as a user meets it, each step beside what
// the same step costs without the program:
//  - from starting the program to the splash's first paint (its ground
//    colour on the screen where the splash stands), beside bench-bare-webview
//    showing the same page from the front end's build in a bare GTK +
//    WebKitGTK program (ProgramStartToSplashPaint, BareWebViewStartToPaint);
//  - from `start_system` (the splash's request, logged "starting the
//    subsystems") to the main window shown (logged after the hand-over),
//    beside supervisor-harness starting the same packages, from its
//    "starting" event to its "running" one (StartSystemToMainShown,
//    HarnessStartsThePackages);
//  - from a second start with a link to the running instance dispatching it
//    (logged "link dispatched"), and to the second start's exit (the
//    hand-over), beside starting /bin/true and bench-bare-glib, a program
//    that links GLib alone (SecondStartToLinkDispatched, StartBinTrue,
//    StartBareGlibProgram);
//  - from the exit request (SIGTERM, which asks as the tray's Quit does: the
//    subsystems drained and stopped) to the program's exit, beside the
//    harness's `stop` to its exit (QuitToExit, HarnessStop).
//  - what the program holds once idle after the hand-over (PSS of its own
//    process and of its WebKit processes, 3 s after the hand-over), and what
//    it held while the splash still showed beside the loaded main page,
//    beside bench-bare-webview showing the main page alone, 3 s after its
//    start (IdleProgramMemory, BareMainPageMemory); the PSS the splash's web
//    process held while it showed is what idle cost more before its page
//    was released at the hand-over.
// The program starts the build's own packages (the environment manager,
// the AI stand-in, the mount-SQL broker), with private XDG folders, on an X
// server and session bus of the benchmark's own. Its log on standard error
// is read as it comes; each line's time is the time it arrived.

#include "bench_programs.hpp"
#include "bench_support.hpp"
#include "web_memory.hpp"

#include "platform/src/process/child.hpp"
#include "platform/tests/support/test_display.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

// Last: Xlib defines macros (None, Status, Bool) the headers above would meet.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quovanta_bench;

constexpr auto kBudget = std::chrono::seconds(120);

// The splash as the program's configuration has it: 520 × 320, centred on
// the benchmark's 1280 × 800 screen; its page's ground is #10151f.
constexpr int kSplashWidth = 520, kSplashHeight = 320;
constexpr int kScreenWidth = 1280, kScreenHeight = 800;
constexpr unsigned long kSplashGround = 0x10151f;

// A valid library-copy link; the same each time, so that the running
// instance's queue holds it once.
constexpr const char* kLink = "quovanta://mount-copy/00000001/4d594c4942/2f612f62";

// The display and the bus for the whole run, and a connection to the display
// that reads the screen's pixels.
struct Screen {
    Screen() {
        if (!x.start(kBudget)) {
            std::fputs("Xvfb or dbus-daemon did not start (scripts/setup.sh installs them)\n", stderr);
            std::abort();
        }
        connection = XOpenDisplay(x.display().c_str());
        if (!connection) std::abort();
    }
    // The colour of one pixel of the screen (0xRRGGBB).
    unsigned long pixel(int px, int py) {
        XImage* image = XGetImage(connection, DefaultRootWindow(connection), px, py, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0;
        const unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        return value;
    }
    // Waits until the pixel just inside the splash's top-left corner shows
    // the page's ground; false when the budget ran out.
    bool await_splash_paint() {
        const int px = (kScreenWidth - kSplashWidth) / 2 + 8, py = (kScreenHeight - kSplashHeight) / 2 + 8;
        const auto until = Clock::now() + kBudget;
        while (Clock::now() < until) {
            if (pixel(px, py) == kSplashGround) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return false;
    }
    platform::testing::TestDisplay x;
    Display* connection = nullptr;
};

Screen& screen() {
    static Screen s;
    return s;
}

// Private folders for the program (its settings, web data, runtime folder),
// kept for one benchmark case, so that starts after the first meet a
// profile that exists as a user's does.
struct Home {
    Home() : root(temp_dir()) {
        for (const char* name : {"data", "config", "cache", "run", "home"}) fs::create_directories(root / name);
        fs::permissions(root / "run", fs::perms::owner_all);
    }
    ~Home() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::vector<std::pair<std::string, std::string>> environment() const {
        Screen& s = screen();
        return {{"XDG_DATA_HOME", (root / "data").string()},
                {"XDG_CONFIG_HOME", (root / "config").string()},
                {"XDG_CACHE_HOME", (root / "cache").string()},
                {"XDG_RUNTIME_DIR", (root / "run").string()},
                {"HOME", (root / "home").string()},
                {"DISPLAY", s.x.display()},
                {"DBUS_SESSION_BUS_ADDRESS", s.x.bus_address()},
                {"GDK_BACKEND", "x11"},
                {"NO_AT_BRIDGE", "1"},
                {"QUOVANTA_LOG", "info"},
                {"YVO_BIND_ADDRESS", "127.0.0.1:0"}};
    }
    // A subsystem package that is ready only after `ready_after_ms`, so that
    // the splash stays shown until then.
    void add_slow_package(int ready_after_ms) const {
        const fs::path dir = root / "data/Quovanta/subsystems/slow";
        fs::create_directories(dir);
        fs::copy_file(FAKE_SUBSYSTEM_BINARY, dir / "fake-subsystem", fs::copy_options::overwrite_existing);
        std::ofstream(dir / "quovanta.subsystem.json")
            << R"({"id":"slow","name":"slow","version":"0.0.1","protocolVersion":1,"executable":"./fake-subsystem",)"
            << R"("messaging":true,"arguments":["--id","slow","--ready-after",")" << ready_after_ms << "\"]}\n";
    }
    fs::path root;
};

// A started program whose standard error is read line by line on a thread
// of its own, each line with the time it arrived.
class LoggedProgram {
public:
    LoggedProgram(const std::string& path, std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::string>> env) {
        auto c = platform::process::spawn({.program = path,
                                           .arguments = std::move(args),
                                           .environment = std::move(env),
                                           .stdin_mode = platform::process::StreamMode::Null,
                                           .stdout_mode = platform::process::StreamMode::Null,
                                           .stderr_mode = platform::process::StreamMode::Pipe});
        if (!c) {
            std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), c.error()->display().c_str());
            std::abort();
        }
        child_ = std::move(*c);
        make_blocking(child_.stderr_fd.get());
        reader_ = std::thread([this] { read(); });
    }
    ~LoggedProgram() {
        if (!reaped_) {
            platform::process::signal_group(child_.pid, SIGKILL);
            (void)wait();
        }
        if (reader_.joinable()) reader_.join();
    }
    // When the `nth` line (from 0) holding `text` arrived; none when the
    // program's log ended or the budget ran out first.
    std::optional<Clock::time_point> await(std::string_view text, std::size_t nth = 0) {
        std::unique_lock lock(mutex_);
        const auto until = Clock::now() + kBudget;
        for (;;) {
            std::size_t seen = 0;
            for (const auto& [at, line] : lines_)
                if (line.find(text) != std::string::npos && seen++ == nth) return at;
            if (ended_ || cv_.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
        }
    }
    void signal(int number) { ::kill(child_.pid, number); }
    int pid() const { return static_cast<int>(child_.pid); }
    // Waits for the program's end; its exit status.
    int wait() {
        reaped_ = true;
        int status = 0;
        while (::waitpid(child_.pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
    // The end of the log, for an error's message.
    std::string tail() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (std::size_t i = lines_.size() > 8 ? lines_.size() - 8 : 0; i < lines_.size(); ++i)
            out += lines_[i].second + "\n";
        return out;
    }

private:
    void read() {
        LineReader in(child_.stderr_fd.get());
        while (auto line = in.next()) {
            const auto at = Clock::now();
            std::lock_guard lock(mutex_);
            lines_.emplace_back(at, std::move(*line));
            cv_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }
    platform::process::Child child_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
    bool ended_ = false;
    bool reaped_ = false;
};

std::unique_ptr<LoggedProgram> start_program(const Home& home, std::vector<std::string> args = {}) {
    return std::make_unique<LoggedProgram>(QUOVANTA_BINARY, std::move(args), home.environment());
}

constexpr std::string_view kHandedOver = "handed over to the main window";

// Asks the program to exit and waits for its end; the time that took.
Clock::duration quit(LoggedProgram& program) {
    const auto start = Clock::now();
    program.signal(SIGTERM);
    (void)program.wait();
    return Clock::now() - start;
}

std::unique_ptr<Program> start_harness(const Home& home) {
    return std::make_unique<Program>(HARNESS_BINARY, std::vector<std::string>{"--resource-dir", RESOURCE_DIR},
                                     home.environment());
}

// Each figure in milliseconds: its median as the iteration time's witness
// (p50_ms), and the slowest (max_ms).
void report_ms(benchmark::State& state, Latencies& latencies, const std::string& prefix = "") {
    state.counters[prefix + "p50_ms"] = latencies.percentile(0.5) / 1000;
    state.counters[prefix + "max_ms"] = latencies.percentile(1.0) / 1000;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One iteration's figure: its time, and a sample among the case's.
void record(benchmark::State& state, Latencies& latencies, Clock::duration took) {
    state.SetIterationTime(seconds(took));
    latencies.add(took);
}

void ProgramStartToSplashPaint(benchmark::State& state) {
    Home home;
    // The build's packages alone are running before the splash page has
    // painted: the main window would cover it. A slow one keeps it shown.
    home.add_slow_package(3000);
    Latencies latencies, shown;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto program = start_program(home);
        if (!screen().await_splash_paint()) {
            state.SkipWithError(("the splash was never painted:\n" + program->tail()).c_str());
            break;
        }
        const auto painted = Clock::now() - start;
        record(state, latencies, painted);
        if (auto at = program->await("the splash window is shown")) shown.add(*at - start);
        (void)program->await(kHandedOver);
        (void)quit(*program);
    }
    report_ms(state, latencies);
    // The program's share before the web view's: start to the splash window
    // shown (its page still loading).
    report_ms(state, shown, "window_shown_");
}

void BareWebViewStartToPaint(benchmark::State& state) {
    Home home;
    Latencies latencies;
    for (auto _ : state) {
        const auto start = Clock::now();
        LoggedProgram bare(BARE_WEBVIEW_BINARY,
                           {WEB_DIST_DIR, "splash.html", std::to_string(kSplashWidth), std::to_string(kSplashHeight),
                            (home.root / "data").string()},
                           home.environment());
        if (!screen().await_splash_paint()) {
            state.SkipWithError(("the bare web view never painted:\n" + bare.tail()).c_str());
            break;
        }
        const auto painted = Clock::now() - start;
        record(state, latencies, painted);
        bare.signal(SIGTERM);
        (void)bare.wait();
    }
    report_ms(state, latencies);
}

void StartSystemToMainShown(benchmark::State& state) {
    Home home;
    Latencies shown, running;
    for (auto _ : state) {
        auto program = start_program(home);
        const auto requested = program->await("starting the subsystems");
        const auto started = program->await("the subsystems are running");
        const auto handed = program->await(kHandedOver);
        if (!requested || !started || !handed) {
            state.SkipWithError(("the start did not reach the main window:\n" + program->tail()).c_str());
            break;
        }
        record(state, shown, *handed - *requested);
        running.add(*started - *requested);
        (void)quit(*program);
    }
    report_ms(state, shown);
    // The supervisor's share: start_system to every subsystem running.
    report_ms(state, running, "running_");
}

void HarnessStartsThePackages(benchmark::State& state) {
    Home home;
    Latencies latencies;
    for (auto _ : state) {
        auto harness = start_harness(home);
        if (!harness->until(R"("kind":"starting")")) {
            state.SkipWithError("the harness did not start");
            break;
        }
        const auto start = Clock::now();
        if (!harness->until(R"({"kind":"running"})")) {
            state.SkipWithError("the harness's packages did not start");
            break;
        }
        const auto took = Clock::now() - start;
        record(state, latencies, took);
        harness->drain_until(R"({"kind":"stopped"})");
        harness->send("stop\n");
        harness->wait_drained();
        (void)harness->wait();
    }
    report_ms(state, latencies);
}

// Starts a program with no streams and waits for its end; how long it took.
Clock::duration run_to_end(const std::string& path, std::vector<std::string> args,
                           std::vector<std::pair<std::string, std::string>> env = {}) {
    const auto start = Clock::now();
    auto c = platform::process::spawn({.program = path,
                                       .arguments = std::move(args),
                                       .environment = std::move(env),
                                       .stdin_mode = platform::process::StreamMode::Null,
                                       .stdout_mode = platform::process::StreamMode::Null,
                                       .stderr_mode = platform::process::StreamMode::Null});
    if (!c) std::abort();
    int status = 0;
    while (::waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Clock::now() - start;
}

void SecondStartToLinkDispatched(benchmark::State& state) {
    Home home;
    auto first = start_program(home);
    if (!first->await(kHandedOver)) {
        state.SkipWithError(("the first start did not reach the main window:\n" + first->tail()).c_str());
        return;
    }
    Latencies dispatched, ended;
    std::size_t links = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto second = run_to_end(QUOVANTA_BINARY, {kLink}, home.environment());
        const auto at = first->await("link dispatched", links++);
        if (!at) {
            state.SkipWithError(("the link was not dispatched:\n" + first->tail()).c_str());
            break;
        }
        record(state, dispatched, *at - start);
        ended.add(second);
    }
    report_ms(state, dispatched);
    // The second start's own life, to its exit.
    report_ms(state, ended, "second_exit_");
    (void)quit(*first);
}

void StartBinTrue(benchmark::State& state) {
    Latencies latencies;
    for (auto _ : state) {
        const auto took = run_to_end("/bin/true", {});
        record(state, latencies, took);
    }
    report_ms(state, latencies);
}

void StartBareGlibProgram(benchmark::State& state) {
    Home home;
    Latencies latencies;
    for (auto _ : state) {
        const auto took = run_to_end(BARE_GLIB_BINARY, {}, home.environment());
        record(state, latencies, took);
    }
    report_ms(state, latencies);
}

void QuitToExit(benchmark::State& state) {
    Home home;
    Latencies latencies;
    for (auto _ : state) {
        auto program = start_program(home);
        if (!program->await(kHandedOver)) {
            state.SkipWithError(("the start did not reach the main window:\n" + program->tail()).c_str());
            break;
        }
        const auto took = quit(*program);
        record(state, latencies, took);
    }
    report_ms(state, latencies);
}

void HarnessStop(benchmark::State& state) {
    Home home;
    Latencies latencies;
    for (auto _ : state) {
        auto harness = start_harness(home);
        if (!harness->until(R"({"kind":"running"})")) {
            state.SkipWithError("the harness's packages did not start");
            break;
        }
        harness->drain_until(R"({"kind":"stopped"})");
        const auto start = Clock::now();
        harness->send("stop\n");
        harness->wait_drained();
        (void)harness->wait();
        const auto took = Clock::now() - start;
        record(state, latencies, took);
    }
    report_ms(state, latencies);
}

}  // namespace

// The PSS of a program's own process and of the WebKit processes below it,
// and how many web processes there are.
struct HeldMemory {
    double pss_mib = 0;
    double web_processes = 0;
};

HeldMemory held_memory(int pid) {
    auto processes = processes_below(pid, "WebKit");
    const auto web = processes_below(pid, "WebKitWebProces");
    processes.insert(pid);
    return {pss_mib(processes), static_cast<double>(web.size())};
}

void settle_for(std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }

void IdleProgramMemory(benchmark::State& state) {
    Home home;
    // Kept on the splash for a while: the main page loads meanwhile.
    home.add_slow_package(4000);
    HeldMemory idle, splash;
    double released_mib = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto program = start_program(home);
        if (!program->await("the splash window is shown")) {
            state.SkipWithError(("the splash was never shown:\n" + program->tail()).c_str());
            break;
        }
        settle_for(std::chrono::seconds(3));
        const auto before = held_memory(program->pid());
        std::map<int, long> web_before;
        for (int pid : processes_below(program->pid(), "WebKitWebProces")) web_before[pid] = pss_kib(pid);
        if (!program->await(kHandedOver)) {
            state.SkipWithError(("the start did not reach the main window:\n" + program->tail()).c_str());
            break;
        }
        state.SetIterationTime(seconds(Clock::now() - start));
        settle_for(std::chrono::seconds(3));
        const auto after = held_memory(program->pid());
        // The web processes gone since the splash showed: the splash's.
        const auto still = processes_below(program->pid(), "WebKitWebProces");
        for (const auto& [pid, kib] : web_before)
            if (!still.contains(pid)) released_mib += static_cast<double>(kib) / 1024;
        idle.pss_mib += after.pss_mib;
        idle.web_processes += after.web_processes;
        splash.pss_mib += before.pss_mib;
        splash.web_processes += before.web_processes;
        (void)quit(*program);
    }
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["pss_mib"] = idle.pss_mib / n;
    state.counters["web_processes"] = idle.web_processes / n;
    state.counters["splash_shown_pss_mib"] = splash.pss_mib / n;
    state.counters["splash_shown_web_processes"] = splash.web_processes / n;
    // What the splash's page held while it showed: before the hand-over
    // released it, idle cost that much more.
    state.counters["splash_process_pss_mib"] = released_mib / n;
}

void BareMainPageMemory(benchmark::State& state) {
    Home home;
    HeldMemory held;
    for (auto _ : state) {
        const auto start = Clock::now();
        LoggedProgram bare(BARE_WEBVIEW_BINARY,
                           {WEB_DIST_DIR, "index.html", "1280", "800", (home.root / "data").string()},
                           home.environment());
        settle_for(std::chrono::seconds(3));
        state.SetIterationTime(seconds(Clock::now() - start));
        const auto now = held_memory(bare.pid());
        held.pss_mib += now.pss_mib;
        held.web_processes += now.web_processes;
        bare.signal(SIGTERM);
        (void)bare.wait();
    }
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["pss_mib"] = held.pss_mib / n;
    state.counters["web_processes"] = held.web_processes / n;
}

BENCHMARK(ProgramStartToSplashPaint)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BareWebViewStartToPaint)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(StartSystemToMainShown)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(HarnessStartsThePackages)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(SecondStartToLinkDispatched)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK(StartBinTrue)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK(StartBareGlibProgram)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK(QuitToExit)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(HarnessStop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(IdleProgramMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BareMainPageMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK_MAIN();
