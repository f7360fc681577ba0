/*
 * Keeps running counts of requests, held replies, program calls and commands in one process-wide
 * tally, and answers control requests that read it. The count functions may be called from several
 * threads; they add to the tally under its mutex, and requestCounts copies everything out under
 * the same mutex. Counting by path is off until countPaths turns it on, and turning it off drops
 * those counts. The control handlers already hold the host's state lock when they take the mutex,
 * so code holding the mutex must not go for the state lock.
 */
#include "host-sim/src/control/request_counts.hpp"

#include "host-sim/src/control/control.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace hostsim::control {
namespace {

// server -> reply point -> count
using PointCounts = std::map<std::string, std::map<std::string, std::uint64_t, std::less<>>, std::less<>>;

// The mutex guards all the maps. counting_paths is atomic because count_path_request also reads it
// before locking. The maps compare with std::less<>, which lets a string_view be looked up without
// building a string.
struct RequestTally {
    std::mutex mutex;
    PointCounts requests;
    std::map<std::string, std::uint64_t, std::less<>> programs;
    std::map<std::string, std::uint64_t, std::less<>> commands;
    PointCounts held;  // replies a "hold" fault kept back
    // Whether requests are counted by path: only once a test asks for it
    // (countPaths), since every path a client names would otherwise keep
    // its record for the host's life (a drive's run names tens of thousands).
    std::atomic<bool> counting_paths{false};
    // server -> path -> point -> count; at most kMaxPaths paths per server.
    std::map<std::string, std::map<std::string, std::map<std::string, std::uint64_t, std::less<>>, std::less<>>,
             std::less<>>
        paths;
};

// Paths counted per server; later new paths are not counted (their requests
// still are, by point).
constexpr std::size_t kMaxPaths = 100000;

RequestTally& request_tally() {
    static RequestTally t;
    return t;
}

// Reads the map by reference, so the caller must hold the tally's mutex until this returns.
boost::json::object points_json(const PointCounts& by_server) {
    boost::json::object out;
    for (const auto& [server, points] : by_server) {
        boost::json::object counts;
        for (const auto& [point, n] : points) counts[point] = n;
        out[server] = std::move(counts);
    }
    return out;
}

std::expected<boost::json::object, std::string> request_counts(Host&, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("requestCounts must be the only key");
    boost::json::object servers;
    boost::json::object programs;
    boost::json::object commands;
    boost::json::object paths;
    boost::json::object held;
    {
        auto& t = request_tally();
        // One lock covers all five copies, so they show the same moment. It ends with this block,
        // and the answer is put together without holding up the counting threads.
        std::lock_guard lock(t.mutex);
        servers = points_json(t.requests);
        held = points_json(t.held);
        for (const auto& [name, n] : t.programs) programs[name] = n;
        for (const auto& [name, n] : t.commands) commands[name] = n;
        for (const auto& [server, by_path] : t.paths) {
            boost::json::object server_paths;
            for (const auto& [path, points] : by_path) {
                boost::json::object counts;
                for (const auto& [point, n] : points) counts[point] = n;
                server_paths[path] = std::move(counts);
            }
            paths[server] = std::move(server_paths);
        }
    }
    boost::json::object answer;
    answer["requests"] = std::move(servers);
    answer["programs"] = std::move(programs);
    answer["commands"] = std::move(commands);
    answer["paths"] = std::move(paths);
    answer["held"] = std::move(held);
    return answer;
}

const ControlRegistrar request_counts_registrar{"requestCounts", request_counts};

// {"countPaths":true} counts requests by path from now on; false stops and
// drops what was counted by path.
std::expected<boost::json::object, std::string> count_paths(Host&, const boost::json::object& request) {
    if (request.size() != 1 || !request.at("countPaths").is_bool())
        return std::unexpected("countPaths must be the only key, with true or false");
    const bool on = request.at("countPaths").as_bool();
    auto& t = request_tally();
    std::lock_guard lock(t.mutex);
    // The flag changes under the mutex, together with the clearing. A request that passed the
    // unlocked test earlier finds the flag off once it gets the lock, so it cannot add a path
    // after the clear.
    t.counting_paths = on;
    if (!on) t.paths.clear();
    boost::json::object answer;
    answer["countPaths"] = on;
    return answer;
}

const ControlRegistrar count_paths_registrar{"countPaths", count_paths};

// The caller must hold the mutex. Strings are built only for a server or point seen for the first
// time; a new point starts at 0 and the increment below makes it 1.
void count_point(PointCounts& counts, std::string_view server, std::string_view point) {
    auto at = counts.find(server);
    if (at == counts.end()) at = counts.emplace(std::string(server), decltype(at->second){}).first;
    auto counter = at->second.find(point);
    if (counter == at->second.end()) counter = at->second.emplace(std::string(point), 0).first;
    ++counter->second;
}

}  // namespace

void count_request(std::string_view server, std::string_view point) {
    auto& t = request_tally();
    std::lock_guard lock(t.mutex);
    count_point(t.requests, server, point);
}

void count_held_reply(std::string_view server, std::string_view point) {
    auto& t = request_tally();
    std::lock_guard lock(t.mutex);
    count_point(t.held, server, point);
}

void count_path_request(std::string_view server, std::string_view point, std::string_view path) {
    auto& t = request_tally();
    // A cheap way out without the lock while path counting is off. Relaxed order is enough because
    // the flag is read again under the mutex, and that second reading decides.
    if (!t.counting_paths.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(t.mutex);
    if (!t.counting_paths) return;
    auto at = t.paths.find(server);
    if (at == t.paths.end()) at = t.paths.emplace(std::string(server), decltype(at->second){}).first;
    auto by_path = at->second.find(path);
    if (by_path == at->second.end()) {
        // Only new paths are refused at the limit: with 99999 known the next is still added, with
        // 100000 it is not. Paths already known go on being counted.
        if (at->second.size() >= kMaxPaths) return;
        by_path = at->second.emplace(std::string(path), decltype(by_path->second){}).first;
    }
    auto counter = by_path->second.find(point);
    if (counter == by_path->second.end()) counter = by_path->second.emplace(std::string(point), 0).first;
    ++counter->second;
}

namespace {

// The one-level form of count_point, for programs and commands, which are not split by server. It
// too relies on the caller's lock.
void count_name(std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view name) {
    auto counter = counts.find(name);
    if (counter == counts.end()) counter = counts.emplace(std::string(name), 0).first;
    ++counter->second;
}

}  // namespace

void count_program_call(std::string_view name) {
    auto& t = request_tally();
    std::lock_guard lock(t.mutex);
    count_name(t.programs, name);
}

void count_command(std::string_view name) {
    auto& t = request_tally();
    std::lock_guard lock(t.mutex);
    count_name(t.commands, name);
}

}  // namespace hostsim::control
