#pragma once
// Host round trips as host-sim counts them: the requests its servers have
// answered so far, from its control port. A benchmark takes the figure before
// and after what it measures; the difference is what that cost in requests.
//
//   const auto before = bench::host_request_total(*sim);
//   ...
//   state.counters["host_requests"] = bench::host_request_total(*sim) - before;

#include "host-sim/testing/host_sim.hpp"

#include <boost/json.hpp>

#include <initializer_list>
#include <string_view>

namespace bench {

// Requests answered by the named servers ("file", "command", ...), or by
// every server when none is named; 0 when host-sim does not answer.
inline double host_request_total(hostsim::testing::HostSim& sim, std::initializer_list<std::string_view> servers = {}) {
    auto answer = sim.control(boost::json::object{{"requestCounts", true}});
    if (!answer) return 0;
    const auto* requests = answer->if_contains("requests");
    if (!requests || !requests->is_object()) return 0;
    double total = 0;
    for (const auto& [server, points] : requests->as_object()) {
        if (servers.size() != 0) {
            bool named = false;
            for (auto wanted : servers) named = named || wanted == std::string_view(server);
            if (!named) continue;
        }
        if (!points.is_object()) continue;
        for (const auto& [point, n] : points.as_object())
            total += n.is_int64()    ? static_cast<double>(n.as_int64())
                     : n.is_uint64() ? static_cast<double>(n.as_uint64())
                                     : 0;
    }
    return total;
}

}  // namespace bench
