// The command pipe: getCommandsConfig and getActions with a catalogue of
// 1,000 commands, and a metadata request answered from the property store,
// each with 1 and 8 clients at once (one connection per request, as clients
// use the pipes), next to a raw Unix-socket server that answers the same
// request line with the same reply bytes. Counters: p50_us and p99_us of one
// request as a client sees it (connect, send, read to the end; p90_us too,
// the tail below the machine's own pauses), and
// process_cpu_us, the CPU time of the whole benchmark process (clients and
// server) per request: its difference to the raw server's row is what the
// pipe's server costs beyond a bare echo; refused_per_request, how often a
// client was closed unanswered over the cap of eight connections (the
// pipe's own clients give up then; this one tries again). The pipes run on a runtime with
// one thread per processor, as the drive starts it;
// QV_BENCH_RUNTIME_THREADS=n gives it n threads instead, and
// QV_BENCH_SERVER_THREADS=n the command pipe's server n threads of its own
// (it has at least one more than its eight places in service).

#include "bench/command_pipe_drive.hpp"
#include "bench/unix_socket.hpp"

#include "base/async/runtime.hpp"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace cp = voduzo::command_pipe;
namespace mp = voduzo::metadata_pipe;
using voduzo::filesystem::PathProperties;

using bench::connect_to;
using bench::request_once;

// A server that reads one line per connection and answers it with `reply`.
class EchoServer {
public:
    EchoServer(const std::string& path, std::string reply) : path_(path), reply_(std::move(reply)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        for (int i = 0; i < 8; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~EchoServer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        for (auto& t : threads_) t.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            std::string line;
            char chunk[8192];
            while (line.find('\n') == std::string::npos) {
                pollfd q{.fd = fd, .events = POLLIN, .revents = 0};
                if (::poll(&q, 1, 1000) <= 0) break;
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                line.append(chunk, static_cast<std::size_t>(n));
            }
            std::size_t sent = 0;
            while (sent < reply_.size()) {
                const ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
                else {
                    pollfd q{.fd = fd, .events = POLLOUT, .revents = 0};
                    if (::poll(&q, 1, 1000) <= 0) break;
                }
            }
            ::close(fd);
        }
    }
    std::string path_;
    std::string reply_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

std::string catalogue_text(int commands) {
    std::string text = R"({"version":1,"commands":[)";
    for (int i = 0; i < commands; ++i) {
        if (i) text += ",";
        const std::string n = std::to_string(i);
        text += R"({"id":"cmd)" + n + R"(","type":"cmd","title":"Command )" + n +
                R"(","objectType":")" + (i % 2 ? "*MBR" : "*ALL") + R"x(","cmd":"DSPOBJD OBJ(&SELECTED.LIB/&SELECTED.OBJ) OBJTYPE(*ALL) DETAIL(*FULL) TEXT('C)x" + n +
                R"x(')"})x";
    }
    return text + "]}";
}

unsigned runtime_threads() {
    const char* given = std::getenv("QV_BENCH_RUNTIME_THREADS");
    return given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 0;
}

struct Pipes {
    base::async::Runtime runtime{{.worker_threads = runtime_threads()}};
    std::string dir;
    std::unique_ptr<voduzo::line_pipe::LineServer> command;
    std::unique_ptr<mp::MetadataPipe> metadata;
    std::string error;

    Pipes() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bench-cmdpipe-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        auto drive = bench::command_pipe_drive(0xBEEF, catalogue_text(1000));
        if (!drive) {
            error = drive.error();
            return;
        }
        auto& context = drive->context;
        const auto& items = drive->items;
        if (const char* given = std::getenv("QV_BENCH_SERVER_THREADS"))
            context->limits.server_threads = std::strtoul(given, nullptr, 10);
        auto started = cp::start_command_pipe(runtime, context, dir);
        if (!started) {
            error = started.error()->display();
            return;
        }
        command = std::move(*started);
        auto meta = mp::start_listener(runtime, items, 0xBEEF, dir);
        if (!meta) {
            error = meta.error()->display();
            return;
        }
        metadata = std::move(*meta);
    }
    ~Pipes() {
        metadata.reset();
        command.reset();
        std::filesystem::remove_all(dir);
    }
};

