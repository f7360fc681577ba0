#pragma once
// The runtime size of a subsystem program. The programs relay lines between
// pipes and sockets and keep their blocking work on a pool of its own, so
// few worker threads serve them best: with more, each line is mostly handed
// from one thread to another, at the cost of a wake-up each.

#include <cstdlib>
#include <string_view>

namespace quovanta::subsystems::protocol {

inline constexpr unsigned kDefaultWorkerThreads = 2;

// The worker threads named by the environment variable (a whole number from
// 1 to 1024), else `fallback`.
inline unsigned worker_threads_from_environment(const char* variable, unsigned fallback = kDefaultWorkerThreads) {
    const char* text = std::getenv(variable);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (*end != '\0' || n == 0 || n > 1024 || std::string_view(text).front() == '-') return fallback;
    return static_cast<unsigned>(n);
}

}  // namespace quovanta::subsystems::protocol
