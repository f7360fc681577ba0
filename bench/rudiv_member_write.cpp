// Writing a 10,000-line source member against host-sim as its own process,
// with 1%, 50% and 100% of its lines changed, by the two ways that write
// something: SQL updates in place (every line stays where it is) and the full
// rewrite (one line inserted at the top as well, so the numbers and dates go
// through the snapshot table). Beside them, a plain write of the same bytes to
// a stream file through the file service. Each reports the host round trips
// per write ("round_trips", requests of every server) and host-sim's CPU time
// ("hostsim_cpu"). The member is put back between iterations, untimed.

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/qsys/session/source_write/member_write.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include "bench/bench_run.hpp"
#include "bench/hostsim_cpu.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <filesystem>

namespace {

namespace asio = boost::asio;

constexpr std::size_t kLines = 10000;
constexpr const char* kPath = "/QSYS.LIB/BENCH.LIB/QRPGLESRC.FILE/BIG.MBR";

using bench_support::run;

std::string base_line(std::size_t i) { return "     C                   EVAL      X = X + " + std::to_string(i); }

std::string text_with(std::size_t percent, bool insert_first) {
    std::string out;
    if (insert_first) out += "     ** inserted line\n";
    const std::size_t every = percent == 0 ? 0 : 100 / percent;
    for (std::size_t i = 0; i < kLines; ++i) {
        const bool changed = every != 0 && i % every == 0;
        out += changed ? base_line(i) + " + 1" : base_line(i);
        out += '\n';
    }
    return out;
}

struct Host {
    std::unique_ptr<hostsim::testing::HostSim> sim;
    asio::io_context io;
    std::optional<rudiv::qsys::CommandSession> command;
    std::optional<rudiv::ifs::FileServiceSession> files;

    Host() {
        hostsim::testing::Options options;
        options.tls = hostsim::testing::TlsIdentity::None;
        boost::json::array lines;
        for (std::size_t i = 0; i < kLines; ++i) lines.emplace_back(base_line(i));
        boost::json::object member{{"name", "BIG"}, {"lines", std::move(lines)}};
        boost::json::object file{
            {"name", "QRPGLESRC"}, {"recordLength", 112}, {"ccsid", 37}, {"members", boost::json::array{member}}};
        boost::json::object library{{"name", "BENCH"}, {"sourceFiles", boost::json::array{file}}};
        options.extra = {{"ifsRoot", "ifs"}, {"logLevel", "info"}, {"libraries", boost::json::array{library}}};
        auto started = hostsim::testing::HostSim::start(options);
        if (!started) throw std::runtime_error(started.error());
        sim = std::move(*started);
        std::filesystem::create_directories(sim->dir() / "ifs");
        auto ctx = bench_support::sign_on(io, *sim);
        if (!ctx) throw std::runtime_error(ctx.error().display());
        auto c = run(io, rudiv::qsys::session::connect_command_session(*ctx, sim->port("command")));
        if (!c) throw std::runtime_error(c.error().display());
        command.emplace(std::move(*c));
        auto f = run(io, rudiv::ifs::connect(*ctx, sim->port("file")));
        if (!f) throw std::runtime_error(f.error().display());
        files.emplace(std::move(*f));
    }

    zezuz::Result<std::uint64_t> write(std::string text) {
        return run(io, rudiv::source_write::run_member_write({*command, *files}, "BENCH", "QRPGLESRC", "BIG", kPath,
                                                             std::move(text)));
    }

    // Requests of every server so far.
    std::uint64_t round_trips() {
        auto answer = sim->control({{"requestCounts", true}});
        std::uint64_t total = 0;
        if (!answer || !answer->contains("requests")) return total;
        for (const auto& [server, points] : answer->at("requests").as_object()) {
            for (const auto& [point, n] : points.as_object()) total += n.to_number<std::uint64_t>();
        }
        return total;
    }
};

Host& host() {
    static Host h;
    return h;
}

// state.range(0): percent of lines changed; state.range(1): 1 for the full rewrite.
void BM_MemberWrite(benchmark::State& state) {
    auto& h = host();
    const auto percent = static_cast<std::size_t>(state.range(0));
    const bool full = state.range(1) != 0;
    const auto base = text_with(0, false);
    const auto edited = text_with(percent, full);
    if (auto reset = h.write(base); !reset) state.SkipWithError(reset.error().display().c_str());
    const bench::HostSimCpu cpu(*h.sim);
    std::uint64_t trips = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto before = h.round_trips();
        state.ResumeTiming();
        auto written = h.write(edited);
        state.PauseTiming();
        trips += h.round_trips() - before;
        if (!written) state.SkipWithError(written.error().display().c_str());
        if (auto reset = h.write(base); !reset) state.SkipWithError(reset.error().display().c_str());
        state.ResumeTiming();
    }
    state.counters["round_trips"] = benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * edited.size()));
    cpu.report(state);
}

// The same bytes as the member write's text, written to a stream file.
void BM_PlainFileWrite(benchmark::State& state) {
    auto& h = host();
    const auto text = text_with(static_cast<std::size_t>(state.range(0)), false);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const bench::HostSimCpu cpu(*h.sim);
    std::uint64_t trips = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto before = h.round_trips();
        state.ResumeTiming();
        auto written = run(h.io, rudiv::ifs::write::replace_file_content(*h.files, "/plain.txt", bytes, true, true));
        state.PauseTiming();
        trips += h.round_trips() - before;
        state.ResumeTiming();
        if (!written) state.SkipWithError(written.error()->display().c_str());
    }
    state.counters["round_trips"] = benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    cpu.report(state);
}

}  // namespace

BENCHMARK(BM_MemberWrite)
    ->ArgNames({"percent", "full"})
    ->ArgsProduct({{1, 50, 100}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_PlainFileWrite)->Arg(1)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
