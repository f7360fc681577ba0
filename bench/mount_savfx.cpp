// The save package's writer and reader on a large save file, each next to
// what the ZIP tools take for the same work: writing (staging read-back,
// packaging, read-back of the package, publication) next to `zip -0` plus
// `sha256sum`, opening (container check, extraction with CRC-32 and SHA-256)
// next to `unzip -t` plus `sha256sum`. The peak resident memory is reported
// beside them; the save file never passes through memory whole.
//
// The save file's size in MiB: QV_SAVFX_BENCH_MIB (default 1024). It needs
// about three times that free in the temporary directory.

#include "mount/src/archive_export/package/format.hpp"
#include "mount/src/archive_export/package/writer.hpp"
#include "mount/src/archive_import/package/reader.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace fmt = voduzo::package;
namespace writer = voduzo::archive_export::package;
namespace reader = voduzo::archive_import::package;

struct Workspace {
    fs::path dir;
    fs::path save_file;
    fmt::Manifest manifest;
    fs::path package;

    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "bench-savfx-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir = pattern;
        const char* mib_text = std::getenv("QV_SAVFX_BENCH_MIB");
        const std::uint64_t mib = mib_text != nullptr ? std::strtoull(mib_text, nullptr, 10) : 1024;
        const std::uint64_t bytes = (mib << 20) / 528 * 528;
        save_file = dir / "objects.savf";
        const int fd = ::open(save_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        std::vector<char> chunk(1 << 20);
        std::mt19937_64 random(7);
        fmt::Sha256 sha;
        for (std::uint64_t done = 0; done < bytes;) {
            for (std::size_t i = 0; i < chunk.size(); i += 8) {
                const std::uint64_t r = random();
                std::memcpy(chunk.data() + i, &r, 8);
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - done));
            if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write");
            sha.update(chunk.data(), n);
            done += n;
        }
        ::close(fd);
        manifest.kind = fmt::SelectionKind::Library;
        manifest.source_library = "BENCHLIB";
        manifest.requested_target_release = "*CURRENT";
        manifest.inventory = {{"BENCHLIB", "*LIB", "", "PROD"}};
        manifest.owners = {{"BENCHLIB", "*LIB", "QSECOFR"}};
        manifest.archive_bytes = bytes;
        manifest.archive_sha256 = sha.hex();
        package = dir / "package.savfx";
    }
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // A package of the save file at `package` (replacing one there).
    void write_package() {
        const auto staging = dir / ".staging.savf";
        fs::remove(staging);
        fs::create_hard_link(save_file, staging);  // the writer consumes the staging name, not the bytes
        auto captured = writer::destination_state(package);
        std::atomic<bool> cancel{false};
        auto written = writer::write_package(staging, package, *captured, manifest, cancel);
        if (!written) throw std::runtime_error(written.error()->display());
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * workspace().manifest.archive_bytes));
    struct rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["maxrss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int shell(const std::string& command) { return std::system(command.c_str()); }

void WritePackage(benchmark::State& state) {
    auto& w = workspace();
    for (auto _ : state) w.write_package();
    report(state);
}

void ZipStoredPlusSha256sum(benchmark::State& state) {
    auto& w = workspace();
    const std::string zip = (w.dir / "tool.zip").string();
    for (auto _ : state) {
        fs::remove(zip);
        if (shell("cd '" + w.dir.string() + "' && zip -q -0 tool.zip objects.savf && sha256sum objects.savf >/dev/null") != 0) {
            state.SkipWithError("zip or sha256sum failed");
            return;
        }
    }
    fs::remove(zip);
    report(state);
}

void OpenPackage(benchmark::State& state) {
    auto& w = workspace();
    if (!fs::exists(w.package)) w.write_package();
    reader::OpenOptions options;
    options.maximum_archive_bytes = UINT64_MAX - 1;
    options.temp_directory = w.dir;
    for (auto _ : state) {
        auto opened = reader::open_package(w.package.string(), options);
        if (!opened) {
            state.SkipWithError(opened.error()->display().c_str());
            return;
        }
    }
    report(state);
}

void UnzipTestPlusSha256sum(benchmark::State& state) {
    auto& w = workspace();
    if (!fs::exists(w.package)) w.write_package();
    for (auto _ : state) {
        if (shell("unzip -tq '" + w.package.string() + "' >/dev/null && sha256sum '" + w.save_file.string() +
                  "' >/dev/null") != 0) {
            state.SkipWithError("unzip or sha256sum failed");
            return;
        }
    }
    report(state);
}

BENCHMARK(WritePackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ZipStoredPlusSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(OpenPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(UnzipTestPlusSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
