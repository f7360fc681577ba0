#pragma once
// host-sim's database server encoding the rows of a 100,000-row fetch of
// mixed columns (DECIMAL, VARCHAR in CCSID 37, TIMESTAMP, INTEGER) with no
// client: SQLite steps the rows and the server writes them into fetch-sized
// native blocks that are discarded. This is the ceiling a client fetching the
// same rows can reach; rows/s and bytes/s are counters, host-sim's CPU time
// per iteration is "hostsim_cpu". Registered by the programs that show it.

#include "bench/hostsim_cpu.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

namespace bench {

inline constexpr std::int64_t kEncodedRows = 100'000;

// The rows of the encodeRows control request, as a query of the host's dialect.
inline constexpr const char* kEncodedRowsQuery =
    "WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R WHERE N < 100000) "
    "SELECT CAST(N * 1.25 AS DECIMAL(11,2)) AS AMOUNT, CAST('Customer name ' || N AS VARCHAR(40) CCSID 37) AS NAME, "
    "CAST('2024-05-01 12:30:45.123456' AS TIMESTAMP) AS CREATED, CAST(N AS INTEGER) AS ID FROM R";

inline void HostSimEncodeRows(benchmark::State& state) {
    auto sim = hostsim::testing::HostSim::start({});
    if (!sim) {
        state.SkipWithError(sim.error().c_str());
        return;
    }
    const HostSimCpu cpu(**sim);
    double rows = 0, bytes = 0;
    for (auto _ : state) {
        auto r = (*sim)->control(boost::json::object{{"encodeRows", boost::json::object{{"rows", kEncodedRows}}}});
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

}  // namespace bench
