// Control requests of the debugger part: what the debug sessions received
// and broke, what the debugged programs got, the jobs and breakpoints, and
// a job that ends behind the sessions' backs.

#include "host-sim/src/control/control.hpp"
#include "host-sim/src/debugger/execution.hpp"
#include "host-sim/src/debugger/session.hpp"
#include "host-sim/src/debugger/values.hpp"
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
        // The session's thread may be running the program meanwhile: the
        // place its last run left it, not its stack.
        if (j->execution)
            if (auto at = j->execution->where()) o["at"] = std::move(*at);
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
    out["ended"] = ended_breakpoints_report();
    return out;
}

// {"debugValue": {"job": "number/user/name", "expression": "QTY"}}: the
// value of a scalar variable where the job's program stands (its innermost
// call), as the host shows it; also after the session that drove the job
// ended. Read while the program does not run.
std::expected<boost::json::object, std::string> debug_value(Host& host, const boost::json::object& request) {
    if (request.size() != 1 || !request.at("debugValue").is_object())
        return std::unexpected("debugValue must be the only key and an object");
    const auto& o = request.at("debugValue").as_object();
    if (o.size() != 2 || !o.contains("job") || !o.at("job").is_string() || !o.contains("expression") ||
        !o.at("expression").is_string())
        return std::unexpected("debugValue needs exactly job and expression (texts)");
    auto& w = world(host);
    auto job = w.find_job(std::string(o.at("job").as_string()));
    if (!job) return std::unexpected("no such debug job");
    std::lock_guard lock(w.mutex());
    if (!job->execution || job->execution->ended()) return std::unexpected("the job's program is not running");
    const auto& top = job->execution->stack().back();
    auto place = job->execution->find(top, std::string_view(o.at("expression").as_string()));
    if (!place || !place->decl->scalar()) return std::unexpected("no such scalar variable where the program stands");
    boost::json::object out;
    out["value"] = format_scalar(*place->decl, place->bytes(), job->execution->ccsid());
    out["line"] = top.line();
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
const control::ControlRegistrar value_registrar{"debugValue", debug_value};

}  // namespace
}  // namespace hostsim::debugger
