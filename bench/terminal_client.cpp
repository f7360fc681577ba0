// vostrel, the text terminal client, against host-sim's web terminal service:
//   BM_FrameBytes      bytes written for the first frame of the menu, for the
//                      same frame again (goal 0) and for one typed character;
//                      the time to draw and write an unchanged frame as a
//                      ratio to the first.
//   BM_KeyToScreen     Enter on the menu with a CL command to its message
//                      drawn, vostrel in tmux, next to a curl POST of the same
//                      form to the same service (both as processes: tmux's
//                      send-keys and capture-pane, curl's start), as a ratio.
//   BM_IdleCpu         CPU time of a signed-on idle session over
//                      QV_BENCH_IDLE_SECONDS (default 60), next to host-sim's.
#include "host-sim/testing/host_sim.hpp"
#include "terminal-client/src/screen.hpp"
#include "terminal-client/src/terminal.hpp"
#include "terminal-client/testing/tmux_terminal.hpp"

#include <boost/json.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using brenvik::testing::run;
using brenvik::testing::shell_quote;
using hostsim::testing::HostSim;
using Clock = std::chrono::steady_clock;

// Steps two directories up from the running binary and into terminal-client, so the benchmark must
// sit in a sibling build directory: from /b/bench/terminal_client it gives
// /b/terminal-client/vostrel.
std::string vostrel_path() {
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "terminal-client" / "vostrel").string();
}

