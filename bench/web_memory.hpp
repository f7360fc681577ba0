#pragma once
// What web views cost in memory: the WebKit processes below a process (its
// web processes, each holding pages, and its network process), found in
// /proc, and their proportional set size (PSS: each shared page counted in
// parts among the processes that map it, so that sums add up), read from
// smaps_rollup.

#include "platform/tests/support/web_processes.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace quovanta_bench {

using platform::testing::processes_below;

// One process's PSS in KiB; 0 when it is gone.
inline long pss_kib(int pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
        if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
    return 0;
}

inline double pss_mib(const std::set<int>& pids) {
    long kib = 0;
    for (int pid : pids) kib += pss_kib(pid);
    return static_cast<double>(kib) / 1024;
}

}  // namespace quovanta_bench
