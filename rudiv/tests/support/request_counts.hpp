#pragma once
// How many requests host-sim has received, read through its control port, so
// a test can tell how many host round trips an operation cost: take a
// snapshot before and after and compare.

#include "host-sim/testing/host_sim.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace rudiv::testing {

struct RequestCounts {
    boost::json::object requests;  // server -> reply point -> count
    boost::json::object programs;  // program name -> calls
    boost::json::object commands;  // CL command name -> run-command requests
    boost::json::object paths;     // server -> path -> reply point -> count
    boost::json::object held;      // server -> reply point -> replies a "hold" fault kept back

    // Requests `server` received at `point` ("file", "read-file").
    std::int64_t request(std::string_view server, std::string_view point) const {
        const auto* at = requests.if_contains(server);
        return at && at->is_object() ? count_of(at->as_object(), point) : 0;
    }
    // Replies of `server` at `point` that a "hold" fault keeps (or kept)
    // back: their requests were served, the answers made.
    std::int64_t held_reply(std::string_view server, std::string_view point) const {
        const auto* at = held.if_contains(server);
        return at && at->is_object() ? count_of(at->as_object(), point) : 0;
    }
    std::int64_t program(std::string_view name) const { return count_of(programs, name); }
    // Run-command requests of the CL command `name` ("COMMIT").
    std::int64_t command(std::string_view name) const { return count_of(commands, name); }
    // Requests `server` received that named `path`, whatever the point.
    std::int64_t path_total(std::string_view server, std::string_view path) const {
        const auto* at = paths.if_contains(server);
        if (!at || !at->is_object()) return 0;
        const auto* points = at->as_object().if_contains(path);
        if (!points || !points->is_object()) return 0;
        std::int64_t total = 0;
        for (const auto& [point, n] : points->as_object())
            total += n.is_int64() ? n.as_int64() : static_cast<std::int64_t>(n.as_uint64());
        return total;
    }
    // Each reply point of `server` with its requests.
    std::map<std::string, std::int64_t> points(std::string_view server) const {
        std::map<std::string, std::int64_t> out;
        const auto* at = requests.if_contains(server);
        if (!at || !at->is_object()) return out;
        for (const auto& [point, n] : at->as_object())
            out[std::string(point)] = n.is_int64() ? n.as_int64() : static_cast<std::int64_t>(n.as_uint64());
        return out;
    }
    // All requests of a server, whatever the point.
    std::int64_t server_total(std::string_view server) const {
        const auto* at = requests.if_contains(server);
        if (!at || !at->is_object()) return 0;
        std::int64_t total = 0;
        for (const auto& [point, n] : at->as_object())
            total += n.is_int64() ? n.as_int64() : static_cast<std::int64_t>(n.as_uint64());
        return total;
    }

private:
    static std::int64_t count_of(const boost::json::object& counts, std::string_view name) {
        const auto* n = counts.if_contains(name);
        return n && n->is_int64() ? n->as_int64()
                                  : (n && n->is_uint64() ? static_cast<std::int64_t>(n->as_uint64()) : 0);
    }
};

// Empty counts when the control request fails (the test then fails on them).
inline RequestCounts request_counts(hostsim::testing::HostSim& sim) {
    RequestCounts counts;
    auto answer = sim.control(boost::json::object{{"requestCounts", true}});
    if (!answer) return counts;
    if (auto* r = answer->if_contains("requests"); r && r->is_object()) counts.requests = r->as_object();
    if (auto* p = answer->if_contains("programs"); p && p->is_object()) counts.programs = p->as_object();
    if (auto* c = answer->if_contains("commands"); c && c->is_object()) counts.commands = c->as_object();
    if (auto* p = answer->if_contains("paths"); p && p->is_object()) counts.paths = p->as_object();
    if (auto* h = answer->if_contains("held"); h && h->is_object()) counts.held = h->as_object();
    return counts;
}

}  // namespace rudiv::testing
