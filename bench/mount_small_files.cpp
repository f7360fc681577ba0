// Small files through the drive: the mount program (voduzo-mount) started as
// its own process against host-sim, mounted through FUSE, used with plain
// system calls, as `tar x`, `ls -l` and `git status` use it.
//   CreateWriteClose: 2,000 files of 4 KiB created in a fresh folder
//     (open O_CREAT|O_EXCL, write, close each).
//   Stat: a stat of each of 2,000 files the drive has not seen (made on the
//     host's side in a fresh folder), as the first `ls -l` or `git status`.
//   StatusWalk: the walk of `git status` over a fresh tree of 2,000 files in
//     20 folders: each folder listed, every entry stat'ed.
//   MemberSave/0 and /1: a save of each of 200 three-line source members
//     (open O_TRUNC, write, close, as an editor or `cp` saves): /0 one line
//     changed (updated in place), /1 a line added (the full rewrite through
//     a staging member).
//   MemberRead: `cat` of each of 200 members (open, read, close).
//   MemberStat: a stat of each of 200 members the drive has not seen (a
//     source file of its own per iteration).
// Each reports "us_per_file" (the time per file or member),
// "host_requests_per_file" (round trips host-sim answered, health checks
// included) and host-sim's CPU seconds per iteration ("hostsim_cpu"). Where
// FUSE cannot mount, they are skipped with the reason.

#include "bench/bench_run.hpp"
#include "bench/hostsim_cpu.hpp"
#include "bench/hostsim_requests.hpp"
#include "bench/mounted_drive.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kFiles = 2000;
constexpr int kFolders = 20;
constexpr std::size_t kFileBytes = 4096;
constexpr int kMembers = 200;
// Source files of kMembers members each: one to save and read, and one per
// iteration of MemberStat, which stats members the drive has not seen.
constexpr int kStatFiles = 2;

// A source file of BENCHLIB with kMembers three-line RPGLE members M0, M1, ...
boost::json::object member_file(const std::string& name) {
    boost::json::array members;
    for (int i = 0; i < kMembers; ++i) {
        std::string member("M");
        member += std::to_string(i);
        members.push_back(boost::json::object{{"name", member},
                                              {"type", "RPGLE"},
                                              {"text", "member"},
                                              {"lines", boost::json::array{"**FREE", "dsply 'x';", "return;"}}});
    }
    return {{"name", name}, {"recordLength", 92}, {"ccsid", 37}, {"text", "RPG"}, {"members", members}};
}

// The drive: host-sim with an empty IFS, the member files, and one mount.
struct Drive : bench::MountedDrive {
    int runs = 0;
    int saves = 0;
    int stat_files = 0;

    void start() {
        hostsim::testing::Options options;
        options.extra["logLevel"] = "warn";
        boost::json::array files{member_file("QSAVE")};
        for (int i = 0; i < kStatFiles; ++i) files.push_back(member_file("QSTAT" + std::to_string(i)));
        options.extra["libraries"] = boost::json::array{
            boost::json::object{{"name", "BENCHLIB"}, {"text", "Bench"}, {"sourceFiles", std::move(files)}}};
        if (start_host(std::move(options), "bench-mount-small")) mount_main();
    }

    std::filesystem::path member(const std::string& file, int i) const {
        return root / "QSYS" / "BENCHLIB" / file / ("M" + std::to_string(i) + ".rpgle");
    }
};

Drive* usable_drive(benchmark::State& state) { return bench::usable_drive<Drive>(state); }

// Times the files' part of each iteration and reports the figures per file.
class PerFile {
public:
    PerFile(benchmark::State& state, hostsim::testing::HostSim& sim, int per_iteration = kFiles)
        : state_(state),
          sim_(sim),
          per_iteration_(per_iteration),
          cpu_(sim),
          requests_(bench::host_request_total(sim)) {}
    void lap(Clock::time_point started) {
        const Seconds took = Clock::now() - started;
        state_.SetIterationTime(took.count());
        seconds_ += took.count();
    }
    void report() {
        const double files = static_cast<double>(state_.iterations()) * per_iteration_;
        state_.counters["us_per_file"] = seconds_ * 1e6 / files;
        state_.counters["host_requests_per_file"] = (bench::host_request_total(sim_) - requests_) / files;
        cpu_.report(state_);
    }

private:
    benchmark::State& state_;
    hostsim::testing::HostSim& sim_;
    const int per_iteration_;
    const bench::HostSimCpu cpu_;
    double requests_;
    double seconds_ = 0;
};

void CreateWriteClose(benchmark::State& state) {
    auto* d = usable_drive(state);
    if (!d) return;
    const std::vector<char> data(kFileBytes, 's');
    PerFile figures(state, *d->sim);
    for (auto _ : state) {
        const auto folder = d->root / "bench" / ("create-" + std::to_string(d->runs++));
        if (::mkdir(folder.c_str(), 0755) != 0) return state.SkipWithError("mkdir through the mount failed");
        const auto started = Clock::now();
        for (int i = 0; i < kFiles; ++i) {
            const auto path = folder / ("file-" + std::to_string(i) + ".txt");
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) return state.SkipWithError(("create: " + std::string(std::strerror(errno))).c_str());
            const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
            const bool closed = ::close(fd) == 0;
            if (!written || !closed) return state.SkipWithError("write or close through the mount failed");
        }
        figures.lap(started);
    }
    figures.report();
}

