// The Nautilus extension's menu as the file manager's UI thread meets it:
// the built module loaded as the test host loads it (GModule, file items of
// the host's own over paths on a stand-in drive whose command pipe answers
// from this process).
//  - MenuOnCachedAnswer: one menu request (get_file_items and the items
//    freed) for a member whose mount's answer is already stored: the
//    drive's entry with its one configured action and the built-ins.
//    Beside it MenuOffTheDrive: the same request for a file on no drive,
//    whose (empty) answer is stored too: the request's cost without the
//    menu it builds.
//  - SlowMountLongestStay: 1,000 menu requests in a row for a member whose
//    mount takes 5 s to answer, the host's loop run between them as the
//    file manager runs its own; max_us is the longest a request held the
//    UI thread, p50_us and p99_us the usual ones, next to the cached
//    answer's request above (and a 60 Hz frame's 16,667 us).

#include "windows-shell-commands/tests/extension_host.hpp"
#include "windows-shell-commands/tests/stand_in_mount.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr auto kSlowMount = std::chrono::seconds(5);

// The answer of a mount with one configured action and the built-ins; a
// path with "SLOW" in it is answered only after five seconds.
std::optional<std::string> answer(const json::object& request) {
    const auto* path = request.if_contains("path");
    if (path != nullptr && path->is_string() && std::string_view(path->get_string()).find("SLOW") != std::string_view::npos)
        std::this_thread::sleep_for(kSlowMount);
    json::object action{{"kind", "command"}, {"id", "compile"}, {"revision", std::string(64, 'e')},
                        {"title", "Compile"}, {"prompt", true}, {"args", json::array{}}};
    return stand_in::reply_to(request, "actionsResult",
                              {{"ok", true}, {"actions", json::array{action}}, {"saveToFile", true},
                               {"libraryCopy", false}, {"objectCopy", true}});
}

struct World {
    stand_in::Drive drive;
    extension_host::Extension extension;
    int updates = 0;
    std::string error;

    World() {
        drive.serve(answer);
        extension = extension_host::load(QUOVANTA_COMMANDS_MODULE);
        if (!extension.error.empty()) {
            error = extension.error;
            return;
        }
        g_signal_connect(extension.provider, "items-updated",
                         G_CALLBACK(+[](NautilusMenuProvider*, gpointer data) { ++*static_cast<int*>(data); }),
                         &updates);
    }

    // A file of the drive (made on first use), or of the folder beside it.
    std::string member(const std::string& name) {
        const auto path = drive.path("MYLIB/QRPGLESRC/" + name);
        std::ofstream(path) << "x";
        return path;
    }
    std::string elsewhere(const std::string& name) {
        const auto path = (drive.root() / "elsewhere" / name).string();
        std::ofstream(path) << "x";
        return path;
    }

    // One menu request as the file manager makes it; the number of entries.
    int request(const extension_host::Files& files) {
        GList* items = nautilus_menu_provider_get_file_items(extension.provider, files.list);
        const int count = static_cast<int>(g_list_length(items));
        g_list_free_full(items, g_object_unref);
        return count;
    }

    // Asks once and runs the loop until the extension says its entries
    // changed (its lookup has stored the answer).
    void prime(const extension_host::Files& files) {
        const int before = updates;
        (void)request(files);
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (updates == before && Clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    }
};

World& world() {
    static World w;
    return w;
}

void measure_cached(benchmark::State& state, const std::string& path, int wanted) {
    World& w = world();
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    const extension_host::Files files({path});
    w.prime(files);
    for (auto _ : state) {
        const auto start = Clock::now();
        const int entries = w.request(files);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (entries != wanted) return state.SkipWithError("not the cached answer's entries");
    }
}

void MenuOnCachedAnswer(benchmark::State& state) { measure_cached(state, world().member("CACHED.RPGLE"), 1); }
void MenuOffTheDrive(benchmark::State& state) { measure_cached(state, world().elsewhere("plain.txt"), 0); }

void SlowMountLongestStay(benchmark::State& state) {
    World& w = world();
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    int round = 0;
    std::vector<double> all;
    double first = 0;
    for (auto _ : state) {
        // A member not asked before: no answer is stored for it.
        const extension_host::Files files({w.member("SLOW" + std::to_string(round++) + ".RPGLE")});
        std::vector<double> times;
        const auto start = Clock::now();
        for (int i = 0; i < 1000; ++i) {
            const auto before = Clock::now();
            const int entries = w.request(files);
            times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
            if (entries != 0) return state.SkipWithError("a menu before the slow mount answered");
            g_main_context_iteration(nullptr, FALSE);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        first = std::max(first, times.front());
        all.insert(all.end(), times.begin(), times.end());
    }
    std::sort(all.begin(), all.end());
    if (all.empty()) return;
    state.counters["max_us"] = all.back();
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
    // The request that starts the lookup (its thread), the longest of the rounds.
    state.counters["first_us"] = first;
}

}  // namespace

BENCHMARK(MenuOffTheDrive)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(MenuOnCachedAnswer)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(SlowMountLongestStay)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK_MAIN();
