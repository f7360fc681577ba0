// Installed applications over 50 packages of 1,000 files each (10 folders
// of 100 small files, a valid manifest and its main page), in one tree made
// once per run:
//   DiscoveryScan: the scan of both roots that discovery makes (every
//     manifest read and validated, folders canonicalized).
//   ManagerList: the manager's list of the same folders as the local
//     directory (every file of every package checked for links, every
//     manifest read).
//   FindReference: `find` over the same tree, the reference: the list's walk
//     visits each file once as find does, so ManagerList / FindReference is
//     the cost of the checks over a bare walk (find's start included).

#include "desktop/src/packages/application/discovery.hpp"
#include "desktop/src/packages/application/manager.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kApplications = 50;
constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 100;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct Tree {
    fs::path root;
    fs::path applications;
    Tree() {
        std::string pattern = (fs::temp_directory_path() / "quovanta-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        applications = root / "applications";
        for (int a = 0; a < kApplications; ++a) {
            const std::string id = "bench.app" + std::to_string(a);
            const fs::path package = applications / ("app" + std::to_string(a));
            fs::create_directories(package);
            write(package / "quovanta.package.json",
                  R"({"manifestVersion":1,"id":")" + id + R"(","name":"App )" + std::to_string(a) +
                      R"(","version":"1.0.0","publisher":"Bench","engines":{"quovanta":"^1.1"},"main":"./index.html",)"
                      R"("contributes":{"viewContainers":[{"id":"c","title":"C","location":"left","icon":"quovanta:gear"}],)"
                      R"("views":[{"id":"v","title":"V","container":"c","entry":"./index.html"}]},"permissions":["window:create"]})");
            write(package / "index.html", "<p>bench</p>");
            for (int f = 0; f < kFolders; ++f) {
                const fs::path folder = package / ("part" + std::to_string(f));
                fs::create_directories(folder);
                for (int i = 0; i < kFilesPerFolder - (f == 0 ? 2 : 0); ++i)
                    write(folder / ("file" + std::to_string(i) + ".js"), "export const x = 1;\n");
            }
        }
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Tree& tree() {
    static Tree made;
    return made;
}

void DiscoveryScan(benchmark::State& state) {
    const auto roots = std::vector<fs::path>{tree().applications, tree().root / "empty-local"};
    for (auto _ : state) {
        auto result = quovanta::application::discovery::scan_application_directories(roots);
        if (result.applications.size() != kApplications) state.SkipWithError("not every package was found");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(DiscoveryScan)->Unit(benchmark::kMillisecond);

void ManagerList(benchmark::State& state) {
    for (auto _ : state) {
        auto listed = quovanta::application::manager::list_folder(tree().applications);
        if (!listed || listed->size() != kApplications) state.SkipWithError("not every package was listed");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(ManagerList)->Unit(benchmark::kMillisecond);

void FindReference(benchmark::State& state) {
    const std::string command = "find '" + tree().applications.string() + "' > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
}
BENCHMARK(FindReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
