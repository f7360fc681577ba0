// host-sim's database server encoding the rows of a 100,000-row fetch of
// mixed columns (DECIMAL, VARCHAR in CCSID 37, TIMESTAMP, INTEGER) with no
// client: SQLite steps the rows and the server writes them into fetch-sized
// native blocks that are discarded. This is the ceiling a client fetching the
// same rows (bench_devoro_fetch) can reach; rows/s and MB/s are counters,
// host-sim's CPU time per iteration is "hostsim_cpu".

#include "bench/hostsim_cpu.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

namespace {

constexpr std::int64_t kRows = 100'000;

void BM_HostSimEncodeRows(benchmark::State& state) {
    auto sim = hostsim::testing::HostSim::start({});
    if (!sim) {
        state.SkipWithError(sim.error().c_str());
        return;
    }
    const bench::HostSimCpu cpu(**sim);
    double rows = 0, bytes = 0;
    for (auto _ : state) {
        auto r = (*sim)->control(boost::json::object{{"encodeRows", boost::json::object{{"rows", kRows}}}});
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        rows += r->at("rows").to_number<double>();
        bytes += r->at("bytes").to_number<double>();
    }
    state.counters["rows_per_s"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
    state.counters["bytes_per_s"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    cpu.report(state);
}
BENCHMARK(BM_HostSimEncodeRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
