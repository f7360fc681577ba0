#pragma once
// What web views cost in memory: the WebKit processes below a process (its
// web processes, each holding pages, and its network process), found in
// /proc, and their proportional set size (PSS: each shared page counted in
// parts among the processes that map it, so that sums add up), read from
// smaps_rollup.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace quovanta_bench {

// The processes below `root` whose name starts with `prefix` (the kernel
// keeps the first 15 bytes of a name: "WebKitWebProces" is a web process,
// "WebKit" any of WebKit's).
inline std::set<int> processes_below(int root, std::string_view prefix) {
    std::map<int, int> parents;
    std::map<int, std::string> names;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream file("/proc/" + std::string(entry->d_name) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const auto open = stat.find('(');
            const auto close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
            names[pid] = stat.substr(open + 1, close - open - 1);
            parents[pid] = std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1);
        }
        ::closedir(proc);
    }
    std::set<int> found;
    for (const auto& [pid, name] : names) {
        if (!name.starts_with(prefix)) continue;
        int above = parents[pid];
        for (int depth = 0; above > 1 && above != root && depth < 64; ++depth) above = parents[above];
        if (above == root) found.insert(pid);
    }
    return found;
}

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
