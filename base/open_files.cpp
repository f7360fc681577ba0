/*
 * Reads and raises the descriptor limit through getrlimit and setrlimit; both functions turn the
 * system's value into a count through as_count, so RLIM_INFINITY reaches callers as 1,048,576.
 */
#include "base/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace base {

namespace {

constexpr std::size_t kUnlimited = std::size_t{1} << 20;

std::size_t as_count(rlim_t value) {
    if (value == RLIM_INFINITY) return kUnlimited;
    return static_cast<std::size_t>(value);
}

}  // namespace

std::size_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kUnlimited;
    return as_count(limit.rlim_cur);
}

OpenFileRaise raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {.before = kUnlimited, .after = kUnlimited, .refused = errno};
    OpenFileRaise raise{.before = as_count(limit.rlim_cur), .after = as_count(limit.rlim_cur)};
    // Nothing to raise: `before` equals `after` and `refused` stays zero.
    if (limit.rlim_cur == limit.rlim_max) return raise;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        raise.refused = errno;
        return raise;
    }
    // Read back from the system, not copied from the request, so `after` is the limit in force.
    raise.after = open_file_limit();
    return raise;
}

}  // namespace base