// The pid keeps concurrent runs apart and the name keeps the benchmarks of one run apart. The
// removal clears what an earlier process with the same pid may have left.
fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("vostrel-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A curl session of its own, signed on: its screen request's URL and cookie.
struct CurlSession {
    std::string url, cookie;
};

// The arguments are pasted in as command text, so callers quote values that hold spaces, & or
// semicolons. With -s the output carries no progress meter, and curl_sign_on can parse it as JSON.
std::string curl(const std::string& arguments) { return run("curl -s -X POST " + arguments); }

// Three posts in a fixed order: one without a cookie opens the session and yields its id, one with
// an empty body goes to the session's own URL, and one submits the sign-on form. A first reply
// without "session" throws.
CurlSession curl_sign_on(const std::string& base) {
    auto start = boost::json::parse(curl("-H 'Content-Type: application/x-www-form-urlencoded' --data '' " + base + "/tavrik/tavrik.aspx"));
    const std::string id(start.at("session").as_string());
    // The id goes into the path, the query and the cookie: for id 7f the URL starts with base/7f/
    // and the cookie is sys_sesid=7f.
    CurlSession s{base + "/" + id + "/tavrik/tavrik.aspx?session=" + id + "&func=&transLationMode=false", "sys_sesid=" + id};
    (void)curl("-H " + shell_quote("Cookie: " + s.cookie) + " --data '' " + shell_quote(s.url));
    (void)curl("-H " + shell_quote("Cookie: " + s.cookie) +
               " --data 'ses2.win.user=TESTUSER&ses2.win.password=Secret1&key=ENTER&csrCol=53&csrLin=7' " + shell_quote(s.url));
    return s;
}

// Null when the start fails; each benchmark tests for it and skips with an error.
std::unique_ptr<HostSim> start_host() {
    auto sim = HostSim::start({});
    return sim ? std::move(*sim) : nullptr;
}

std::string base_url(const HostSim& sim) { return "http://127.0.0.1:" + std::to_string(sim.port("web")); }

// Signs on through keystrokes alone, with Tab moving from user to password. Callers run it before
// their measured loop, so its cost stays out of the counters.
void sign_on(const brenvik::testing::Terminal& t) {
    (void)t.shows("Sign On");
    t.type("testuser");
    t.keys("Tab");
    t.type("Secret1");
    t.keys("Enter");
    (void)t.shows("Main Menu");
}

// The screen is fetched once and then drawn in this process, without a terminal or further
// requests. One writer serves all frames, because the later byte counts are relative to the frame
// it produced before.
void BM_FrameBytes(benchmark::State& state) {
    auto sim = start_host();
    if (!sim) return state.SkipWithError("host-sim did not start");
    CurlSession s = curl_sign_on(base_url(*sim));
    brenvik::ScreenState screen;
    screen.screen = boost::json::parse(curl("-H " + shell_quote("Cookie: " + s.cookie) + " --data 'key=F5&csrCol=7&csrLin=21' " + shell_quote(s.url)));
    brenvik::Grid grid(132, 27);
    brenvik::FrameWriter writer(brenvik::ColourDepth::TrueColour);
    (void)brenvik::draw_screen(screen, grid);
    (void)brenvik::draw_screen(screen, grid);
    // The grid is already drawn here, so this clock covers the writer alone, while the loop's
    // clock takes in draw_screen as well.
    const auto t0 = Clock::now();
    const std::size_t first = writer.frame(grid).size();
    const auto first_time = Clock::now() - t0;
    std::size_t unchanged = 0;
    Clock::duration unchanged_time{};
    for (auto _ : state) {
        const auto t = Clock::now();
        (void)brenvik::draw_screen(screen, grid);
        unchanged += writer.frame(grid).size();
        unchanged_time += Clock::now() - t;
    }
    // Stands in for a typed character, changed in place after the loop. The single writer.frame
    // call below must follow this redraw, as a second call would see an unchanged frame.
    screen.fields.at(0).text[0] = U'X';
    (void)brenvik::draw_screen(screen, grid);
    state.counters["bytes_first_frame"] = double(first);
    state.counters["bytes_unchanged_frame"] = double(unchanged) / double(state.iterations());
    state.counters["bytes_one_typed_char"] = double(writer.frame(grid).size());
    // Mean loop time over first-frame time: 0.02 s over 2000 iterations is 10 µs, and against a
    // first frame of 100 µs that gives 0.1. The floor of 1e-9 prevents division by zero.
    state.counters["unchanged_vs_first_time"] =
        std::chrono::duration<double>(unchanged_time).count() / double(state.iterations()) /
        std::max(1e-9, std::chrono::duration<double>(first_time).count());
}
BENCHMARK(BM_FrameBytes)->Iterations(2000);

void BM_KeyToScreen(benchmark::State& state) {
    auto sim = start_host();
    if (!sim) return state.SkipWithError("host-sim did not start");
    const fs::path dir = fresh_dir("key");
    brenvik::testing::Terminal t(vostrel_path(), dir, "", "--url " + base_url(*sim));
    sign_on(t);
    CurlSession s = curl_sign_on(base_url(*sim));
    double vostrel_seconds = 0, curl_seconds = 0;
    int n = 0;
    for (auto _ : state) {
        // The increment here makes the first pair L0 and, further down, C1, so no library name
        // repeats within a run and each command really creates something.
        const std::string lib = "L" + std::to_string(n++);
        t.type("CRTLIB " + lib);
        // The command is typed before the clock starts, so only Enter up to the drawn message
        // counts.
        auto t0 = Clock::now();
        t.keys("Enter");
        (void)t.shows_soon("Library " + lib + " created.");
        vostrel_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        // In form encoding + stands for a space, so the command arrives as CRTLIB C1.
        const std::string form = "ses2.win.cmd=CRTLIB+C" + std::to_string(n) + "&key=ENTER&csrCol=7&csrLin=21";
        t0 = Clock::now();
        (void)curl("-H " + shell_quote("Cookie: " + s.cookie) + " --data " + shell_quote(form) + " " + shell_quote(s.url));
        curl_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.counters["vostrel_ms"] = vostrel_seconds * 1000 / n;
    state.counters["curl_ms"] = curl_seconds * 1000 / n;
    state.counters["vostrel_vs_curl"] = vostrel_seconds / std::max(1e-9, curl_seconds);
    t.keys("C-q");
    (void)t.ended();
}
BENCHMARK(BM_KeyToScreen)->Iterations(20)->Unit(benchmark::kMillisecond);

// Sums the user and system ticks of a process and converts them to seconds: 30 + 20 ticks at 100
// per second is 0.5.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name is in parentheses and may itself hold spaces or parentheses, so counting
    // starts after the last one; + 2 also passes the space.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    // Skips fields 3 to 13 of the stat line, which leaves utime (14) and stime (15) next.
    for (int i = 0; i < 11; ++i) fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

void BM_IdleCpu(benchmark::State& state) {
    const char* env = std::getenv("QV_BENCH_IDLE_SECONDS");
    // Zero or text that is no number becomes 1, so the percentages below never divide by zero.
    const int seconds = env ? std::max(1, std::atoi(env)) : 60;
    auto sim = start_host();
    if (!sim) return state.SkipWithError("host-sim did not start");
    const fs::path dir = fresh_dir("idle");
    brenvik::testing::Terminal t(vostrel_path(), dir, "", "--url " + base_url(*sim));
    sign_on(t);
    const pid_t pid = t.program_pid();
    if (pid <= 0) return state.SkipWithError("vostrel is not running");
    for (auto _ : state) {
        const double before = cpu_seconds(pid);
        const auto host_before = sim->cpu_time();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        // Share of one core: 0.3 s of CPU over 60 s is 0.5 percent.
        state.counters["vostrel_cpu_percent"] = (cpu_seconds(pid) - before) * 100 / seconds;
        // Either host reading may be missing, and then this counter is left out.
        if (auto host_after = sim->cpu_time(); host_after && host_before)
            state.counters["hostsim_cpu_percent"] = (*host_after - *host_before).count() * 100 / seconds;
    }
    t.keys("C-q");
    (void)t.ended();
}
// One iteration is a whole idle window; more would repeat the wait and overwrite the counters.
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
