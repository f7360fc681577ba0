// An agent session's relay, each beside what the same work costs without it:
//  - a frame's round trip from the agent page through the environment
//    manager, the supervisor and kestrune to the app server's stand-in and
//    back (a JSON-RPC request the stand-in answers), beside a line echoed
//    through a chain of three processes on pipes (goal: under 2 ms added at
//    p50);
//  - 10,000 streamed notifications of 200 bytes reaching the page, beside
//    the stand-in writing them to a pipe (goal: at least half the rate).
// The supervisor is the harness built beside this benchmark with the AI
// subsystem's package as the build makes it; the app server is the stand-in.
// QV_BENCH_PROGRAMS=<build folder> takes those programs from another build
// tree of the same layout instead (to compare two builds in turns, within
// the same minutes). The streaming case also reports the processor time
// each process of the chain spent per notification, and the page's own
// reading (cpu_us_page: the harness must not be what bounds the rate).
//
// This program is also its own pipe chain (`--pipe-chain N`).

#include "bench_programs.hpp"
#include "bench_support.hpp"

#include "base/json/writer.hpp"

#include <boost/beast/websocket.hpp>

#include <dirent.h>

#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quovanta_bench;

// The chain's programs: this build's, or those of the build folder in
// QV_BENCH_PROGRAMS (the same paths below it).
std::string program(const char* built) {
    const char* other = std::getenv("QV_BENCH_PROGRAMS");
    if (!other || !*other) return built;
    const std::string path(built);
    const std::string own(QV_BUILD_DIR);
    if (!path.starts_with(own)) return path;
    return std::string(other) + path.substr(own.size());
}

// Processor time of a process and its descendants, by program name, in
// nanoseconds: every thread's time on a processor (schedstat), summed.
std::map<std::string, double> process_tree_cpu_ns(pid_t root) {
    std::map<std::string, double> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        const std::string base = "/proc/" + std::to_string(pid);
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        if (name.empty()) continue;
        DIR* tasks = ::opendir((base + "/task").c_str());
        if (!tasks) continue;
        while (const dirent* t = ::readdir(tasks)) {
            if (t->d_name[0] == '.') continue;
            const std::string task = base + "/task/" + t->d_name;
            double ns = 0;
            std::ifstream(task + "/schedstat") >> ns;
            out[name] += ns;
            std::ifstream children(task + "/children");
            for (pid_t child; children >> child;) todo.push_back(child);
        }
        ::closedir(tasks);
    }
    return out;
}

// The agent page's side of its connection, read as WebSocket frames straight
// from the socket in large reads: the harness must not bound what it
// measures (a read and a copy of each message through the WebSocket layer
// cost about a microsecond a notification). Every frame is taken as RFC 6455
// has a client take it: a server's frames unmasked, no reserved bits, control
// frames final and short, a message's fragments gathered, a text message's
// text UTF-8; a ping is answered. Anything else ends the reading, with its
// reason. Messages are written through the WebSocket layer as before.
class PageReader {
public:
    explicit PageReader(websocket::stream<tcp::socket>& ws) : ws_(ws), buffer_(kReadBytes, '\0') {}

    // The next message (valid until the next call); none once the
    // connection closed, failed or broke the rules (why: error()).
    std::optional<std::string_view> next() {
        for (;;) {
            std::string_view message;
            switch (take_frame(message)) {
                case Step::Message:
                    return message;
                case Step::Ended:
                    return std::nullopt;
                case Step::Control:
                    continue;
                case Step::More:
                    if (!fill()) return std::nullopt;
                    continue;
            }
        }
    }
    const std::string& error() const { return error_; }

private:
    static constexpr std::size_t kReadBytes = std::size_t(256) << 10;
    static constexpr std::uint64_t kMaxFrame = std::uint64_t(64) << 20;
    enum class Step { More, Message, Control, Ended };

