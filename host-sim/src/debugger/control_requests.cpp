// Control requests of the debugger part: what the debug sessions received
// and broke, what the debugged programs got, the jobs and breakpoints, and
// a job that ends behind the sessions' backs.

#include "host-sim/src/control/control.hpp"
#include "host-sim/src/debugger/execution.hpp"
#include "host-sim/src/debugger/session.hpp"
#include "host-sim/src/debugger/world.hpp"

#include <boost/json/array.hpp>

namespace hostsim::debugger {
namespace {

std::expected<boost::json::object, std::string> debug_frames(Host& host, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("debugFrames must be the only key");
    return world(host).frames_report();
}

std::expected<boost::json::object, std::string> debug_entry_parameters(Host& host, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("debugEntryParameters must be the only key");
    return world(host).entry_parameters_report();
}

std::expected<boost::json::object, std::string> debug_jobs(Host& host, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("debugJobs must be the only key");
    auto& w = world(host);
    boost::json::array jobs;
    for (const auto& j : w.jobs()) {
        std::lock_guard lock(w.mutex());
        boost::json::object o;
        o["job"] = j->qualified();
        o["program"] = j->program ? j->program->qualified() : "";
        o["active"] = j->active;
        o["submitted"] = j->submitted;
        o["ccsid"] = j->ccsid;
        if (j->session) o["session"] = *j->session;
        if (j->execution && !j->execution->ended()) {
            const auto& top = j->execution->stack().back();
            o["at"] = top.program->qualified() + " " + top.procedure->name + " line " + std::to_string(top.line());
        }
        jobs.push_back(std::move(o));
    }
    boost::json::object out;
    out["jobs"] = std::move(jobs);
    return out;
}

std::expected<boost::json::object, std::string> debug_breakpoints(Host&, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("debugBreakpoints must be the only key");
    boost::json::object out;
    out["sessions"] = debug_breakpoints_report();
    return out;
}

// {"debugJob": {"job": "number/user/name", "active": false}}: the job ends
// (or becomes active again) as if another job ended it.
std::expected<boost::json::object, std::string> debug_job(Host& host, const boost::json::object& request) {
    if (request.size() != 1 || !request.at("debugJob").is_object()) {
        return std::unexpected("debugJob must be the only key and an object");
    }
    const auto& o = request.at("debugJob").as_object();
    if (!o.contains("job") || !o.at("job").is_string() || !o.contains("active") || !o.at("active").is_bool() ||
        o.size() != 2) {
        return std::unexpected("debugJob needs exactly job (text) and active (boolean)");
    }
    auto& w = world(host);
    auto job = w.find_job(std::string(o.at("job").as_string()));
    if (!job) return std::unexpected("no such debug job");
    {
        std::lock_guard lock(w.mutex());
        job->active = o.at("active").as_bool();
    }
    boost::json::object out;
    out["job"] = job->qualified();
    return out;
}

const control::ControlRegistrar frames_registrar{"debugFrames", debug_frames};
const control::ControlRegistrar parameters_registrar{"debugEntryParameters", debug_entry_parameters};
const control::ControlRegistrar jobs_registrar{"debugJobs", debug_jobs};
const control::ControlRegistrar breakpoints_registrar{"debugBreakpoints", debug_breakpoints};
const control::ControlRegistrar job_registrar{"debugJob", debug_job};

}  // namespace
}  // namespace hostsim::debugger