// A fresh tree made on the host's side: `folders` folders sharing kFiles files.
fs::path host_tree(Drive& d, const std::string& name, int folders) {
    const auto relative = "bench/" + name + "-" + std::to_string(d.runs++);
    const std::string text(kFileBytes, 'h');
    for (int i = 0; i < kFiles; ++i) {
        const auto folder = d.host_side(relative) / ("dir-" + std::to_string(i % folders));
        if (i < folders) fs::create_directories(folder);
        std::ofstream(folder / ("file-" + std::to_string(i) + ".txt"), std::ios::binary) << text;
    }
    return d.root / relative;
}

void Stat(benchmark::State& state) {
    auto* d = usable_drive(state);
    if (!d) return;
    PerFile figures(state, *d->sim);
    for (auto _ : state) {
        const auto tree = host_tree(*d, "stat", 1);
        const auto started = Clock::now();
        for (int i = 0; i < kFiles; ++i) {
            struct stat attributes {};
            const auto path = tree / "dir-0" / ("file-" + std::to_string(i) + ".txt");
            if (::stat(path.c_str(), &attributes) != 0 || attributes.st_size != static_cast<off_t>(kFileBytes))
                return state.SkipWithError("stat through the mount failed");
        }
        figures.lap(started);
    }
    figures.report();
}

// Lists `folder` and stats every entry, into its sub-folders; the files seen.
int walk(const fs::path& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return -1;
    int files = 0;
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat attributes {};
        if (::fstatat(::dirfd(listing), entry->d_name, &attributes, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(attributes.st_mode)) folders.emplace_back(entry->d_name);
        else ++files;
    }
    ::closedir(listing);
    for (const auto& name : folders) files += walk(folder / name);
    return files;
}

void StatusWalk(benchmark::State& state) {
    auto* d = usable_drive(state);
    if (!d) return;
    PerFile figures(state, *d->sim);
    for (auto _ : state) {
        const auto tree = host_tree(*d, "walk", kFolders);
        const auto started = Clock::now();
        const int seen = walk(tree);
        figures.lap(started);
        if (seen != kFiles) return state.SkipWithError("the walk did not see every file");
    }
    figures.report();
}

// Saves each member with a text no save before gave it: line 2 changed, or
// (range(0) 1) a line added as well.
void MemberSave(benchmark::State& state) {
    auto* d = usable_drive(state);
    if (!d) return;
    const bool add_line = state.range(0) == 1;
    PerFile figures(state, *d->sim, kMembers);
    for (auto _ : state) {
        const int save = d->saves++;
        const auto started = Clock::now();
        for (int i = 0; i < kMembers; ++i) {
            std::string text = "**FREE\ndsply 'save " + std::to_string(save) + "';\n";
            if (add_line) text += "dsply 'added';\n";
            text += "return;\n";
            const auto path = d->member("QSAVE", i);
            const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0) return state.SkipWithError(("open: " + std::string(std::strerror(errno))).c_str());
            const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            const bool closed = ::close(fd) == 0;
            if (!written || !closed) return state.SkipWithError("the save through the mount failed");
        }
        figures.lap(started);
    }
    figures.report();
}

void MemberRead(benchmark::State& state) {
    auto* d = usable_drive(state);
    if (!d) return;
    PerFile figures(state, *d->sim, kMembers);
    char buffer[4096];
    for (auto _ : state) {
        const auto started = Clock::now();
        for (int i = 0; i < kMembers; ++i) {
            const auto path = d->member("QSAVE", i);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return state.SkipWithError(("open: " + std::string(std::strerror(errno))).c_str());
            ssize_t got = 0, total = 0;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0) total += got;
            ::close(fd);
            if (got < 0 || total == 0) return state.SkipWithError("the read through the mount failed");
        }
        figures.lap(started);
    }
    figures.report();
}

void MemberStat(benchmark::State& state) {
    auto* d = usable_drive(state);
    if (!d) return;
    PerFile figures(state, *d->sim, kMembers);
    for (auto _ : state) {
        if (d->stat_files >= kStatFiles) return state.SkipWithError("no source file left that the drive has not seen");
        const std::string file = "QSTAT" + std::to_string(d->stat_files++);
        const auto started = Clock::now();
        for (int i = 0; i < kMembers; ++i) {
            struct stat attributes {};
            if (::stat(d->member(file, i).c_str(), &attributes) != 0 || attributes.st_size == 0)
                return state.SkipWithError("stat through the mount failed");
        }
        figures.lap(started);
    }
    figures.report();
}

BENCHMARK(CreateWriteClose)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(Stat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(StatusWalk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(MemberSave)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(MemberRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(MemberStat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kStatFiles);

}  // namespace

int main(int argc, char** argv) { return bench::drive_benchmark_main<Drive>(argc, argv); }
