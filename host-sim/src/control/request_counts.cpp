#include "host-sim/src/control/request_counts.hpp"

#include "host-sim/src/control/control.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace hostsim::control {
namespace {

struct RequestTally {
    std::mutex mutex;
    std::map<std::string, std::map<std::string, std::uint64_t, std::less<>>, std::less<>> requests;
    std::map<std::string, std::uint64_t, std::less<>> programs;
};

RequestTally& request_tally() {
    static RequestTally t;
    return t;
}

std::expected<boost::json::object, std::string> request_counts(Host&, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("requestCounts must be the only key");
    boost::json::object servers;
    boost::json::object programs;
    {
        auto& t = request_tally();
        std::lock_guard lock(t.mutex);
        for (const auto& [server, points] : t.requests) {
            boost::json::object counts;
            for (const auto& [point, n] : points) counts[point] = n;
            servers[server] = std::move(counts);
        }
        for (const auto& [name, n] : t.programs) programs[name] = n;
    }
    boost::json::object answer;
    answer["requests"] = std::move(servers);
    answer["programs"] = std::move(programs);
    return answer;
}

const ControlRegistrar request_counts_registrar{"requestCounts", request_counts};

}  // namespace

void count_request(std::string_view server, std::string_view point) {
    auto& t = request_tally();
    std::lock_guard lock(t.mutex);
    auto at = t.requests.find(server);
    if (at == t.requests.end()) at = t.requests.emplace(std::string(server), decltype(at->second){}).first;
    auto counter = at->second.find(point);
    if (counter == at->second.end()) counter = at->second.emplace(std::string(point), 0).first;
    ++counter->second;
}

void count_program_call(std::string_view name) {
    auto& t = request_tally();
    std::lock_guard lock(t.mutex);
    auto counter = t.programs.find(name);
    if (counter == t.programs.end()) counter = t.programs.emplace(std::string(name), 0).first;
    ++counter->second;
}

}  // namespace hostsim::control
