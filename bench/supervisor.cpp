// The subsystem supervisor's costs, each beside what the same work costs
// without it:
//  - a frame's round trip from an agent page through the environment
//    manager, the supervisor and the AI subsystem (an echo) and back, beside
//    a line echoed through a chain of three processes on pipes (goal: under
//    1 ms added at p50);
//  - 64 KiB routed messages from one subsystem to another beside the same
//    lines through one pipe between two processes (goal: at least half the
//    throughput; both include the start of their processes);
//  - 1, 8 and 32 subsystems to ready beside starting as many processes
//    directly, one after the other as the supervisor does, and reading each
//    one's ready line (goal: within 1.5x + 5 ms); 0 is the harness alone;
//  - the stop of 8 subsystems.
// The supervisor is the harness program built beside this benchmark, with
// the build's packages (the environment manager and the echo) or packages
// made here from the fake subsystem.
//
// This program is also its own pipe chain: `--pipe-chain N` relays lines to
// a copy of itself with N-1 (N = 1 echoes them), `--count-lines N SIZE`
// reads N lines and then answers "received N".

#include "bench_support.hpp"

#include "platform/src/process/child.hpp"

#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;
using namespace quovanta_bench;

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

void make_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Lines from a descriptor, blocking.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    std::optional<std::string> next() {
        for (;;) {
            if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                scanned_ = 0;
                return line;
            }
            scanned_ = buffer_.size();
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;
};

// A started program with blocking pipes.
struct Program {
    Program(const std::string& path, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
            process::StreamMode err = process::StreamMode::Null) {
        auto c = process::spawn({.program = path, .arguments = std::move(args), .environment = std::move(env), .stderr_mode = err});
        if (!c) {
            std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), c.error()->display().c_str());
            std::abort();
        }
        child = std::move(*c);
        make_blocking(child.stdin_fd.get());
        make_blocking(child.stdout_fd.get());
        lines.emplace(child.stdout_fd.get());
    }
    ~Program() {
        child.stdin_fd = base::UniqueFd();
        if (drainer.joinable()) {
            process::signal_group(child.pid, SIGKILL);
            drainer.join();
        }
        if (!reaped) {
            process::signal_group(child.pid, SIGKILL);
            (void)wait();
        }
    }
    void send(std::string_view text) { (void)write_all(child.stdin_fd.get(), text); }
    // The next line with this text in it.
    std::optional<std::string> until(std::string_view text) {
        while (auto l = lines->next())
            if (l->find(text) != std::string::npos) return l;
        return std::nullopt;
    }
    // Reads the rest of standard output on a thread of its own (a harness
    // whose output is not read holds up its supervisor's events) until the
    // line with `text`, which wait_drained() then awaits.
    void drain_until(std::string text) {
        drainer = std::thread([this, text = std::move(text)] { (void)until(text); });
    }
    void wait_drained() {
        if (drainer.joinable()) drainer.join();
    }
    int wait() {
        reaped = true;
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
    process::Child child;
    std::optional<LineReader> lines;
    std::thread drainer;
    bool reaped = false;
};

// --pipe-chain N: this process's lines to the next, its lines back.
int pipe_chain(int n) {
    if (n <= 1) {
        LineReader in(0);
        while (auto l = in.next())
            if (!write_all(1, *l + "\n")) return 1;
        return 0;
    }
    Program next(self_path(), {"--pipe-chain", std::to_string(n - 1)});
    std::thread back([&] {
        while (auto l = next.lines->next())
            if (!write_all(1, *l + "\n")) return;
    });
    LineReader in(0);
    while (auto l = in.next())
        if (!write_all(next.child.stdin_fd.get(), *l + "\n")) break;
    next.child.stdin_fd = base::UniqueFd();
    back.join();
    return 0;
}

// --count-lines N: reads N lines, answers how many.
int count_lines(long n) {
    LineReader in(0);
    long got = 0;
    while (got < n && in.next()) ++got;
    const std::string answer = "received " + std::to_string(got) + "\n";
    return write_all(1, answer) ? 0 : 1;
}