    Step take_frame(std::string_view& message) {
        if (!error_.empty()) return Step::Ended;
        const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
        const std::size_t have = end_ - start_;
        if (have < 2) return Step::More;
        const bool fin = (p[0] & 0x80) != 0;
        const unsigned opcode = p[0] & 0x0F;
        if ((p[0] & 0x70) != 0 || (p[1] & 0x80) != 0) return fail("a reserved bit or a mask in a server frame");
        std::uint64_t size = p[1] & 0x7F;
        std::size_t header = 2;
        if (size == 126) {
            if (have < 4) return Step::More;
            size = (std::uint64_t(p[2]) << 8) | p[3];
            header = 4;
        } else if (size == 127) {
            if (have < 10) return Step::More;
            size = 0;
            for (int k = 0; k < 8; ++k) size = (size << 8) | p[2 + k];
            header = 10;
        }
        if (size > kMaxFrame) return fail("a frame over 64 MiB");
        const std::size_t whole = header + static_cast<std::size_t>(size);
        if (have < whole) {
            // Room for the whole frame behind what is kept.
            if (whole > buffer_.size() - start_) {
                keep_rest();
                if (whole > buffer_.size()) buffer_.resize(whole);
            }
            return Step::More;
        }
        const std::string_view payload(buffer_.data() + start_ + header, static_cast<std::size_t>(size));
        start_ += whole;
        if (opcode >= 8) {
            if (!fin || size > 125) return fail("a fragmented or long control frame");
            if (opcode == 8) return fail("the page's connection was closed");
            if (opcode == 9) {
                beast::error_code ec;
                ws_.pong(websocket::ping_data(payload.data(), payload.size()), ec);
                if (ec) return fail("the pong failed: " + ec.message());
            } else if (opcode != 10) {
                return fail("an unknown control frame");
            }
            return Step::Control;
        }
        if (opcode == 0 ? !fragmented_ : (opcode != 1 && opcode != 2) || fragmented_)
            return fail("a frame out of its message");
        if (opcode != 0) text_ = opcode == 1;
        message = payload;
        if (!fin || fragmented_) {
            if (!fragmented_) gathered_.clear();
            gathered_.append(payload);
            fragmented_ = !fin;
            if (!fin) return Step::Control;
            message = gathered_;
        }
        if (text_ && !base::json::is_valid_utf8(message)) return fail("a text message that is not UTF-8");
        return Step::Message;
    }

    Step fail(std::string why) {
        error_ = std::move(why);
        return Step::Ended;
    }

    // Moves the bytes not yet taken to the front.
    void keep_rest() {
        buffer_.erase(0, start_);
        end_ -= start_;
        start_ = 0;
        if (buffer_.size() < kReadBytes) buffer_.resize(kReadBytes);
    }

    // Reads what the socket holds behind the bytes kept; false at its end.
    bool fill() {
        if (start_ == end_) start_ = end_ = 0;
        else if (end_ == buffer_.size()) keep_rest();
        beast::error_code ec;
        const std::size_t n =
            ws_.next_layer().read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_), ec);
        if (ec) {
            error_ = "the page's connection failed: " + ec.message();
            return false;
        }
        end_ += n;
        return true;
    }

    websocket::stream<tcp::socket>& ws_;
    std::string buffer_;
    std::size_t start_ = 0, end_ = 0;  // the bytes read and not yet taken
    std::string gathered_;             // a fragmented message so far
    bool fragmented_ = false;
    bool text_ = true;
    std::string error_;
};

// The calling thread's processor time, in nanoseconds.
double thread_cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

constexpr int kStreamed = 10000;
constexpr int kStreamedSize = 200;

const std::string kBootstrap =
    R"({"expect":"initialize","result":{}},{"expect":"account/login/start","result":{"type":"apiKey"}},)"
    R"({"send":{"method":"account/login/completed","params":{"success":true}}},{"expect":"account/read","result":{}},)"
    R"({"expect":"thread/start","result":{"thread":{"id":"thr-bench"}}})";

std::string stream_steps() {
    return R"([{"stream":{"count":)" + std::to_string(kStreamed) + R"(,"size":)" + std::to_string(kStreamedSize) +
           R"(,"method":"bench/delta"}},{"send":{"method":"bench/done","params":{}}}])";
}

