// The member writer's line alignment next to GNU `diff --minimal` on the same
// two texts, at 1,000, 5,000 and 20,000 lines with 5% and 30% of the lines
// changed (a third deleted, a third replaced, a third followed by an inserted
// line).
//   Align/<lines>/<percent>: `align_lines` on the two texts.
//   DiffMinimal/<lines>/<percent>: `diff --minimal` as a process on the same
//     texts written to files once: wall time of the whole process, start-up
//     included, and `diff_cpu_ms`, diff's own CPU time.
// Both report `kept`, the number of unchanged lines they keep; the two must
// agree, since both find a longest common subsequence of lines.

#include "rudiv/src/qsys/session/source_write/alignment.hpp"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using rudiv::qsys::session::source_write::align_lines;

struct Texts {
    std::string old_text;
    std::string new_text;
};

// Fixed-form RPG-like lines; a third of the variable names repeat, so the texts
// hold many equal lines, as real members do.
const Texts& member_texts(std::size_t lines, unsigned percent) {
    static std::map<std::pair<std::size_t, unsigned>, Texts> cache;
    auto [it, inserted] = cache.try_emplace({lines, percent});
    if (!inserted) return it->second;
    std::mt19937 random(static_cast<unsigned>(lines * 100 + percent));
    Texts& t = it->second;
    for (std::size_t i = 0; i < lines; ++i) {
        const std::string line = "     C                   EVAL      X" + std::to_string(random() % (lines / 3 + 1)) +
                                 " = Y" + std::to_string(i % 31) + "\n";
        t.old_text += line;
        const unsigned roll = random() % 100;
        if (roll < percent / 3) continue;
        if (roll < 2 * percent / 3) t.new_text += "      * changed " + line;
        else if (roll < percent) t.new_text += line + "      * inserted\n";
        else t.new_text += line;
    }
    return t;
}

std::size_t kept_by_alignment(const Texts& t) {
    std::size_t kept = 0;
    for (const auto& e : align_lines(t.old_text, t.new_text)) kept += e.old_line && !e.changed;
    return kept;
}

// The two texts as files, removed when the benchmark ends.
class TextFiles {
public:
    explicit TextFiles(const Texts& t)
        : dir_(std::filesystem::temp_directory_path() / ("bench-align-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "old") << t.old_text;
        std::ofstream(dir_ / "new") << t.new_text;
    }
    ~TextFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TextFiles(const TextFiles&) = delete;
    TextFiles& operator=(const TextFiles&) = delete;

    struct DiffRun {
        std::size_t kept = 0;    // unchanged lines in diff's output
        double cpu_seconds = 0;  // diff's own user and system time
    };

    // One run of `diff --minimal` (no shell in between), or nothing when it did
    // not run.
    std::optional<DiffRun> diff_minimal() const {
        const std::string old_path = (dir_ / "old").string(), new_path = (dir_ / "new").string();
        std::vector<std::string> args = {
            "diff",   "--minimal", "--unchanged-line-format==%L", "--old-line-format=", "--new-line-format=",
            old_path, new_path};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) return std::nullopt;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_addclose(&actions, out[0]);
        pid_t pid = 0;
        const int spawned = ::posix_spawnp(&pid, "diff", &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            return std::nullopt;
        }
        DiffRun run;
        char buffer[65536];
        bool line_start = true;
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
            for (ssize_t k = 0; k < n; ++k) {
                if (line_start && buffer[k] == '=') ++run.kept;
                line_start = buffer[k] == '\n';
            }
        }
        ::close(out[0]);
        int status = 0;
        rusage usage{};
        if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
            return std::nullopt;
        auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
        return run;
    }

private:
    std::filesystem::path dir_;
};

void Align(benchmark::State& state, std::size_t lines, unsigned percent) {
    const Texts& t = member_texts(lines, percent);
    std::size_t kept = 0;
    for (auto _ : state) {
        kept = kept_by_alignment(t);
        benchmark::DoNotOptimize(kept);
    }
    state.counters["kept"] = static_cast<double>(kept);
}

void DiffMinimal(benchmark::State& state, std::size_t lines, unsigned percent) {
    const Texts& t = member_texts(lines, percent);
    const TextFiles files(t);
    std::size_t kept = 0;
    double cpu_seconds = 0;
    for (auto _ : state) {
        const auto run = files.diff_minimal();
        if (!run) return state.SkipWithError("GNU diff --minimal did not run");
        kept = run->kept;
        cpu_seconds += run->cpu_seconds;
    }
    state.counters["kept"] = static_cast<double>(kept);
    state.counters["diff_cpu_ms"] = cpu_seconds * 1000.0 / static_cast<double>(state.iterations());
    if (kept != kept_by_alignment(t)) state.SkipWithError("kept lines differ from the alignment");
}

}  // namespace

int main(int argc, char** argv) {
    // Each size's two figures side by side.
    for (const std::size_t lines : {1000, 5000, 20000}) {
        for (const unsigned percent : {5u, 30u}) {
            const std::string size = "/" + std::to_string(lines) + "/" + std::to_string(percent);
            benchmark::RegisterBenchmark(("Align" + size).c_str(), Align, lines, percent)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("DiffMinimal" + size).c_str(), DiffMinimal, lines, percent)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
