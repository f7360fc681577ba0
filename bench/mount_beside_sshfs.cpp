// The drive beside sshfs, the network file system a user would otherwise
// pick, on the same files over loopback: host-sim's IFS folder shown by the
// drive (voduzo-mount against host-sim) and by sshfs (an sshd of the
// benchmark's own on 127.0.0.1, with keys made for the run), side by side in
// one run, each case on both in turns.
//   GitStatus: the first `git status` of a checkout of 2,000 files in 20
//     folders, made on the host's side, that neither mount has seen: git
//     lists every folder, stats every file, reads each (the index was
//     written on another file system, so every file is hashed again) and
//     writes the index back.
//   TarExtract: `tar x` of 2,000 files of 1-8 KiB in 20 folders into a
//     fresh folder.
// Each reports the drive's and sshfs's seconds per run ("drive_s",
// "sshfs_s"), their ratio over all runs ("ratio", drive over sshfs: below 1
// the drive is quicker), the worst run's ratio ("worst_ratio") and the
// drive's host round trips per file ("host_requests_per_file"). Skipped with
// the reason where FUSE, git, tar, sshfs, sshd or ssh-keygen is missing.

#include "bench/hostsim_requests.hpp"
#include "bench/mounted_drive.hpp"

#include "platform/src/process/child.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Each case six times on each side, as a user would try it a few times.
constexpr int kRuns = 6;
constexpr int kFiles = 2000;
constexpr int kFolders = 20;
// Only guards against waiting for ever for sshd or sshfs.
constexpr auto kPatience = std::chrono::seconds(20);

std::string quoted(const std::string& word) { return platform::process::shell_single_quote(word); }

