#pragma once
// The WebKit web processes this test process runs: its descendants (through
// the sandbox's launcher too) named WebKitWebProcess, read from /proc. What
// a window costs is counted in them: one web process for each page that
// runs on its own.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace platform::testing {

// The processes below `root` (through the sandbox's launcher too) whose
// name starts with `prefix`: the kernel keeps the first 15 bytes of a name,
// so "WebKitWebProces" is a web process and "WebKit" any of WebKit's.
inline std::set<int> processes_below(int root, std::string_view prefix) {
    std::map<int, int> parents;
    std::map<int, std::string> names;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream file("/proc/" + std::string(entry->d_name) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // "pid (name) state ppid ...": the name may hold spaces.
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

inline std::set<int> web_processes() { return processes_below(static_cast<int>(::getpid()), "WebKitWebProces"); }

}  // namespace platform::testing