// Private folders for a harness run: its runtime directory, data home, and
// the resource folder with packages.
struct Sandbox {
    Sandbox() : root(temp_dir()) {
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        fs::create_directories(root / "data");
        fs::create_directories(root / "resources/resources/subsystems");
    }
    ~Sandbox() { fs::remove_all(root); }
    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"XDG_RUNTIME_DIR", (root / "run").string()}, {"XDG_DATA_HOME", (root / "data").string()}};
    }
    // A package running the fake subsystem with these arguments.
    void add_fake(const std::string& id, const std::string& arguments_json) {
        const fs::path dir = root / "resources/resources/subsystems" / id;
        fs::create_directories(dir);
        fs::copy_file(FAKE_SUBSYSTEM_BINARY, dir / "fake-subsystem", fs::copy_options::overwrite_existing);
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
        std::ofstream(dir / "quovanta.subsystem.json")
            << R"({"id":")" << id << R"(","name":")" << id << R"(","version":"0.0.0","protocolVersion":1,)"
            << R"("executable":"./fake-subsystem${exeSuffix}","messaging":true,"arguments":)" << arguments_json << "}\n";
    }
    // The build's package `id`, copied as it is.
    void add_build_package(const std::string& id) {
        fs::copy(fs::path(RESOURCE_DIR) / "resources/subsystems" / id, root / "resources/resources/subsystems" / id,
                 fs::copy_options::recursive);
    }
    // `count` packages of the fake subsystem that only get ready.
    void add_plain_fakes(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string id = "s" + std::to_string(100 + i);
            add_fake(id, R"(["--id",")" + id + R"("])");
        }
    }
    fs::path root;
};

// --- a frame's round trip ---------------------------------------------------

void FrameRoundTripThroughSupervisor(benchmark::State& state) {
    Sandbox box;
    const unsigned short port = [] {
        asio::io_context io;
        tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        return a.local_endpoint().port();
    }();
    auto env = box.environment();
    env.emplace_back("YVO_BIND_ADDRESS", "127.0.0.1:" + std::to_string(port));
    // The build's environment manager, and an echo as "ai" (what the build's
    // "ai" package does is not measured here).
    box.add_build_package("yvo");
    box.add_fake("ai", R"(["--id","ai","--echo"])");
    Program harness(HARNESS_BINARY, {"--resource-dir", (box.root / "resources").string()}, env);
    if (!harness.until(R"({"kind":"running"})")) {
        state.SkipWithError("the supervisor did not start");
        return;
    }
    std::ifstream token_file(box.root / "run/voduzo/yvo-access-token");
    std::string token;
    std::getline(token_file, token);
    // The agent page names a connected web client: the page's /ws first.
    asio::io_context io;
    auto connect = [&](websocket::stream<tcp::socket>& ws, const std::string& target) {
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws.set_option(websocket::stream_base::decorator(
            [&](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + token); }));
        ws.handshake("127.0.0.1:" + std::to_string(port), target);
    };
    websocket::stream<tcp::socket> page(io);
    connect(page, "/ws");
    beast::flat_buffer init;
    page.read(init);
    const std::string init_text = beast::buffers_to_string(init.data());
    const auto at = init_text.find("\"uuid\":\"");
    if (at == std::string::npos) {
        state.SkipWithError("no init message");
        return;
    }
    const std::string uuid = init_text.substr(at + 8, 36);
    harness.drain_until(R"({"kind":"stopped"})");
    websocket::stream<tcp::socket> ws(io);
    connect(ws, "/agent?uuid=" + uuid);
    ws.text(true);
    const std::string frame = R"({"type":"agent/message","text":"hello from the page"})";
    beast::flat_buffer buffer;
    Latencies l;
    for (auto _ : state) {
        for (int i = 0; i < 2000; ++i) {
            const auto t = Clock::now();
            ws.write(asio::buffer(frame));
            buffer.consume(buffer.size());
            ws.read(buffer);
            l.add(Clock::now() - t);
        }
    }
    l.report(state);
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    page.close(websocket::close_code::normal, ec);
    harness.send("stop\n");
    harness.wait_drained();
}

void FrameRoundTripThreeProcessPipes(benchmark::State& state) {
    Program chain(self_path(), {"--pipe-chain", "3"});
    const std::string frame = R"({"type":"agent/message","text":"hello from the page"})" "\n";
    Latencies l;
    for (auto _ : state) {
        for (int i = 0; i < 2000; ++i) {
            const auto t = Clock::now();
            chain.send(frame);
            (void)chain.lines->next();
            l.add(Clock::now() - t);
        }
    }
    l.report(state);
}