// The supervisor with the environment manager and kestrune, and an agent
// page with a session ready.
class AgentRun {
public:
    AgentRun() : root_(temp_dir()) {
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
        fs::create_directories(root_ / "home");
        std::ofstream(root_ / "scenario.json") << R"({"steps":[)" << kBootstrap << R"(],"onRequest":{"bench/stream":)" << stream_steps() << "}}";
        port_ = [] {
            asio::io_context io;
            tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
            return a.local_endpoint().port();
        }();
        harness_.emplace(program(HARNESS_BINARY), std::vector<std::string>{"--resource-dir", program(AI_RESOURCE_DIR)},
                         std::vector<std::pair<std::string, std::string>>{
                             {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                             {"XDG_DATA_HOME", (root_ / "data").string()},
                             {"HOME", (root_ / "home").string()},
                             {"YVO_BIND_ADDRESS", "127.0.0.1:" + std::to_string(port_)},
                             {"CODEX_APP_SERVER_BIN", program(APP_SERVER_STAND_IN)},
                             {"APP_SERVER_SCENARIO", (root_ / "scenario.json").string()},
                             {"KESTRUNE_LOG", "warn"},
                             {"YVO_LOG", "warn"}});
    }
    ~AgentRun() {
        beast::error_code ec;
        if (agent_) agent_->close(websocket::close_code::normal, ec);
        if (page_) page_->close(websocket::close_code::normal, ec);
        if (harness_) {
            harness_->send("stop\n");
            harness_->wait_drained();
        }
        harness_.reset();
        fs::remove_all(root_, ec);
    }

    // False with the reason when the session did not get ready.
    std::optional<std::string> start() {
        if (!harness_->until(R"({"kind":"running"})")) return "the supervisor did not start";
        harness_->drain_until(R"({"kind":"stopped"})");
        std::ifstream token_file(root_ / "run/voduzo/yvo-access-token");
        std::getline(token_file, token_);
        page_.emplace(io_);
        connect(*page_, "/ws");
        beast::flat_buffer init;
        page_->read(init);
        const std::string init_text = beast::buffers_to_string(init.data());
        const auto at = init_text.find("\"uuid\":\"");
        if (at == std::string::npos) return "no init message";
        agent_.emplace(io_);
        connect(*agent_, "/agent?uuid=" + init_text.substr(at + 8, 36));
        agent_->text(true);
        reader_.emplace(*agent_);
        agent_->write(asio::buffer(std::string(R"({"type":"init"})")));
        agent_->write(asio::buffer(std::string(R"({"type":"api-key","key":"sk-bench-0123456789abcdef"})")));
        for (;;) {
            const std::string m = read();
            if (m.empty()) return "the session ended";
            if (m.find("\"bridge/permissions/snapshot\"") != std::string::npos) return std::nullopt;
        }
    }
    // The next message; empty once the session has ended.
    std::string read() {
        const auto message = reader_->next();
        return message ? std::string(*message) : std::string();
    }
    // The same where it was read (valid until the next read).
    std::optional<std::string_view> next() { return reader_->next(); }
    // Why the reading ended.
    const std::string& read_error() const { return reader_->error(); }
    void write(const std::string& text) { agent_->write(asio::buffer(text)); }
    pid_t supervisor_pid() const { return harness_->child.pid; }

private:
    void connect(websocket::stream<tcp::socket>& ws, const std::string& target) {
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.set_option(websocket::stream_base::decorator(
            [this](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + token_); }));
        ws.handshake("127.0.0.1:" + std::to_string(port_), target);
    }

    fs::path root_;
    unsigned short port_ = 0;
    std::optional<Program> harness_;
    std::string token_;
    asio::io_context io_;
    std::optional<websocket::stream<tcp::socket>> page_;
    std::optional<websocket::stream<tcp::socket>> agent_;
    std::optional<PageReader> reader_;
};

void AgentFrameRoundTrip(benchmark::State& state) {
    AgentRun run;
    if (auto failed = run.start()) {
        state.SkipWithError(failed->c_str());
        return;
    }
    Latencies l;
    std::uint64_t id = 1000;
    for (auto _ : state) {
        for (int i = 0; i < 2000; ++i) {
            const std::string request = R"({"id":)" + std::to_string(++id) + R"(,"method":"bench/echo","params":{"text":"hello from the page"}})";
            const auto t = Clock::now();
            run.write(request);
            const std::string answer = run.read();
            l.add(Clock::now() - t);
            if (answer.empty()) {
                state.SkipWithError("the session ended");
                return;
            }
        }
    }
    l.report(state);
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2000, benchmark::Counter::kIsRate);
}

void AgentFrameRoundTripThreeProcessPipes(benchmark::State& state) {
    const std::string frame = R"({"id":1001,"method":"bench/echo","params":{"text":"hello from the page"}})" "\n";
    Latencies l;
    for (auto _ : state) pipe_chain_round_trips(3, frame, 2000, l);
    l.report(state);
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2000, benchmark::Counter::kIsRate);
}

