#pragma once
// One cut of a host-sim server's connection for the clients' seeded cut
// sweeps: at a request point of the server, "cut-request" cuts the request
// that follows `value` passed ones on its way in and "close" loses the reply
// to it after the host served it; "cut-bytes" and "truncate" cut the point's
// first request after `value` of its bytes arrived, or its reply after
// `value` bytes.

#include <cstdint>
#include <string>
#include <tuple>

namespace hostsim::testing {

struct Cut {
    std::string point;
    std::string fault;
    std::int64_t value = 0;
    friend bool operator<(const Cut& a, const Cut& b) {
        return std::tie(a.point, a.fault, a.value) < std::tie(b.point, b.fault, b.value);
    }
};

inline std::string describe(const Cut& cut) { return cut.fault + " at " + cut.point + " " + std::to_string(cut.value); }

}  // namespace hostsim::testing