// --- 64 KiB routed messages -------------------------------------------------

constexpr long kMessages = 2048;
constexpr long kMessageSize = 64 * 1024;

void RoutedMessages64KiB(benchmark::State& state) {
    Sandbox box;
    // Started in id order: the receiver a is running before the sender b.
    box.add_fake("a", R"(["--id","a","--count-messages",")" + std::to_string(kMessages) + R"("])");
    box.add_fake("b", R"(["--id","b","--send-many",")" + std::to_string(kMessages) + R"(",")" + std::to_string(kMessageSize) +
                          R"(","a"])");
    for (auto _ : state) {
        Program harness(HARNESS_BINARY, {"--resource-dir", (box.root / "resources").string()}, box.environment());
        if (!harness.until("received " + std::to_string(kMessages))) {
            state.SkipWithError("the messages did not all arrive");
            return;
        }
        state.PauseTiming();
        harness.send("stop\n");
        (void)harness.until(R"({"kind":"stopped"})");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kMessages * kMessageSize);
}

void PipePair64KiB(benchmark::State& state) {
    const std::string payload(static_cast<std::size_t>(kMessageSize), 'p');
    for (auto _ : state) {
        Program counter(self_path(), {"--count-lines", std::to_string(kMessages)});
        for (long i = 0; i < kMessages; ++i)
            counter.send(R"({"event":"message","id":")" + std::to_string(i) + R"(","payload":")" + payload +
                         R"(","target":"b"})" "\n");
        (void)counter.lines->next();
    }
    state.SetBytesProcessed(state.iterations() * kMessages * kMessageSize);
}

// --- subsystems to ready, and the stop --------------------------------------

void SubsystemsToReady(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Sandbox box;
    box.add_plain_fakes(count);
    // The time includes the harness's own start (its program loaded, the
    // packages found); start_ms is the supervisor's part alone, from the
    // "starting" event to "running", as in a desktop already running.
    double start_ms = 0;
    for (auto _ : state) {
        Program harness(HARNESS_BINARY, {"--resource-dir", (box.root / "resources").string()}, box.environment());
        if (!harness.until(R"("kind":"starting")")) {
            state.SkipWithError("the supervisor did not start");
            return;
        }
        const auto starting = Clock::now();
        if (!harness.until(R"({"kind":"running"})")) {
            state.SkipWithError("the supervisor did not start");
            return;
        }
        start_ms += std::chrono::duration<double, std::milli>(Clock::now() - starting).count();
        state.PauseTiming();
        harness.send("stop\n");
        (void)harness.until(R"({"kind":"stopped"})");
        state.ResumeTiming();
    }
    state.counters["start_ms"] = start_ms / static_cast<double>(state.iterations());
}

void DirectSpawnsToReady(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // One after the other, as the supervisor starts them.
        std::vector<std::unique_ptr<Program>> programs;
        for (int i = 0; i < count; ++i) {
            programs.push_back(std::make_unique<Program>(FAKE_SUBSYSTEM_BINARY, std::vector<std::string>{"--id", "s" + std::to_string(100 + i)}));
            (void)programs.back()->until("\"ready\"");
        }
        state.PauseTiming();
        programs.clear();
        state.ResumeTiming();
    }
}

void StopEightSubsystems(benchmark::State& state) {
    Sandbox box;
    box.add_plain_fakes(8);
    for (auto _ : state) {
        state.PauseTiming();
        Program harness(HARNESS_BINARY, {"--resource-dir", (box.root / "resources").string()}, box.environment());
        (void)harness.until(R"({"kind":"running"})");
        state.ResumeTiming();
        harness.send("stop\n");
        (void)harness.until(R"({"kind":"stopped"})");
        (void)harness.wait();
    }
}

BENCHMARK(FrameRoundTripThroughSupervisor)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FrameRoundTripThreeProcessPipes)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RoutedMessages64KiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PipePair64KiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SubsystemsToReady)->Arg(0)->Arg(1)->Arg(8)->Arg(32)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DirectSpawnsToReady)->Arg(1)->Arg(8)->Arg(32)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StopEightSubsystems)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::string_view(argv[1]) == "--pipe-chain") return pipe_chain(std::atoi(argv[2]));
    if (argc == 3 && std::string_view(argv[1]) == "--count-lines") return count_lines(std::atol(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
