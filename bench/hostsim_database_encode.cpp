// host-sim's database server encoding a 100,000-row fetch with no client (the
// server's ceiling beside bench_devoro_fetch).

#include "bench/database_encode.hpp"

namespace {

void BM_HostSimEncodeRows(benchmark::State& state) { bench::HostSimEncodeRows(state); }
BENCHMARK(BM_HostSimEncodeRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
