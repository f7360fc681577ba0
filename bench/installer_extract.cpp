// `quovanta --extract-application` next to `unzip -q` on the same archive:
// 2,000 files of 1 to 64 KiB and 8 of 4 MiB (about 100 MiB, deflated), each
// side unpacking into a fresh folder, the two run in turns so that neither
// always meets cold caches first. Counters: each side's mean seconds
// ("quovanta_s", "unzip_s"), their ratio over all runs ("ratio", quovanta
// over unzip: below 1 the installer is quicker) and the worst run's ratio.
// Both sides are whole programs started for the run, as a user's installer
// starts them.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kRuns = 8;

bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "bench-extract-XXXXXX").string();
        path = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~Folder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

void ExtractApplication(benchmark::State& state) {
    Folder work;
    const fs::path archive = work.path / "app.zip";
    const bool made = run({"python3", "-c",
                           "import random, sys, zipfile\n"
                           "r = random.Random(5)\n"
                           "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                           " z.writestr('quovanta.package.json', '{\"id\":\"dev.bench.app\"}')\n"
                           " for i in range(2000): z.writestr('web/%d/%d.js' % (i % 40, i), r.randbytes(512) * r.randint(2, 128))\n"
                           " for i in range(8): z.writestr('data/%d.bin' % i, r.randbytes(4 << 20))\n",
                           archive.string()});
    if (work.path.empty() || !made) return state.SkipWithError("the archive could not be made");
    double took[2] = {0, 0};
    double worst = 0;
    int turn = 0;
    for (auto _ : state) {
        double now[2] = {0, 0};
        const bool installer_first = (turn % 2) == 0;
        for (int k = 0; k < 2; ++k) {
            const bool installer = (k == 0) == installer_first;
            const fs::path into = work.path / ((installer ? "q" : "u") + std::to_string(turn));
            const auto started = Clock::now();
            const bool ok = installer ? run({QUOVANTA_BINARY, "--extract-application", archive.string(), into.string()})
                                      : run({"unzip", "-q", archive.string(), "-d", into.string()});
            now[installer ? 0 : 1] = Seconds(Clock::now() - started).count();
            if (!ok) return state.SkipWithError(installer ? "quovanta could not extract" : "unzip could not extract");
            std::error_code ignored;
            fs::remove_all(into, ignored);
        }
        ++turn;
        took[0] += now[0];
        took[1] += now[1];
        worst = std::max(worst, now[0] / now[1]);
        state.SetIterationTime(now[0]);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["quovanta_s"] = took[0] / runs;
    state.counters["unzip_s"] = took[1] / runs;
    state.counters["ratio"] = took[0] / took[1];
    state.counters["worst_ratio"] = worst;
}

BENCHMARK(ExtractApplication)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRuns);

}  // namespace

BENCHMARK_MAIN();
