#pragma once
// host-sim's own CPU time beside the client's. A benchmark that talks to
// host-sim reports the CPU seconds host-sim used per iteration (user and
// system, all its threads) as the counter "hostsim_cpu"; the CPU column is the
// client's thread.
//
//   const bench::HostSimCpu cpu(*sim);
//   for (auto _ : state) { ... }
//   cpu.report(state);

#include "host-sim/testing/host_sim.hpp"

#include <benchmark/benchmark.h>

#include <optional>

namespace bench {

class HostSimCpu {
public:
    explicit HostSimCpu(const hostsim::testing::HostSim& sim) : sim_(sim) {
        if (auto now = sim.cpu_time()) start_ = *now;
    }

    void report(benchmark::State& state) const {
        if (auto used = seconds())
            state.counters["hostsim_cpu"] = benchmark::Counter(*used, benchmark::Counter::kAvgIterations);
    }

    // host-sim's CPU seconds since this object was made.
    std::optional<double> seconds() const {
        auto now = sim_.cpu_time();
        if (!now || !start_) return std::nullopt;
        return (*now - *start_).count();
    }

private:
    const hostsim::testing::HostSim& sim_;
    std::optional<std::chrono::duration<double>> start_;
};

}  // namespace bench
