// The SQL pipe against host-sim: a ping round trip through the SQL socket and
// the mount's editor session, and a run answer near the largest a run gives
// (four queries, about 420 KiB: past 417,792 bytes of results a run takes no
// further statement, and a query may take half of what is left; the 200 ms
// pause before each statement passes at once on the sessions' clock), each
// next to a raw Unix-socket echo of the same bytes (512 KiB for the run);
// and the memory one idle connection (with its host session) holds, and what
// a burst of greeted connections leaves resident once they have gone.

#include "bench_run.hpp"
#include "pause_skipping_clock.hpp"
#include "unix_socket.hpp"

#include "mount/src/main/editor_sessions.hpp"
#include "mount/src/main/optional_services.hpp"
#include "mount/src/sql_service/service.hpp"

#include "base/async/runtime.hpp"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace ss = voduzo::sql_service;

zezuz::SignedOnContext signed_on() {
    auto state = std::make_shared<zezuz::connection::SignOnState>();
    state->user_profile = "TESTUSER";
    state->password = base::SecureString(std::string_view("Secret1"));
    state->password_level = 2;
    return zezuz::SignedOnContext{std::make_shared<const std::string>("localhost"), state, nullptr};
}

using bench::connect_to;

// Reads the next line (buffered per descriptor by the caller) into `line`.
bool read_line(int fd, std::string& buffer, std::string* line = nullptr) {
    for (;;) {
        if (auto lf = buffer.find('\n'); lf != std::string::npos) {
            if (line) line->assign(buffer, 0, lf);
            buffer.erase(0, lf + 1);
            return true;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

bool send_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a line and reads one back.
bool round_trip(int fd, const std::string& line, std::string& buffer, std::string* answer = nullptr) {
    return send_all(fd, line) && read_line(fd, buffer, answer);
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// One SQL service on its own runtime with the mount's editor sessions on a host-sim.
struct Service {
    std::unique_ptr<hostsim::testing::HostSim> sim;
    std::string dir;
    base::async::Runtime runtime{{.worker_threads = 2}};
    bench::PauseSkippingClock clock;
    std::optional<ss::OptionalServices> services;
    std::string error;

    Service() {
        auto started = hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None});
        if (!started) {
            error = started.error();
            return;
        }
        sim = std::move(*started);
        std::string pattern = (std::filesystem::temp_directory_path() / "bench-sqlpipe-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        auto handle = ss::start_sql_service(
            runtime, ss::SqlServiceStart{
                         .mount_id = 0xBEEF,
                         .connection = {.host = "127.0.0.1", .tls = false},
                         .sql_port = sim->port("database"),
                         .lsp = voduzo::main::protocol_version_object(),
                         .allow_mcp_sql = false,
                         .editors = voduzo::main::editor_sessions(runtime.executor(), signed_on(), nullptr, &clock),
                         .language_server = voduzo::main::language_server(),
                         .pipe_directory = dir});
        if (!handle) {
            error = handle.error()->display();
            return;
        }
        services.emplace();
        services->sql.emplace(std::move(*handle));
    }
    ~Service() {
        if (services) {
            std::ostringstream ignored;
            (void)ss::stop_pipe_services(std::move(*services), ignored);
        }
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // A connection greeted and opened on the host; -1 on failure. `opened`
    // gets the open's answer.
    int open_connection(std::string& buffer, std::string* opened = nullptr) {
        const int fd = connect_to(services->sql->socket_path());
        if (fd < 0) return -1;
        const std::string hello = "[1,\"0000BEEF\",\"" + services->sql->settings().instance_id + "\",30]\n";
        if (!round_trip(fd, hello, buffer) ||
            !round_trip(fd, "{\"version\":1,\"type\":\"open\",\"seq\":1}\n", buffer, opened)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
};

// The editor protocol wants a new sequence number on every request.
std::string ping(std::int64_t seq) { return "{\"version\":1,\"type\":\"ping\",\"seq\":" + std::to_string(seq) + "}\n"; }

void BM_SqlPipePing(benchmark::State& state) {
    Service service;
    if (!service.error.empty()) {
        state.SkipWithError(service.error.c_str());
        return;
    }
    std::string buffer;
    const int fd = service.open_connection(buffer);
    if (fd < 0) {
        state.SkipWithError("the connection did not open");
        return;
    }
    std::int64_t seq = 1000000;
    for (auto _ : state) {
        if (!round_trip(fd, ping(++seq), buffer)) {
            state.SkipWithError("ping failed");
            break;
        }
    }
    ::close(fd);
}
BENCHMARK(BM_SqlPipePing)->UseRealTime();

namespace json = boost::json;

// A run request of `statements` (all selected) against the context of `opened`.
std::string run_request(std::int64_t seq, const json::object& opened, const std::vector<std::string>& statements) {
    std::string text;
    for (const auto& s : statements) text += s + ";\n";
    const json::object& result = opened.at("result").as_object();
    json::object stamp{{"documentId", "doc"},
                       {"documentRevision", "1"},
                       {"requestId", "run" + std::to_string(seq)},
                       {"contextId", result.at("contextId")},
                       {"contextRevision", result.at("contextRevision")},
                       {"cursor", json::object{{"line", 0}, {"character", 0}}}};
    json::object range{{"start", json::object{{"line", 0}, {"character", 0}}},
                       {"end", json::object{{"line", statements.size()}, {"character", 0}}}};
    return json::serialize(json::object{
               {"version", 1},
               {"type", "run"},
               {"seq", seq},
               {"snapshot",
                json::object{{"version", 2}, {"stamp", stamp}, {"text", text}, {"selection", std::move(range)}}}}) +
           "\n";
}

// Sends a run and reads up to its answer (the run's events come first); the
// answer's line.
bool run_round_trip(int fd, const std::string& request, std::string& buffer, std::string& answer) {
    if (!send_all(fd, request)) return false;
    for (;;) {
        if (!read_line(fd, buffer, &answer)) return false;
        if (answer.find("\"runEvent\"") == std::string::npos) return true;
    }
}

// About 420 KiB of answer: four queries of 4,200-character rows, each within
// the half of what is left that a query may take.
const std::vector<std::string>& big_run() {
    static const std::vector<std::string> statements = {
        "SELECT T FROM QGPL.BENCH_PIPE WHERE ID <= 52",
        "SELECT T FROM QGPL.BENCH_PIPE WHERE ID BETWEEN 53 AND 79",
        "SELECT T FROM QGPL.BENCH_PIPE WHERE ID BETWEEN 80 AND 93",
        "SELECT T FROM QGPL.BENCH_PIPE WHERE ID >= 94",
    };
    return statements;
}

void BM_SqlPipeRunLargeAnswer(benchmark::State& state) {
    Service service;
    if (!service.error.empty()) {
        state.SkipWithError(service.error.c_str());
        return;
    }
    std::string buffer, opened_line;
    const int fd = service.open_connection(buffer, &opened_line);
    if (fd < 0) {
        state.SkipWithError("the connection did not open");
        return;
    }
    json::object opened = json::parse(opened_line).as_object();
    std::int64_t seq = 1;
    std::string answer;
    // The table: 99 rows, three to a statement (a run's statement has at most
    // 16,384 bytes), one statement to a run; each answer names the context the
    // next request must name.
    std::vector<std::string> setup = {"CREATE TABLE QGPL.BENCH_PIPE (ID INTEGER, T VARCHAR(4300))"};
    for (int first = 1; first <= 99; first += 3) {
        std::string insert = "INSERT INTO QGPL.BENCH_PIPE VALUES ";
        for (int id = first; id < first + 3 && id <= 99; ++id)
            insert += (id == first ? "(" : ", (") + std::to_string(id) + ", '" + std::string(4'200, 'x') + "')";
        setup.push_back(std::move(insert));
    }
    const auto follow_context = [&opened](const std::string& text) {
        const json::value done = json::parse(text);
        if (const auto* context = done.at("result").as_object().if_contains("context"); context && context->is_object())
            opened["result"] = json::object{{"contextId", context->at("contextId")},
                                            {"contextRevision", context->at("contextRevision")}};
    };
    for (const auto& statement : setup) {
        if (!run_round_trip(fd, run_request(++seq, opened, {statement}), buffer, answer) ||
            answer.find("\"status\":\"completed\"") == std::string::npos) {
            state.SkipWithError(("the table was not made: " + answer.substr(0, 300)).c_str());
            ::close(fd);
            return;
        }
        follow_context(answer);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (!run_round_trip(fd, run_request(++seq, opened, big_run()), buffer, answer) ||
            answer.find("\"status\":\"completed\"") == std::string::npos) {
            state.SkipWithError(("run failed: " + answer.substr(0, 300)).c_str());
            break;
        }
        bytes = answer.size() + 1;
        state.PauseTiming();
        follow_context(answer);
        state.ResumeTiming();
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    ::close(fd);
}
BENCHMARK(BM_SqlPipeRunLargeAnswer)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes through a Unix socket pair and a thread that echoes lines:
// argument 0 a ping's line, otherwise a line of that many bytes.
void BM_RawUnixSocketEcho(benchmark::State& state) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    // Whole lines are echoed, so a line larger than the socket's buffers is
    // read in full before it goes back (as the service reads a frame).
    std::thread echo([fd = pair[1]] {
        std::string pending;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            pending.append(chunk, static_cast<std::size_t>(n));
            const auto lf = pending.rfind('\n');
            if (lf == std::string::npos) continue;
            if (!send_all(fd, pending.substr(0, lf + 1))) return;
            pending.erase(0, lf + 1);
        }
    });
    std::string buffer;
    std::int64_t seq = 1000000;
    const std::string big = state.range(0) > 0 ? std::string(static_cast<std::size_t>(state.range(0)) - 1, 'x') + "\n" : "";
    for (auto _ : state) {
        if (!round_trip(pair[0], big.empty() ? ping(++seq) : big, buffer)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
}
BENCHMARK(BM_RawUnixSocketEcho)->Arg(0)->Arg(524'288)->UseRealTime();

// The resident memory that idle connections add, each with its open host
// session (no cap is specified), per connection.
void BM_SqlPipeIdleConnectionMemory(benchmark::State& state) {
    Service service;
    if (!service.error.empty()) {
        state.SkipWithError(service.error.c_str());
        return;
    }
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const std::size_t before = resident_bytes();
        std::vector<int> fds;
        std::vector<std::string> buffers(count);
        for (int i = 0; i < count; ++i) fds.push_back(service.open_connection(buffers[i]));
        const std::size_t after = resident_bytes();
        state.counters["bytes_per_connection"] =
            static_cast<double>(after > before ? after - before : 0) / static_cast<double>(count);
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
}
BENCHMARK(BM_SqlPipeIdleConnectionMemory)->Arg(32)->Iterations(1)->UseRealTime();

// A burst of greeted connections at once, then all of them gone: the
// resident memory the burst added at its height and what is left of it
// afterwards, per connection (the listener gives what the burst freed back
// once its last connection has ended).
void BM_SqlPipeMemoryAfterABurst(benchmark::State& state) {
    Service service;
    if (!service.error.empty()) {
        state.SkipWithError(service.error.c_str());
        return;
    }
    const int count = static_cast<int>(state.range(0));
    const std::string hello = "[1,\"0000BEEF\",\"" + service.services->sql->settings().instance_id + "\",30]\n";
    const auto greet_all = [&](int n, std::vector<int>& fds) {
        std::vector<std::string> buffers(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) fds.push_back(connect_to(service.services->sql->socket_path()));
        for (int fd : fds)
            if (fd < 0 || !send_all(fd, hello)) return false;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (!read_line(fds[i], buffers[i])) return false;
        return true;
    };
    // One connection first warms what stays for the program's life.
    std::vector<int> warm;
    if (!greet_all(1, warm)) state.SkipWithError("a warm-up connection was not greeted");
    for (int fd : warm) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto _ : state) {
        const std::size_t before = resident_bytes();
        std::vector<int> fds;
        if (!greet_all(count, fds)) {
            state.SkipWithError("a connection was not greeted");
            break;
        }
        const std::size_t height = resident_bytes();
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        // The connections end on the service's threads (their clients gone).
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t after = resident_bytes();
        const auto per = [&](std::size_t bytes) {
            return static_cast<double>(bytes > before ? bytes - before : 0) / static_cast<double>(count);
        };
        state.counters["bytes_per_connection_at_height"] = per(height);
        state.counters["bytes_per_connection_left"] = per(after);
    }
}
BENCHMARK(BM_SqlPipeMemoryAfterABurst)->Arg(400)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