// `command` run by /bin/sh, its output dropped; whether it succeeded.
bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::optional<std::string> program_path(const std::string& name) {
    for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const auto candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

// A loopback port nobody listens on now.
std::optional<int> free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::optional<int> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// The text of file `i`: 1-8 KiB of lines, different in every file.
std::string file_text(int i) {
    std::string text;
    const std::size_t size = 1024 + (static_cast<std::size_t>(i) * 2654435761u) % (7 * 1024);
    while (text.size() < size) text += "line " + std::to_string(text.size()) + " of file " + std::to_string(i) + "\n";
    return text;
}

// The drive and sshfs over the same host-side folder.
struct Sides : bench::MountedDrive {
    fs::path ssh_folder;  // keys, sshd's configuration and its log
    fs::path sshfs_root;
    std::unique_ptr<platform::process::Child> sshd;
    fs::path archive;   // the tar archive of the files
    fs::path template_checkout;  // the repository the checkouts are cloned from
    int runs = 0;

    void start() {
        for (const char* tool : {"git", "tar", "sshfs", "sshd", "ssh-keygen"}) {
            if (!program_path(tool)) {
                failure = std::string(tool) + " is not installed (scripts/setup.sh installs it)";
                return;
            }
        }
        hostsim::testing::Options options;
        options.extra["logLevel"] = "warn";
        if (!start_host(std::move(options), "bench-beside-sshfs") || !mount_main()) return;
        if (!start_sshfs()) return;
        make_files();
    }

    bool start_sshfs() {
        ssh_folder = folder / "ssh";
        sshfs_root = folder / "sshfs";
        fs::create_directories(ssh_folder);
        fs::create_directories(sshfs_root);
        const auto port = free_port();
        if (!port) return fail("no free loopback port for sshd");
        const std::string keys = "ssh-keygen -q -t ed25519 -N '' -f " + quoted((ssh_folder / "host_key").string()) +
                                 " && ssh-keygen -q -t ed25519 -N '' -f " + quoted((ssh_folder / "user_key").string()) +
                                 " && cp " + quoted((ssh_folder / "user_key.pub").string()) + " " +
                                 quoted((ssh_folder / "authorized_keys").string());
        if (!shell(keys)) return fail("ssh-keygen could not make the run's keys");
        std::ofstream(ssh_folder / "sshd_config")
            << "ListenAddress 127.0.0.1\nPort " << *port << "\nHostKey " << (ssh_folder / "host_key").string()
            << "\nPidFile " << (ssh_folder / "sshd.pid").string() << "\nAuthorizedKeysFile "
            << (ssh_folder / "authorized_keys").string()
            << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
               "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n";
        // sshd as root wants its privilege separation folder.
        if (::geteuid() == 0) fs::create_directories("/run/sshd");
        auto started = platform::process::spawn(
            {.program = *program_path("sshd"),
             .arguments = {"-D", "-e", "-f", (ssh_folder / "sshd_config").string()},
             .stdin_mode = platform::process::StreamMode::Null,
             .stdout_mode = platform::process::StreamMode::Null,
             .stderr_mode = platform::process::StreamMode::File,
             .stderr_file = (ssh_folder / "sshd.log").string()});
        if (!started) return fail("sshd did not start: " + started.error()->display());
        sshd = std::make_unique<platform::process::Child>(std::move(*started));
        const char* user = std::getenv("USER");
        const std::string login = ::geteuid() == 0 ? "root" : (user ? user : "");
        const std::string mount = "sshfs -p " + std::to_string(*port) + " -o IdentityFile=" +
                                  quoted((ssh_folder / "user_key").string()) +
                                  ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes " +
                                  quoted(login + "@127.0.0.1:" + host_side("").string()) + " " +
                                  quoted(sshfs_root.string());
        // sshd may still be starting: a few tries, bounded.
        const auto give_up = Clock::now() + kPatience;
        while (!shell(mount)) {
            if (Clock::now() > give_up) return fail("sshfs could not mount through the run's sshd (see its log)");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // The template repository (a commit of every file) and the archive of
    // the same files, both off the mounts.
    void make_files() {
        const auto files = folder / "files";
        for (int i = 0; i < kFiles; ++i) {
            const auto in = files / ("dir-" + std::to_string(i % kFolders));
            if (i < kFolders) fs::create_directories(in);
            std::ofstream(in / ("file-" + std::to_string(i) + ".txt"), std::ios::binary) << file_text(i);
        }
        archive = folder / "files.tar";
        if (!shell("tar -C " + quoted(files.string()) + " -cf " + quoted(archive.string()) + " .")) {
            failure = "tar could not make the archive";
            return;
        }
        template_checkout = folder / "template";
        fs::rename(files, template_checkout);
        if (!shell("cd " + quoted(template_checkout.string()) +
                   " && git init -q && git add -A && git -c user.name=bench -c user.email=bench@localhost commit -qm files"))
            failure = "git could not make the template repository";
    }

    bool fail(std::string why) {
        failure = std::move(why);
        return false;
    }

    // A fresh checkout on the host's side; its path relative to the IFS root.
    std::optional<std::string> host_checkout() {
        const std::string relative = "bench/checkout-" + std::to_string(runs++);
        if (!shell("git clone -q " + quoted(template_checkout.string()) + " " + quoted(host_side(relative).string())))
            return std::nullopt;
        return relative;
    }

    void stop() {
        if (!sshfs_root.empty() && bench::MountProgram::still_mounted(sshfs_root))
            shell("fusermount3 -u " + quoted(sshfs_root.string()));
        if (sshd) {
            platform::process::signal_group(sshd->pid, SIGTERM);
            int status = 0;
            ::waitpid(sshd->pid, &status, 0);
            sshd.reset();
        }
        MountedDrive::stop();
    }
};

Sides* usable_sides(benchmark::State& state) { return bench::usable_drive<Sides>(state); }

// The two sides' times of one case, run in turns (the first side taken in
// turn, so neither always meets the host's cold caches first).
class SideBySide {
public:
    SideBySide(benchmark::State& state, Sides& sides)
        : state_(state), sides_(sides), requests_(bench::host_request_total(*sides.sim)) {}

    template <class Run>
    bool run(Run&& run_on) {
        double took[2] = {0, 0};
        const bool drive_first = (turn_++ % 2) == 0;
        for (int k = 0; k < 2; ++k) {
            const bool on_drive = (k == 0) == drive_first;
            const auto started = Clock::now();
            if (!run_on(on_drive ? sides_.root : sides_.sshfs_root)) return false;
            took[on_drive ? 0 : 1] = Seconds(Clock::now() - started).count();
        }
        drive_ += took[0];
        sshfs_ += took[1];
        worst_ = std::max(worst_, took[0] / took[1]);
        state_.SetIterationTime(took[0]);
        return true;
    }

    void report() {
        const double runs = static_cast<double>(state_.iterations());
        state_.counters["drive_s"] = drive_ / runs;
        state_.counters["sshfs_s"] = sshfs_ / runs;
        state_.counters["ratio"] = drive_ / sshfs_;
        state_.counters["worst_ratio"] = worst_;
        state_.counters["host_requests_per_file"] =
            (bench::host_request_total(*sides_.sim) - requests_) / (runs * kFiles);
    }

private:
    benchmark::State& state_;
    Sides& sides_;
    double requests_;
    int turn_ = 0;
    double drive_ = 0;
    double sshfs_ = 0;
    double worst_ = 0;
};

void GitStatus(benchmark::State& state) {
    auto* sides = usable_sides(state);
    if (!sides) return;
    SideBySide figures(state, *sides);
    for (auto _ : state) {
        // A checkout of each side's own, made before either is timed.
        const auto first = sides->host_checkout();
        const auto second = sides->host_checkout();
        if (!first || !second) return state.SkipWithError("git could not make the checkouts");
        int taken = 0;
        const bool ran = figures.run([&](const fs::path& root) {
            const auto checkout = root / (taken++ == 0 ? *first : *second);
            return shell("git -C " + quoted(checkout.string()) + " status --porcelain");
        });
        if (!ran) return state.SkipWithError("git status through a mount failed");
    }
    figures.report();
}

void TarExtract(benchmark::State& state) {
    auto* sides = usable_sides(state);
    if (!sides) return;
    SideBySide figures(state, *sides);
    for (auto _ : state) {
        const bool ran = figures.run([&](const fs::path& root) {
            const auto into = root / ("bench/extract-" + std::to_string(sides->runs++));
            return shell("mkdir " + quoted(into.string()) + " && tar -C " + quoted(into.string()) + " -xf " +
                         quoted(sides->archive.string()));
        });
        if (!ran) return state.SkipWithError("tar x through a mount failed");
    }
    figures.report();
}

BENCHMARK(GitStatus)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRuns);
BENCHMARK(TarExtract)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRuns);

}  // namespace

int main(int argc, char** argv) { return bench::drive_benchmark_main<Sides>(argc, argv); }
