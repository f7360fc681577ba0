// The drive as programs see it: the mount program (voduzo-mount) started as
// its own process against host-sim (its own process and data folder), mounted
// through FUSE on a fresh folder, and used with plain system calls.
//   DirectRead256MiB/16777216/0 and MountRead256MiB/0: a 256 MiB IFS file read
//     whole, by the file-service client (16 MiB slices, as bench_rudiv_ifs)
//     and through the mount (read(2) in 1 MiB blocks, like `cat`). Each read
//     through the mount opens the file afresh, which drops what the kernel
//     kept of it. "MBps" is the throughput, the mount's "of_direct" its share
//     of the direct figure, "host_requests" the round trips per read.
//   The host work the mount does for it, by the client alone: the kernel
//     asks for 128 KiB at a time (DirectRead256MiB/131072/0), and without
//     persistent handles the drive opens and closes the file around each
//     range (DirectRead256MiB/131072/1). MountRead256MiB/1: a second mount
//     with --persistent-handles, one read request per range. MountReadCached:
//     a 16 MB file the drive serves from its content cache (a mount with
//     --content-cache), the kernel's and the drive's own cost of a read.
//   ListSourceFile/0 and /1: `ls -l` of a source file of 10,000 members
//     (readdir, then a stat of every entry), once after the drive's fresh
//     window has passed (a host listing) and once right after another listing
//     (within the window). "host_requests" counts the host round trips of the
//     listing itself.
//   DirectWrite64MiB/0 and MountWrite64MiB: 64 MiB written to a new IFS file,
//     by the file-service client (one whole-file write) and through the mount
//     (write(2) in 64 KiB blocks like `dd bs=64k`, then close(2), which waits
//     for the write-back; "close_ms" is that wait). DirectWrite64MiB/65536:
//     the drive's host work for it, one range write per 64 KiB block.
//   StartToMounted: from the start of the program to its "Mounted" line, the
//     drive then usable.
// Every benchmark that talks to host-sim reports host-sim's CPU seconds per
// iteration ("hostsim_cpu"), so a busy host-sim shows. Where FUSE cannot mount,
// the mount's benchmarks are skipped with the reason.

#include "bench/bench_run.hpp"
#include "bench/hostsim_cpu.hpp"
#include "bench/hostsim_requests.hpp"
#include "bench/mounted_drive.hpp"
#include "bench/source_file_host.hpp"

#include "host-sim/testing/host_sim.hpp"
#include "rudiv/src/filesystem/range_write.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kReadSize = 256u << 20;
constexpr std::uint32_t kDirectSlice = 16u << 20;
constexpr std::size_t kReadBlock = 1u << 20;
// Within the content cache's limit for one file (16 MiB).
constexpr std::size_t kCachedSize = 16'000'000;
constexpr std::size_t kWriteSize = 64u << 20;
constexpr std::size_t kWriteBlock = 64u << 10;
constexpr int kMembers = 10000;
// The drive answers a listing from its last one for at most this long.
constexpr auto kFreshWindow = std::chrono::milliseconds(1000);

using bench::MountProgram;

// --- the host and the mounted drive ---------------------------------------

// host-sim with the files to read and a source file of kMembers members, a
// file-service and a command session of the benchmark's own, and the mount.
struct Drive : bench::MountedDrive {
    asio::io_context io;
    std::optional<rudiv::ifs::FileServiceSession> session;
    std::optional<rudiv::qsys::CommandSession> command;
    int writes = 0;

