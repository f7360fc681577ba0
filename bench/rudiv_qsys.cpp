// QSYS listings and the member writer's line alignment.
//   ListSourceFile10k: the members of a source file of 10,000 members through
//     host-sim (member list, file metadata, native member paths).
//   ListSourceFolder10k: the drive's listing of the same folder (directory
//     listing, metadata, member list, display names) with extended names.
//   Both listings report host-sim's CPU time per iteration ("hostsim_cpu").
//   AlignMembers5000: two 5,000-line members with 5% changes, aligned; GNU
//     `diff --minimal` runs on the same two texts in the same run and the number
//     of kept lines must agree.

#include "bench/bench_run.hpp"
#include "rudiv/src/enrichment/source_members.hpp"
#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/qsys/session/source_write/alignment.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include "bench/hostsim_cpu.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

namespace {

using namespace rudiv::qsys;

using bench_support::io;
using bench_support::run;

// host-sim with one source file of 10,000 members, started once for both
// listing benchmarks.
bench_support::SignedOnHost& big_library() {
    // Built on the first call and kept for the whole process, so both listing benchmarks share one
    // host, and a run filtered to AlignMembers5000 starts none. A failed start is kept too: the
    // second caller gets the same result, not a new attempt.
    static bench_support::SignedOnHost library = [] {
        boost::json::array members;
        // The names run from M0 to M9999, each once, so a full listing has exactly 10,000 entries,
        // the number both benchmarks check.
        for (int i = 0; i < 10'000; ++i)
            members.push_back(boost::json::object{{"name", "M" + std::to_string(i)},
                                                  {"type", "RPGLE"},
                                                  {"text", "Member number " + std::to_string(i)},
                                                  {"lines", boost::json::array{}}});
        boost::json::object extra{
            {"libraries", boost::json::array{boost::json::object{
                              {"name", "BIGLIB"},
                              {"text", "Many members"},
                              {"sourceFiles", boost::json::array{boost::json::object{{"name", "QRPGLESRC"},
                                                                                     {"recordLength", 112},
                                                                                     {"ccsid", 37},
                                                                                     {"text", "Sources"},
                                                                                     {"members", members}}}}}}}};
        // At the host's default log level (the tests log every request).
        extra["logLevel"] = "info";
        return bench_support::start_signed_on(std::move(extra));
    }();
    return library;
}

// Connects once, then times pairs of metadata and member-list requests, building and parsing a
// native path for each member returned.
void ListSourceFile10k(benchmark::State& state) {
    auto& library = big_library();
    // An empty context means the shared host did not come up. This must be tested before the
    // context is dereferenced below.
    if (!library.context) return state.SkipWithError(library.error.c_str());
    auto session = run(session::connect_command_session(*library.context, library.sim->port("command")));
    if (!session) return state.SkipWithError(session.error().display().c_str());
    std::size_t listed = 0;
    const bench::HostSimCpu cpu(*library.sim);
    for (auto _ : state) {
        auto metadata = run(session::source_file_metadata(*session, "BIGLIB", "QRPGLESRC"));
        auto list = run(session::list_members(*session, "BIGLIB", "QRPGLESRC"));
        // After SkipWithError the loop has to be left at once, hence the return from inside it.
        if (!metadata || !list) return state.SkipWithError("listing failed");
        std::size_t names = 0;
        for (const auto& m : *list) {
            // For the first configured member this parses
            // /QSYS.LIB/BIGLIB.LIB/QRPGLESRC.FILE/M0.RPGLE. A path that does not parse adds 0 to
            // the sum and does not fail the run.
            auto member = parse_native_path("/QSYS.LIB/BIGLIB.LIB/QRPGLESRC.FILE/" + m.name + "." + m.source_type);
            names += member ? member->native_path.size() : 0;
        }
        benchmark::DoNotOptimize(names);
        listed = list->size();
        // Every listing asks the host again, as after a CL command.
        (void)source_file::invalidate_metadata_cache(session->state.metadata, session->channel);
    }
    state.counters["members"] = static_cast<double>(listed);
    cpu.report(state);
    // Tested after the loop, outside the timed part, so it judges the count of the last iteration.
    if (listed != 10'000) state.SkipWithError("host-sim did not list 10,000 members");
}
// With a fixed count the library makes no trial runs to choose one; each would enter the function
// again and open another session.
BENCHMARK(ListSourceFile10k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Needs two sessions from the same sign-on, command and file, both opened before timing starts.
void ListSourceFolder10k(benchmark::State& state) {
    auto& library = big_library();
    if (!library.context) return state.SkipWithError(library.error.c_str());
    auto session = run(session::connect_command_session(*library.context, library.sim->port("command")));
    if (!session) return state.SkipWithError(session.error().display().c_str());
    auto files = run(rudiv::ifs::connect(*library.context, library.sim->port("file")));
    if (!files) return state.SkipWithError(files.error().display().c_str());
    const rudiv::filesystem::ListingFilters filters;
    std::size_t listed = 0;
    const bench::HostSimCpu cpu(*library.sim);
    for (auto _ : state) {
        auto listing = run(session::list_source_file_entries(CommandFileSessionPair{*session, *files},
                                                             "/QSYS.LIB/BIGLIB.LIB/QRPGLESRC.FILE", filters, true));
        if (!listing) return state.SkipWithError(listing.error().c_str());
        // The second half of the result holds messages. Even one fails the benchmark, with the
        // first as the error text, so that a listing with problems is not timed as a good one.
        if (!listing->second.empty()) return state.SkipWithError(listing->second.front().c_str());
        listed = listing->first.size();
        (void)source_file::invalidate_metadata_cache(session->state.metadata, session->channel);
    }
    state.counters["members"] = static_cast<double>(listed);
    cpu.report(state);
    if (listed != 10'000) state.SkipWithError("the listing did not hold 10,000 members");
}
BENCHMARK(ListSourceFolder10k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Makes an old text and an edited copy. The generator's sequence is fixed by the C++ standard, so
// one seed gives the same pair on every run. Each line takes two draws, first the X number, then
// the roll; changing their number or order changes all later lines.
std::pair<std::string, std::string> member_texts(std::size_t lines, unsigned percent, unsigned seed) {
    std::mt19937 random(seed);
    std::string old_text, new_text;
    for (std::size_t i = 0; i < lines; ++i) {
        // Two lines are equal only if they draw the same X number and lie a multiple of 31 apart.
        const std::string line = "     C                   EVAL      X" + std::to_string(random() % 2000) + " = Y" +
                                 std::to_string(i % 31) + "\n";
        old_text += line;
        const unsigned roll = random() % 100;
        // Integer division sets the shares. At 5 percent, 5 / 3 = 1 and 10 / 3 = 3: roll 0 deletes
        // the line, 1 and 2 replace it, 3 and 4 keep it and insert one after it, and 5 to 99 keep
        // it alone. So about 97 of 100 old lines survive.
        if (roll < percent / 3) continue;
        if (roll < 2 * percent / 3) new_text += "      * changed " + line;
        else if (roll < percent) new_text += line + "      * inserted\n";
        else new_text += line;
    }
    return {old_text, new_text};
}

// Counts the lines diff leaves unchanged, or returns nothing when diff could not do the
// comparison.
std::optional<std::size_t> diff_minimal_kept(const std::string& old_text, const std::string& new_text) {
    const auto dir = std::filesystem::temp_directory_path() / ("bench-qsys-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Each temporary stream is closed at the end of its statement, so both files are fully written
    // before diff opens them.
    std::ofstream(dir / "old") << old_text;
    std::ofstream(dir / "new") << new_text;
    // Changed lines print as nothing and unchanged ones with a leading '=', so the output holds
    // the kept lines alone.
    const std::string command =
        "diff --minimal --unchanged-line-format='=%L' --old-line-format='' "
        "--new-line-format='' " +
        (dir / "old").string() + " " + (dir / "new").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::size_t kept = 0;
    // Starting from a newline lets the very first byte count as a line start. The '=' within "X5 =
    // Y3" follows a blank and is not counted. The int type keeps EOF apart from every byte value.
    int previous = '\n', c;
    while ((c = std::fgetc(pipe)) != EOF) {
        if (previous == '\n' && c == '=') ++kept;
        previous = c;
    }
    const int status = ::pclose(pipe);
    std::filesystem::remove_all(dir);
    // diff exits with 0 for equal texts and 1 for differing ones, both good here; higher values
    // mean trouble, such as the shell's 127 for a command not found.
    if (status == -1 || WEXITSTATUS(status) > 1) return std::nullopt;
    return kept;
}

void AlignMembers5000(benchmark::State& state) {
    const auto [old_text, new_text] = member_texts(5000, 5, 42);
    std::size_t kept = 0;
    for (auto _ : state) {
        const auto entries = session::source_write::align_lines(old_text, new_text);
        // Reset in each iteration, or the count would add up over the loop and never match diff's.
        kept = 0;
        for (const auto& e : entries) kept += e.old_line && !e.changed;
        benchmark::DoNotOptimize(kept);
    }
    // diff runs once, after the timed loop. Its figure also covers writing the two files, starting
    // the shell and removing the directory.
    const auto started = std::chrono::steady_clock::now();
    const auto by_diff = diff_minimal_kept(old_text, new_text);
    const auto diff_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!by_diff) return state.SkipWithError("GNU diff --minimal did not run");
    state.counters["kept"] = static_cast<double>(kept);
    state.counters["diff_kept"] = static_cast<double>(*by_diff);
    state.counters["diff_ms"] = diff_seconds * 1000.0;
    // Only the counts are compared: with repeated lines, two longest alignments may keep different
    // lines but equally many.
    if (kept != *by_diff) state.SkipWithError("kept lines differ from diff --minimal");
}
// No fixed count here, so the library may enter the function several times while choosing one,
// with one diff run each time.
BENCHMARK(AlignMembers5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