// A scratch folder removed however the case ends (a skipped case returns early).
struct RemovedAtEnd {
    fs::path path;
    ~RemovedAtEnd() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The stand-in's lines read from its pipe: the baseline of the streaming
// case, each round of which it also runs, so that the share compares runs
// made within the same second on a machine whose load moves. `got` counts
// the notifications; each is the same line, which `line` gets.
Clock::duration stand_in_to_a_pipe(const fs::path& scenario, int& got, std::string* line = nullptr) {
    const auto t = Clock::now();
    Program stand_in(program(APP_SERVER_STAND_IN), {"--listen", "stdio://"}, {{"APP_SERVER_SCENARIO", scenario.string()}});
    got = 0;
    while (auto l = stand_in.lines->next()) {
        if (l->find("\"bench/delta\"") != std::string::npos) {
            if (line && got == 0) *line = *l;
            ++got;
        } else if (l->find("\"bench/done\"") != std::string::npos) {
            break;
        }
    }
    return Clock::now() - t;
}

void StreamedNotificationsToThePage(benchmark::State& state) {
    AgentRun run;
    if (auto failed = run.start()) {
        state.SkipWithError(failed->c_str());
        return;
    }
    const RemovedAtEnd scratch{temp_dir()};
    const fs::path& root = scratch.path;
    std::ofstream(root / "scenario.json") << R"({"steps":)" << stream_steps() << R"(,"then":"exit"})";
    // A profiler attached to the session's processes (perf stat -p) needs a
    // moment to set up before the turn streams.
    if (const char* wait_ms = std::getenv("QV_BENCH_ATTACH_WAIT_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(wait_ms)));
    // The notification as the app server writes it: each must reach the
    // page byte for byte.
    std::string notification;
    int piped = 0;
    (void)stand_in_to_a_pipe(root / "scenario.json", piped, &notification);
    if (piped != kStreamed) {
        state.SkipWithError("lines were lost");
        return;
    }
    std::uint64_t id = 5000;
    Clock::duration to_page{}, to_pipe{};
    std::map<std::string, double> cpu_ns;
    double page_cpu_ns = 0;  // the page's own reading (this thread)
    for (auto _ : state) {
        const auto cpu_before = process_tree_cpu_ns(run.supervisor_pid());
        const double page_before = thread_cpu_ns();
        const auto t = Clock::now();
        run.write(R"({"id":)" + std::to_string(++id) + R"(,"method":"bench/stream","params":{}})");
        int got = 0;
        for (;;) {
            const auto m = run.next();
            if (!m) {
                state.SkipWithError(("the session ended: " + run.read_error()).c_str());
                return;
            }
            if (*m == notification) {
                ++got;
            } else if (m->find("\"bench/delta\"") != std::string_view::npos) {
                state.SkipWithError("a notification reached the page changed");
                return;
            } else if (m->find("\"bench/done\"") != std::string_view::npos) {
                break;
            }
        }
        to_page += Clock::now() - t;
        page_cpu_ns += thread_cpu_ns() - page_before;
        for (const auto& [name, ns] : process_tree_cpu_ns(run.supervisor_pid())) {
            const auto before = cpu_before.find(name);
            cpu_ns[name] += ns - (before == cpu_before.end() ? 0 : before->second);
        }
        if (got != kStreamed) {
            state.SkipWithError("notifications were lost");
            return;
        }
        state.PauseTiming();
        to_pipe += stand_in_to_a_pipe(root / "scenario.json", got);
        state.ResumeTiming();
        if (got != kStreamed) {
            state.SkipWithError("lines were lost");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kStreamed);
    state.SetBytesProcessed(state.iterations() * kStreamed * kStreamedSize);
    // The page's rate as a share of the pipe's, the pipe run after each
    // round (goal: at least half).
    state.counters["share_of_pipe"] = std::chrono::duration<double>(to_pipe).count() / std::chrono::duration<double>(to_page).count();
    // Each process's processor time per notification, in microseconds.
    const double lines = static_cast<double>(state.iterations()) * kStreamed;
    for (const auto& [name, ns] : cpu_ns) {
        if (ns <= 0) continue;
        std::string key = "cpu_us_" + name.substr(0, name.find_first_of("-."));
        state.counters[key] = ns / 1000.0 / lines;
    }
    state.counters["cpu_us_page"] = page_cpu_ns / 1000.0 / lines;
}

void StreamedNotificationsToAPipe(benchmark::State& state) {
    const RemovedAtEnd scratch{temp_dir()};
    const fs::path& root = scratch.path;
    std::ofstream(root / "scenario.json") << R"({"steps":)" << stream_steps() << R"(,"then":"exit"})";
    for (auto _ : state) {
        int got = 0;
        stand_in_to_a_pipe(root / "scenario.json", got);
        if (got != kStreamed) {
            state.SkipWithError("lines were lost");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kStreamed);
    state.SetBytesProcessed(state.iterations() * kStreamed * kStreamedSize);
}

BENCHMARK(AgentFrameRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(AgentFrameRoundTripThreeProcessPipes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(StreamedNotificationsToThePage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(StreamedNotificationsToAPipe)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::string_view(argv[1]) == "--pipe-chain") return pipe_chain(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
