// Remote versions of the members a drive holds.
//   Versions500In5Files: the versions of 500 members spread over 5 source
//     files (100 each) in one batch. Members of one source file cost one member
//     list and one file-service listing together, so the host round trips per
//     source file stay 2 whatever the member count: the counters
//     "member_lists_per_file" and "listings_per_file" report them per
//     iteration, "round_trips_per_file" their sum; "hostsim_cpu" is host-sim's
//     CPU time per iteration.

#include "bench/bench_run.hpp"
#include "rudiv/src/filesystem/remote_versions.hpp"
#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include "bench/hostsim_cpu.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

// Starts one simulated host with 5 source files of 100 members, signs on once and keeps both for
// the whole process, then times one batch call that asks for the versions of all 500 paths.
// Host-sim's request counts are read before and after the timed loop, and the difference is
// divided by iterations times source files. A failed start or sign-on is kept as text, which the
// benchmark shows as its reason to skip.
constexpr int kSourceFiles = 5;
constexpr int kMembersPerFile = 100;

using bench_support::io;
using bench_support::run;

// Either `context` is set, or it is empty and `error` says why; `sim` can be set in both cases, as
// the sign-on comes after the start. `sim` is declared first so that it is destroyed last, after
// the context made from it.
struct HeldMembers {
    std::unique_ptr<hostsim::testing::HostSim> sim;
    std::optional<zezuz::SignedOnContext> context;
    std::vector<std::string> paths;
    std::string error;
};

// The library may call the benchmark function several times while it settles the iteration count;
// the function-local static builds the host on the first call and hands the same one to later
// calls.
HeldMembers& held_members() {
    static HeldMembers held = [] {
        HeldMembers out;
        boost::json::array files;
        for (int f = 0; f < kSourceFiles; ++f) {
            boost::json::array members;
            for (int m = 0; m < kMembersPerFile; ++m) {
                const std::string name = "M" + std::to_string(m);
                members.push_back(boost::json::object{
                    {"name", name}, {"type", "RPGLE"}, {"text", "Held"}, {"lines", boost::json::array{"**FREE"}}});
                // Must spell the names given to host-sim below: f = 2 and m = 7 give
                // /QSYS.LIB/VERLIB.LIB/SRC2.FILE/M7.MBR.
                out.paths.push_back("/QSYS.LIB/VERLIB.LIB/SRC" + std::to_string(f) + ".FILE/" + name + ".MBR");
            }
            files.push_back(boost::json::object{{"name", "SRC" + std::to_string(f)},
                                                {"recordLength", 112},
                                                {"ccsid", 37},
                                                {"text", "Sources"},
                                                {"members", members}});
        }
        boost::json::object extra{{"libraries", boost::json::array{boost::json::object{
                                                    {"name", "VERLIB"}, {"text", "Held"}, {"sourceFiles", files}}}}};
        extra["logLevel"] = "info";
        auto sim = hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None, .extra = extra});
        if (!sim) {
            out.error = sim.error();
            return out;
        }
        out.sim = std::move(*sim);
        auto context = bench_support::sign_on(io(), *out.sim);
        if (!context) {
            out.error = context.error().display();
            return out;
        }
        out.context = std::move(*context);
        return out;
    }();
    return held;
}

// QUSLMBR calls and file-service list-attributes requests host-sim has seen.
struct RoundTrips {
    double member_lists = 0;
    double listings = 0;
};

// The counts are running totals, so only the difference between two calls has meaning. A count
// that is absent, as for a program not called yet, reads as 0.
RoundTrips round_trips(hostsim::testing::HostSim& sim) {
    RoundTrips out;
    auto answer = sim.control(boost::json::object{{"requestCounts", true}});
    if (!answer) return out;
    // Boost.JSON throws when a number is read as the wrong kind, so the signed case is tested
    // before the unsigned one is taken.
    const auto number = [](const boost::json::value* v) {
        return !v ? 0.0 : v->is_int64() ? static_cast<double>(v->as_int64()) : static_cast<double>(v->as_uint64());
    };
    if (auto* programs = answer->if_contains("programs"); programs && programs->is_object())
        out.member_lists = number(programs->as_object().if_contains("QUSLMBR"));
    if (auto* requests = answer->if_contains("requests"); requests && requests->is_object())
        if (auto* file = requests->as_object().if_contains("file"); file && file->is_object())
            out.listings = number(file->as_object().if_contains("list-attributes"));
    return out;
}

void Versions500In5Files(benchmark::State& state) {
    auto& held = held_members();
    // Must come before any use of `held.sim`, which is null when host-sim did not start.
    if (!held.context) return state.SkipWithError(held.error.c_str());
    auto command = run(rudiv::qsys::session::connect_command_session(*held.context, held.sim->port("command")));
    if (!command) return state.SkipWithError(command.error().display().c_str());
    auto files = run(rudiv::ifs::connect(*held.context, held.sim->port("file")));
    if (!files) return state.SkipWithError(files.error().display().c_str());
    rudiv::qsys::CommandFileSessionPair pair{*command, *files};

    const bench::HostSimCpu cpu(*held.sim);
    // Taken once both sessions are connected, so that their own requests stay out of the
    // difference.
    const RoundTrips before = round_trips(*held.sim);
    for (auto _ : state) {
        auto versions = run(rudiv::filesystem::remote_versions(pair, held.paths));
        if (!versions) return state.SkipWithError(versions.error().display().c_str());
        benchmark::DoNotOptimize(versions->data());
    }
    const RoundTrips after = round_trips(*held.sim);
    // With 10 iterations this is 50; 50 member lists and 50 listings then give 1 each and a sum of
    // 2.
    const double per_file = static_cast<double>(state.iterations()) * kSourceFiles;
    const double lists = (after.member_lists - before.member_lists) / per_file;
    const double listings = (after.listings - before.listings) / per_file;
    state.counters["member_lists_per_file"] = lists;
    state.counters["listings_per_file"] = listings;
    state.counters["round_trips_per_file"] = lists + listings;
    state.counters["members"] = static_cast<double>(held.paths.size());
    cpu.report(state);
}
BENCHMARK(Versions500In5Files)->Unit(benchmark::kMillisecond);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be global.
BENCHMARK_MAIN();
