// The SQL pipe against host-sim: a ping round trip through the SQL socket and
// the mount's editor session, next to a raw Unix-socket echo of the same
// bytes; and the memory one idle connection (with its host session) holds.

#include "bench_run.hpp"

#include "mount/src/main/editor_sessions.hpp"
#include "mount/src/sql_service/service.hpp"

#include "base/async/runtime.hpp"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes a line and reads one back (buffered per descriptor by the caller).
bool round_trip(int fd, const std::string& line, std::string& buffer) {
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
    for (;;) {
        if (auto lf = buffer.find('\n'); lf != std::string::npos) {
            buffer.erase(0, lf + 1);
            return true;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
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
            runtime, ss::SqlServiceStart{.mount_id = 0xBEEF,
                                         .connection = {.host = "127.0.0.1", .tls = false},
                                         .sql_port = sim->port("database"),
                                         .allow_mcp_sql = false,
                                         .editors = voduzo::main::editor_sessions(runtime.executor(), signed_on(),
                                                                                  nullptr, &base::async::steady_clock()),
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
    // A connection greeted and opened on the host; -1 on failure.
    int open_connection(std::string& buffer) {
        const int fd = connect_to(services->sql->socket_path());
        if (fd < 0) return -1;
        const std::string hello = "[1,\"0000BEEF\",\"" + services->sql->settings().instance_id + "\",30]\n";
        if (!round_trip(fd, hello, buffer) || !round_trip(fd, "{\"version\":1,\"type\":\"open\",\"seq\":1}\n", buffer)) {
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

// The same bytes through a Unix socket pair and a thread that echoes lines.
void BM_RawUnixSocketEcho(benchmark::State& state) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    std::thread echo([fd = pair[1]] {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            if (::send(fd, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    });
    std::string buffer;
    std::int64_t seq = 1000000;
    for (auto _ : state) {
        if (!round_trip(pair[0], ping(++seq), buffer)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
}
BENCHMARK(BM_RawUnixSocketEcho)->UseRealTime();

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

}  // namespace

BENCHMARK_MAIN();
