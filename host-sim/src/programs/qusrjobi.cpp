// QSYS/QUSRJOBI (retrieve job information), format JOBI0400: the identity,
// status and coded character set of a job: a job of the debugger's model
// (submitted by a debug session or running before one came), a server job
// of this host, or "*" for the calling job.

#include "host-sim/src/debugger/world.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/api_support.hpp"

#include <fmt/format.h>

namespace hostsim::programs {
namespace {

constexpr std::size_t kJobi0400Size = 600;

struct JobFacts {
    std::string name, user, number;
    bool active = true;
    std::uint32_t ccsid = 37;
};

std::optional<JobFacts> job_facts(ProgramCall& call, const std::string& name, const std::string& user,
                                 const std::string& number) {
    if (name == "*") {
        return JobFacts{call.job.name, call.job.user, fmt::format("{:06}", call.job.number), true, call.job.ccsid};
    }
    auto& world = debugger::world(call.host);
    if (auto job = world.find_job(number + "/" + user + "/" + name)) {
        std::lock_guard lock(world.mutex());
        return JobFacts{job->name, job->user, job->number, job->active, job->ccsid};
    }
    for (const auto& j : call.host.jobs.list()) {
        if (j->name == name && j->user == user && fmt::format("{:06}", j->number) == number) {
            return JobFacts{j->name, j->user, number, true, j->ccsid};
        }
    }
    return std::nullopt;
}

bool qusrjobi(ProgramCall& call) {
    constexpr std::size_t kReceiver = 0, kLength = 1, kFormat = 2, kJob = 3;
    auto error = error_param(call, 5);
    auto length = checked_receiver(call, kReceiver, kLength, kFormat, "JOBI0400", error);
    if (!length) return length.error();
    auto name = name_param(call, kJob, 0, 10);
    auto user = name_param(call, kJob, 10, 10);
    auto number = name_param(call, kJob, 20, 6);
    auto job = job_facts(call, name, user, number);
    if (!job) {
        return api_error(call, error, "CPF1070", fmt::format("Job {}/{}/{} not found.", number, user, name),
                         name + user + number);
    }
    Structure out(kJobi0400Size, call.job.ccsid);
    out.u32(0, static_cast<std::uint32_t>(std::min<std::size_t>(kJobi0400Size, static_cast<std::size_t>(*length))));
    out.u32(4, kJobi0400Size);
    out.name(8, 10, job->name);
    out.name(18, 10, job->user);
    out.name(28, 6, job->number);
    out.blanks(34, 16);
    // An ended job keeps its spooled output: *OUTQ.
    out.name(50, 10, job->active ? "*ACTIVE" : "*OUTQ");
    out.name(60, 1, "B");
    out.name(61, 1, " ");
    out.u32(300, job->ccsid);
    fill_receiver(call, kReceiver, *length, out.data());
    return succeed(call, error);
}

const ProgramRegistrar qusrjobi_program{{"QSYS", "QUSRJOBI", 5, 7, qusrjobi}};

}  // namespace
}  // namespace hostsim::programs