Pipes& pipes() {
    static Pipes shared;
    return shared;
}

const std::string kConfigLine = R"({"version":1,"zizirUr":"0000BEEF","id":"b","type":"getCommandsConfig"})" "\n";
const std::string kActionsLine =
    R"({"version":1,"zizirUr":"0000BEEF","id":"b","type":"getActions","path":"lib/QRPGLESRC/HELLO.rpgle"})" "\n";
const std::string kMetadataLine = R"({"version":1,"method":"getFileProperties","path":"lib/QRPGLESRC/HELLO.rpgle"})" "\n";

// `clients` threads each make requests until the iteration's count is done;
// every request's time is kept for the percentiles.
void measure(benchmark::State& state, const std::string& path, const std::string& line) {
    const int clients = static_cast<int>(state.range(0));
    constexpr int kPerClient = 50;
    std::vector<double> all;
    std::size_t bytes = 0;
    std::atomic<std::size_t> refused{0};
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    for (auto _ : state) {
        std::vector<std::vector<double>> times(clients);
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                for (int i = 0; i < kPerClient; ++i) {
                    const auto start = std::chrono::steady_clock::now();
                    // A client over the cap is closed unanswered; this one
                    // tries again a millisecond later (counted, and in the
                    // request's time).
                    std::size_t got = 0;
                    for (int attempt = 0; attempt < 1000 && got == 0; ++attempt) {
                        if (attempt > 0) {
                            ++refused;
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        got = request_once(path, line);
                    }
                    const auto end = std::chrono::steady_clock::now();
                    if (got == 0) failed = true;
                    bytes = got;
                    times[c].push_back(std::chrono::duration<double, std::micro>(end - start).count());
                }
            });
        }
        for (auto& t : threads) t.join();
        if (failed) {
            state.SkipWithError("a request was not answered");
            return;
        }
        for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
    }
    std::sort(all.begin(), all.end());
    if (all.empty()) return;
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p90_us"] = all[all.size() * 9 / 10];
    state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.counters["refused_per_request"] = static_cast<double>(refused.load()) / static_cast<double>(all.size());
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    const double cpu = us(after.ru_utime) + us(after.ru_stime) - us(before.ru_utime) - us(before.ru_stime);
    state.counters["process_cpu_us"] = cpu / static_cast<double>(all.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
}

// The reply the pipe gives for `line`, for the raw server to answer with.
std::string reply_of(const std::string& path, const std::string& line) {
    const int fd = connect_to(path);
    std::string out;
    if (fd < 0) return out;
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
        if (out.back() == '\n') break;
    }
    ::close(fd);
    return out;
}

void through_pipe(benchmark::State& state, bool metadata, const std::string& line) {
    auto& p = pipes();
    if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
    measure(state, metadata ? p.metadata->socket_path() : p.command->socket_path(), line);
}

void raw_echo(benchmark::State& state, bool metadata, const std::string& line) {
    auto& p = pipes();
    if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
    const std::string reply = reply_of(metadata ? p.metadata->socket_path() : p.command->socket_path(), line);
    EchoServer echo(p.dir + "/echo", reply);
    measure(state, p.dir + "/echo", line);
}

void BM_GetCommandsConfig(benchmark::State& state) { through_pipe(state, false, kConfigLine); }
void BM_GetCommandsConfigRawEcho(benchmark::State& state) { raw_echo(state, false, kConfigLine); }
void BM_GetActions(benchmark::State& state) { through_pipe(state, false, kActionsLine); }
void BM_GetActionsRawEcho(benchmark::State& state) { raw_echo(state, false, kActionsLine); }
void BM_MetadataFromStore(benchmark::State& state) { through_pipe(state, true, kMetadataLine); }
void BM_MetadataRawEcho(benchmark::State& state) { raw_echo(state, true, kMetadataLine); }

BENCHMARK(BM_GetCommandsConfig)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_GetCommandsConfigRawEcho)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_GetActions)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_GetActionsRawEcho)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_MetadataFromStore)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_MetadataRawEcho)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
