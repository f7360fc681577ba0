#pragma once
// What the debugger part of the host shares between connections: the
// program model, the jobs that run programs (submitted by a debug session,
// or running before any debugger came), the entry parameters each program
// got, and a log of every debug session's frames and of the rules a client
// broke. The command server reads the jobs too (QUSRJOBI, RUNSQL over
// QSYS2.ACTIVE_JOB_INFO), so everything here is guarded by one mutex.

#include "host-sim/src/debugger/model.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hostsim {
struct Host;
}

namespace hostsim::debugger {

class Execution;

struct DebugJob {
    std::string number;
    std::string user;
    std::string name;
    std::uint32_t ccsid = 37;
    std::shared_ptr<const Program> program;
    bool active = true;
    bool submitted = false;  // started by a debug session's start request
    std::vector<wire::Bytes> entry_parameters;
    std::string library_list_command;
    // The debug session the job is bound to (launched by or attached to).
    std::optional<std::uint32_t> session;
    // Where the program stands; the session that holds the job drives it.
    std::shared_ptr<Execution> execution;

    std::string qualified() const { return number + "/" + user + "/" + name; }
};

class World {
public:
    explicit World(Model model) : model_(std::move(model)) {}

    const Model& model() const { return model_; }

    // Sessions and their logs: every open session's, and those of the
    // latest kClosedSessionsKept closed ones (an earlier one's log goes, its
    // frames and broken rules still counted in the totals). Closing a
    // session twice closes it once.
    static constexpr std::size_t kClosedSessionsKept = 256;
    std::uint32_t open_session(const std::string& peer);
    void frame(std::uint32_t session, std::uint32_t kind, std::size_t bytes);
    void violation(std::uint32_t session, std::uint32_t kind, std::string reason);
    void close_session(std::uint32_t session);
    boost::json::object frames_report() const;

    // Jobs: those of the configuration, and those debug sessions submitted,
    // of which the latest kEndedJobsKept ended ones stay listed (with their
    // entry parameters); an earlier ended one goes, and its program's state
    // with it.
    static constexpr std::size_t kEndedJobsKept = 256;
    std::shared_ptr<DebugJob> add_job(DebugJob job);
    std::shared_ptr<DebugJob> find_job(const std::string& qualified) const;
    std::vector<std::shared_ptr<DebugJob>> jobs() const;
    // Whether the job exists and is active, asked by other servers.
    bool job_active(const std::string& qualified) const;
    // Active jobs whose name is `name` (QSYS2.ACTIVE_JOB_INFO's filter).
    std::vector<std::string> active_jobs_named(const std::string& name) const;
    void end_job(const std::string& qualified);
    // Binds a job to a session; false when another session holds it.
    bool bind(const std::string& qualified, std::uint32_t session);
    void unbind(const std::string& qualified, std::uint32_t session);
    boost::json::object entry_parameters_report() const;

    std::mutex& mutex() const { return mutex_; }

private:
    struct SessionLog {
        std::string peer;
        std::map<std::uint32_t, std::uint64_t> counts;  // frame kind -> frames received
        std::vector<std::uint32_t> kinds;               // every frame but heartbeats, in order (bounded)
        std::vector<std::pair<std::uint32_t, std::string>> violations;
        bool closed = false;
    };
    mutable std::mutex mutex_;
    Model model_;
    std::uint32_t next_session_ = 1;
    std::map<std::uint32_t, SessionLog> sessions_;
    std::deque<std::uint32_t> closed_;  // the closed sessions kept, earliest first
    // What the logs no longer kept had counted.
    std::map<std::uint32_t, std::uint64_t> dropped_counts_;
    std::uint64_t dropped_violations_ = 0;
    std::uint64_t dropped_sessions_ = 0;
    std::map<std::string, std::shared_ptr<DebugJob>> jobs_;
    std::deque<std::string> ended_submitted_;  // earliest first
};

// The host's debugger state, made by load_world at start.
World& world(Host& host);
// Reads the configured model, creates the jobs of `debugJobs` and makes the
// model's programs objects of their libraries. Fails on a model the host
// cannot run.
std::expected<void, std::string> load_world(Host& host);

// The source member a program object records as its origin (QUSROBJD).
std::optional<SourceMember> recorded_source(Host& host, const std::string& library, const std::string& name,
                                            const std::string& type);

}  // namespace hostsim::debugger