    void start() {
        hostsim::testing::Options options;
        options.extra = bench::source_file_host(kMembers);
        if (!start_host(std::move(options), "bench-mount-drive")) return;
        // The files to read, made on the host's side.
        const auto files = host_side("bench");
        {
            std::ofstream big(files / "big.bin", std::ios::binary);
            std::vector<char> block(kReadBlock);
            for (std::size_t i = 0; i < kReadSize / block.size(); ++i) {
                for (std::size_t k = 0; k < block.size(); k += 4096) block[k] = static_cast<char>(i + k / 4096);
                big.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
            std::ofstream cached(files / "cached.bin", std::ios::binary);
            block.assign(kCachedSize, 'c');
            cached.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        auto signed_on = bench_support::sign_on(io, *sim);
        if (!signed_on) {
            failure = "sign-on failed: " + signed_on.error().display();
            return;
        }
        auto connected = bench_support::run(io, rudiv::ifs::connect(*signed_on, sim->port("file")));
        if (!connected) {
            failure = "the file service did not open: " + connected.error().display();
            return;
        }
        session.emplace(std::move(*connected));
        auto commands =
            bench_support::run(io, rudiv::qsys::session::connect_command_session(*signed_on, sim->port("command")));
        if (!commands) {
            failure = "the command session did not open: " + commands.error().display();
            return;
        }
        command.emplace(std::move(*commands));
        mount_main();
    }

    // The mounts end before the sessions, the sessions before host-sim.
    void stop() {
        program.reset();
        other_mounts.clear();
        session.reset();
        command.reset();
        bench::MountedDrive::stop();
    }
};

Drive* usable_drive(benchmark::State& state) { return bench::usable_drive<Drive>(state); }

// The direct figures, for the mount's share of them.
std::optional<double> g_direct_read_mbps;
std::optional<double> g_direct_write_mbps;

// What a throughput benchmark reports: "MBps" over its timed parts, the
// share of a direct figure ("of_direct"), host requests and host-sim's CPU
// per iteration.
class Throughput {
public:
    Throughput(benchmark::State& state, hostsim::testing::HostSim& sim, std::size_t bytes_per_iteration)
        : state_(state), sim_(sim), cpu_(sim), bytes_(bytes_per_iteration), requests_(bench::host_request_total(sim)) {}

    // One iteration's timed part, begun at `started`, has ended.
    void lap(Clock::time_point started) {
        const Seconds took = Clock::now() - started;
        state_.SetIterationTime(took.count());
        seconds_ += took.count();
    }

    // Sets the counters; the MB/s figure.
    double report(const std::optional<double>& direct = std::nullopt) {
        const auto iterations = static_cast<double>(state_.iterations());
        const double mbps = seconds_ > 0 ? static_cast<double>(bytes_) * iterations / 1e6 / seconds_ : 0;
        state_.counters["MBps"] = mbps;
        if (direct && *direct > 0) state_.counters["of_direct"] = mbps / *direct;
        state_.counters["host_requests"] = (bench::host_request_total(sim_) - requests_) / iterations;
        state_.SetBytesProcessed(static_cast<std::int64_t>(state_.iterations() * bytes_));
        cpu_.report(state_);
        return mbps;
    }

private:
    benchmark::State& state_;
    hostsim::testing::HostSim& sim_;
    const bench::HostSimCpu cpu_;
    std::size_t bytes_;
    double requests_;
    double seconds_ = 0;
};

// --- reads -------------------------------------------------------------------

// range(0): the bytes per read request; range(1): 1 to open and close the
// file around every request (as the drive does without persistent handles).
void DirectRead256MiB(benchmark::State& state) {
    auto* d = usable_drive(state);
    if (!d) return;
    const auto slice = static_cast<std::uint32_t>(state.range(0));
    const bool open_each = state.range(1) == 1;
    constexpr const char* kPath = "/bench/big.bin";
    Throughput figures(state, *d->sim, kReadSize);
    for (auto _ : state) {
        const auto started = Clock::now();
        auto total = bench_support::run(d->io, [&]() -> asio::awaitable<std::size_t> {
            auto opened = co_await rudiv::ifs::read::open_for_read(*d->session, kPath);
            if (!opened) co_return 0;
            std::size_t got = 0;
            for (std::uint64_t at = 0; at < opened->size; at += slice) {
                if (open_each && at != 0) {
                    (void)co_await rudiv::ifs::close_file(*d->session, kPath, opened->handle);
                    opened = co_await rudiv::ifs::read::open_for_read(*d->session, kPath);
                    if (!opened) co_return got;
                }
                auto data = co_await rudiv::ifs::read::read_at(*d->session, kPath, at, opened->handle, slice);
                if (!data) break;
                got += data->size();
            }
            (void)co_await rudiv::ifs::close_file(*d->session, kPath, opened->handle);
            co_return got;
        }());
        figures.lap(started);
        if (total != kReadSize) return state.SkipWithError("short read");
    }
    const double mbps = figures.report();
    if (slice == kDirectSlice && !open_each) g_direct_read_mbps = mbps;
}

// The whole file read through the mount in 1 MiB blocks, as `cat` does: the
// bytes read, or what failed.
std::expected<std::size_t, std::string> read_whole(const fs::path& path) {
    static std::vector<char> block(kReadBlock);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("open through the mount: " + std::string(std::strerror(errno)));
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got;
}

// range(0): 1 for a mount with persistent read handles.
void MountRead256MiB(benchmark::State& state) {
    auto* d = usable_drive(state);
    if (!d) return;
    auto root = state.range(0) == 1 ? d->other_mount("drive-persistent", {"--persistent-handles", "true"})
                                    : std::expected<fs::path, std::string>(d->root);
    if (!root) return state.SkipWithError(root.error().c_str());
    Throughput figures(state, *d->sim, kReadSize);
    for (auto _ : state) {
        const auto started = Clock::now();
        auto got = read_whole(*root / "bench" / "big.bin");
        figures.lap(started);
        if (!got) return state.SkipWithError(got.error().c_str());
        if (*got != kReadSize) return state.SkipWithError("short read through the mount");
    }
    figures.report(g_direct_read_mbps);
}

// The drive's and the kernel's own cost of a read, without host work: a file
// the drive serves from its content cache (filled before the timing), on a
// mount with --content-cache.
void MountReadCached(benchmark::State& state) {
    auto* d = usable_drive(state);
    if (!d) return;
    auto root = d->other_mount("drive-cached", {"--content-cache", "true"});
    if (!root) return state.SkipWithError(root.error().c_str());
    const auto path = *root / "bench" / "cached.bin";
    if (auto filled = read_whole(path); !filled || *filled != kCachedSize)
        return state.SkipWithError("the cached file could not be read");
    Throughput figures(state, *d->sim, kCachedSize);
    for (auto _ : state) {
        const auto started = Clock::now();
        auto got = read_whole(path);
        figures.lap(started);
        if (!got || *got != kCachedSize) return state.SkipWithError("short read through the mount");
    }
    figures.report();
}

// --- listing -----------------------------------------------------------------

// The host requests so far, without the drive's health checks, which run
// every second whatever the drive does: the command sessions' system-status
// calls (QWCRSSTS) and the file sessions' attribute listings of "/".
double requests_without_health_checks(hostsim::testing::HostSim& sim) {
    auto answer = sim.control(boost::json::object{{"requestCounts", true}});
    if (!answer) return 0;
    const auto count = [](const boost::json::value* n) {
        return !n               ? 0.0
               : n->is_int64()  ? static_cast<double>(n->as_int64())
               : n->is_uint64() ? static_cast<double>(n->as_uint64())
                                : 0.0;
    };
    double health = 0;
    if (const auto* programs = answer->if_contains("programs"); programs && programs->is_object())
        health += count(programs->as_object().if_contains("QWCRSSTS"));
    if (const auto* paths = answer->if_contains("paths"); paths && paths->is_object())
        if (const auto* file = paths->as_object().if_contains("file"); file && file->is_object())
            if (const auto* root = file->as_object().if_contains("/"); root && root->is_object())
                health += count(root->as_object().if_contains("list-attributes"));
    return bench::host_request_total(sim) - health;
}

// `ls -l`: the folder's names, then each entry's attributes; the number of
// entries, or -1 when the folder cannot be read.
int list_long(const fs::path& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return -1;
    int entries = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat attributes {};
        if (::fstatat(::dirfd(listing), entry->d_name, &attributes, AT_SYMLINK_NOFOLLOW) == 0) ++entries;
        benchmark::DoNotOptimize(attributes.st_size);
    }
    ::closedir(listing);
    return entries;
}

void ListSourceFile(benchmark::State& state) {
    const bool within_fresh_window = state.range(0) == 1;
    auto* d = usable_drive(state);
    if (!d) return;
    const auto folder = d->root / "QSYS" / "BENCHLIB" / "QRPGLESRC";
    if (list_long(folder) != kMembers) return state.SkipWithError("the source file does not list its members");
    const bench::HostSimCpu cpu(*d->sim);
    double requests = 0;
    int entries = 0;
    for (auto _ : state) {
        // Past the window of the last host listing; within the window, right
        // after a listing that fetched afresh (a listing answered from an
        // earlier one does not start a new window).
        std::this_thread::sleep_for(kFreshWindow + std::chrono::milliseconds(100));
        if (within_fresh_window) list_long(folder);
        const double before = requests_without_health_checks(*d->sim);
        const auto started = Clock::now();
        entries = list_long(folder);
        state.SetIterationTime(Seconds(Clock::now() - started).count());
        requests += requests_without_health_checks(*d->sim) - before;
    }
    state.counters["host_requests"] = requests / static_cast<double>(state.iterations());
    state.counters["entries"] = entries;
    cpu.report(state);
}

// --- writes ------------------------------------------------------------------

// range(0): 0 for one whole-file write; else the bytes per range write, each
// a write of its own as the drive makes one for every write it is given.
void DirectWrite64MiB(benchmark::State& state) {
    auto* d = usable_drive(state);
    if (!d) return;
    const auto block = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> data(kWriteSize, 'w');
    Throughput figures(state, *d->sim, kWriteSize);
    for (auto _ : state) {
        const std::string path = "/bench/direct-" + std::to_string(d->writes++) + ".bin";
        const auto started = Clock::now();
        // The bytes written, or nothing when a write failed.
        auto written = bench_support::run(d->io, [&]() -> asio::awaitable<std::optional<std::uint64_t>> {
            if (block == 0) {
                auto whole = co_await rudiv::ifs::write::replace_file_content(*d->session, path, data, true, true);
                co_return whole ? std::optional<std::uint64_t>(*whole) : std::nullopt;
            }
            auto created = co_await rudiv::ifs::write::replace_file_content(*d->session, path, {}, true, true);
            if (!created) co_return std::nullopt;
            std::uint64_t total = 0;
            for (std::size_t at = 0; at < data.size(); at += block) {
                const auto part = std::span<const std::uint8_t>(data).subspan(at, std::min(block, data.size() - at));
                auto put =
                    co_await rudiv::filesystem::write_file_range(*d->command, *d->session, path, part, at, false, true);
                if (!put) co_return std::nullopt;
                total += *put;
            }
            co_return total;
        }());
        figures.lap(started);
        if (!written || *written != data.size()) return state.SkipWithError("direct write failed");
    }
    const double mbps = figures.report();
    if (block == 0) g_direct_write_mbps = mbps;
}

void MountWrite64MiB(benchmark::State& state) {
    auto* d = usable_drive(state);
    if (!d) return;
    const std::vector<char> block(static_cast<std::size_t>(state.range(0)), 'm');
    Throughput figures(state, *d->sim, kWriteSize);
    double close_seconds = 0;
    double open_seconds = 0;
    for (auto _ : state) {
        const auto path = d->root / "bench" / ("mounted-" + std::to_string(d->writes++) + ".bin");
        const auto started = Clock::now();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return state.SkipWithError(("create through the mount: " + std::string(std::strerror(errno))).c_str());
        open_seconds += Seconds(Clock::now() - started).count();
        std::size_t put = 0;
        while (put < kWriteSize) {
            const ssize_t n = ::write(fd, block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            put += static_cast<std::size_t>(n);
        }
        const auto closing = Clock::now();
        const bool closed = ::close(fd) == 0;
        close_seconds += Seconds(Clock::now() - closing).count();
        figures.lap(started);
        if (put != kWriteSize || !closed) return state.SkipWithError("write through the mount failed");
    }
    figures.report(g_direct_write_mbps);
    // What the host still had to take once the writer was done.
    state.counters["close_ms"] = close_seconds * 1e3 / static_cast<double>(state.iterations());
    state.counters["open_ms"] = open_seconds * 1e3 / static_cast<double>(state.iterations());
}

// --- start-up ----------------------------------------------------------------

void StartToMounted(benchmark::State& state) {
    auto* d = usable_drive(state);
    if (!d) return;
    const bench::HostSimCpu cpu(*d->sim);
    int run = 0;
    for (auto _ : state) {
        const std::string name = "start-" + std::to_string(run++);
        // Timed from the program's start to its "Mounted" line; the stop is
        // not timed.
        auto program = d->mount(name);
        if (!program) return state.SkipWithError(program.error().c_str());
        auto took = (*program)->wait_mounted();
        state.SetIterationTime(took ? took->count() : 0);
        program->reset();
        std::error_code ignored;
        if (!MountProgram::still_mounted(d->folder / name)) fs::remove(d->folder / name, ignored);
    }
    cpu.report(state);
}

BENCHMARK(DirectRead256MiB)
    ->Args({kDirectSlice, 0})
    ->Args({128 << 10, 0})
    ->Args({128 << 10, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(MountRead256MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(MountReadCached)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(ListSourceFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(DirectWrite64MiB)->Arg(0)->Arg(kWriteBlock)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(MountWrite64MiB)->Arg(kWriteBlock)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(StartToMounted)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return bench::drive_benchmark_main<Drive>(argc, argv); }
