#pragma once
// The process's limit on open descriptors (RLIMIT_NOFILE). A server that
// holds a descriptor or two per client meets the usual soft limit (1,024)
// long before the system's own: it raises the soft limit to the hard one at
// start, which needs no privilege.

#include <cstddef>
#include <optional>

namespace base {

// The soft limit now (a very large number when it is unlimited).
std::size_t open_file_limit();

// What raising the soft limit came to: the limit before and after. `refused`
// is the system's errno when it refused the raise (the limit is then as it
// was); zero when the soft limit already was the hard one or was raised.
struct OpenFileRaise {
    std::size_t before = 0;
    std::size_t after = 0;
    int refused = 0;
};

// Raises the soft limit to the hard limit.
OpenFileRaise raise_open_file_limit();

}  // namespace base
