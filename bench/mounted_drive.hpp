#pragma once
// The drive's benchmarks' host and mount: host-sim started as its own process
// (no TLS), and the mount program (voduzo-mount) started against it on a
// fresh folder under /tmp, as many mounts as a benchmark asks for, each with
// its own options beside the defaults. Where FUSE cannot mount, or a step
// fails, `failure` says why and the benchmarks skip with it.
//
//   bench::MountedDrive d;
//   if (d.start_host(options, "bench-mount-x")) { /* host-side files */ d.mount_main(); }
//   ... d.root ...
//   d.stop();   // on the thread that started host-sim, after the benchmarks
//
// `held_drive` keeps one drive for a whole benchmark program, started the
// first time a benchmark asks for it.

#include "bench/bench_run.hpp"
#include "bench/mount_program.hpp"

#include "host-sim/testing/host_sim.hpp"
#include "platform/src/fuse/mount.hpp"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace bench {

struct MountedDrive {
    std::string failure;  // why the drive's benchmarks are skipped
    std::unique_ptr<hostsim::testing::HostSim> sim;
    std::filesystem::path folder;  // mount points live here
    std::unique_ptr<MountProgram> program;
    std::filesystem::path root;  // the main mount
    // Further mounts with other options, each made when first asked for.
    std::map<std::string, std::unique_ptr<MountProgram>> other_mounts;

    // A file or folder of the host's IFS, as host-sim keeps it on disk.
    std::filesystem::path host_side(const std::string& relative) const { return sim->dir() / "ifs" / relative; }

    // host-sim with `options` (TLS off) and the folder for the mount points,
    // named after `tag`; false (and `failure` set) when either is missing.
    bool start_host(hostsim::testing::Options options, const std::string& tag) {
        if (auto usable = platform::fuse::check_driver(); !usable) {
            failure = "FUSE cannot mount here: " + usable.error()->display();
            return false;
        }
        options.tls = hostsim::testing::TlsIdentity::None;
        if (!options.extra.contains("ifsRoot")) options.extra["ifsRoot"] = "ifs";
        auto started = hostsim::testing::HostSim::start(std::move(options));
        if (!started) {
            failure = "host-sim did not start: " + started.error();
            return false;
        }
        sim = std::move(*started);
        std::error_code ignored;
        std::filesystem::create_directories(host_side("bench"), ignored);
        std::string pattern = "/tmp/" + tag + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            failure = std::string("no folder for the mount points: ") + std::strerror(errno);
            return false;
        }
        folder = pattern;
        return true;
    }

    // The main mount, "drive" in the folder.
    bool mount_main() {
        auto mounted = mount("drive");
        if (!mounted) {
            failure = mounted.error();
            return false;
        }
        program = std::move(*mounted);
        root = folder / "drive";
        return true;
    }

    // A fresh mount point `name` and the program mounted on it, with `extra`
    // options beside the defaults.
    std::expected<std::unique_ptr<MountProgram>, std::string> mount(const std::string& name,
                                                                    std::vector<std::string> extra = {}) const {
        const auto point = folder / name;
        std::error_code ignored;
        std::filesystem::create_directories(point, ignored);
        std::filesystem::permissions(point, std::filesystem::perms::owner_all, ignored);
        const auto ports = bench_support::ports_of(*sim);
        std::vector<std::string> options{"--host",         "127.0.0.1",
                                         "--user",         "testuser",
                                         "--signon-port",  std::to_string(ports.signon_port),
                                         "--command-port", std::to_string(ports.command_port),
                                         "--file-port",    std::to_string(ports.file_port),
                                         "--mount-point",  point.string()};
        options.insert(options.end(), extra.begin(), extra.end());
        auto program = MountProgram::start(options, "Secret1", point);
        if (!program) return std::unexpected(std::string("the mount program could not be started"));
        if (auto mounted = program->wait_mounted(); !mounted) return std::unexpected(mounted.error());
        return program;
    }

    // The root of the mount `name` with `options` beside the defaults, made
    // the first time it is asked for.
    std::expected<std::filesystem::path, std::string> other_mount(const std::string& name,
                                                                  std::vector<std::string> options) {
        if (!other_mounts.contains(name)) {
            auto mounted = mount(name, std::move(options));
            if (!mounted) return std::unexpected(mounted.error());
            other_mounts[name] = std::move(*mounted);
        }
        return folder / name;
    }

    // Unmounted before the folder goes; never removed through a mount.
    void stop() {
        program.reset();
        other_mounts.clear();
        if (!folder.empty()) {
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
                if (MountProgram::still_mounted(entry.path())) return;
            }
            std::filesystem::remove_all(folder, ignored);
        }
        sim.reset();
    }
};

// One drive of type `Drive` (with `start()` and `stop()` and a `failure`)
// for the whole program: started on the main thread the first time a
// benchmark asks (host-sim is tied to the thread that starts it), stopped by
// `stop_held_drive` at the end of main().
template <class Drive>
struct HeldDrive {
    static Drive& get() {
        static Drive* held = [] {
            auto* d = new Drive();
            d->start();
            return d;
        }();
        started() = true;
        return *held;
    }
    static bool& started() {
        static bool asked = false;
        return asked;
    }
};

// The program's drive, or nothing (the benchmark skipped with the reason).
template <class Drive>
Drive* usable_drive(benchmark::State& state) {
    auto& d = HeldDrive<Drive>::get();
    if (!d.failure.empty()) {
        state.SkipWithError(d.failure.c_str());
        return nullptr;
    }
    return &d;
}

// main() of a drive benchmark: the mount ends before host-sim, on the thread
// that started host-sim.
template <class Drive>
int drive_benchmark_main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (HeldDrive<Drive>::started()) HeldDrive<Drive>::get().stop();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
