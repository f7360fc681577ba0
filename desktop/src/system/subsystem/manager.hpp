#pragma once
// The subsystem supervisor's registry: one entry per discovered subsystem
// with its launch definition and status, the process manager that runs the
// children, the routing table shared with the router tasks, the drain
// trackers and the router tasks by process id. Its owner keeps it behind an
// asynchronous lock and holds that lock for the whole of a start, a drain
// or a stop.
//
//   start_subsystems: every entry in ascending id order, one at a time, each
//     ready before the next starts; a required one that fails stops all.
//   drain_subsystems: every started entry with a drain deadline, at once.
//   stop_subsystems: in descending id order, then every child left.
//   keep_subsystems_running: a child that ends on its own while it runs
//     (reported at once by its router) is started again after a back-off;
//     one that keeps ending is left Failed, and when it is required the
//     run ends with its reason.

#include "desktop/src/system/process/manager.hpp"
#include "desktop/src/system/subsystem/drain.hpp"
#include "desktop/src/system/subsystem/lifecycle.hpp"
#include "desktop/src/system/subsystem/routing.hpp"

#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task.hpp"

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quovanta::system {

enum class SubsystemStatus { Stopped, Starting, Running, Stopping, Failed };
std::string_view status_name(SubsystemStatus status);

struct LaunchDefinition {
    base::async::Duration startup_deadline{};
    std::string executable;
    // The program's descriptor on which discovery checked it: the start runs
    // this file, whatever `executable` names by then. None: `executable` is
    // run by its path.
    std::shared_ptr<const base::UniqueFd> program;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string working_directory;
    std::string stop_line = "{\"event\":\"stop\"}\n";
    base::async::Duration stop_deadline{};
    std::optional<base::async::Duration> drain_deadline;
};

struct SubsystemEntry {
    std::optional<process::ProcessId> process_id;
    LaunchDefinition launch;
    bool required = false;
    bool messaging = false;
    std::string id;
    // The manifest's name, for the texts a user reads.
    std::string name;
    SubsystemStatus status = SubsystemStatus::Stopped;
    // Why it is Failed after it had run (it ended on its own, or its start
    // again failed); the stop reports it. Empty otherwise.
    std::string failure;
    // Starts again since it last ran steadily, and when its run began.
    unsigned restarts = 0;
    base::async::TimePoint started_at{};

    SubsystemLabel label() const { return SubsystemLabel{id, name}; }
};

// A subsystem package left out by discovery: its folder and why.
struct PackageIssue {
    std::string folder;
    std::string message;
    friend bool operator==(const PackageIssue&, const PackageIssue&) = default;
};

class SubsystemManagerError final : public base::Error {
public:
    // Failed: the subsystem's own failure, its text as the user reads it
    // (subsystem_failure_text).
    enum class Kind { DuplicateId, NotFound, InvalidState, Process, Failed };
    SubsystemManagerError(Kind kind, std::string id, SubsystemStatus status = SubsystemStatus::Stopped)
        : kind_(kind), id_(std::move(id)), status_(status) {}
    static SubsystemManagerError failed(std::string id, std::string text) {
        SubsystemManagerError e(Kind::Failed, std::move(id));
        e.text_ = std::move(text);
        return e;
    }
    explicit SubsystemManagerError(process::ProcessManagerError process)
        : kind_(Kind::Process), process_(std::move(process)) {}

    Kind kind() const { return kind_; }
    std::string display() const override;
    // DuplicateId(SubsystemId("x")), InvalidState { id: SubsystemId("x"), status: Running }, ...
    std::string debug() const override;

private:
    Kind kind_;
    std::string id_;
    SubsystemStatus status_ = SubsystemStatus::Stopped;
    std::optional<process::ProcessManagerError> process_;
    std::string text_;
};

using ManagerError = SubsystemManagerError;

class SubsystemManager {
public:
    // `sink` receives the lifecycle events (none: dropped); `clock` times
    // every budget of the supervisor.
    SubsystemManager(LifecycleSink sink, base::async::Executor executor,
                     base::async::Clock& clock = base::async::steady_clock());

    std::expected<void, ManagerError> register_entry(SubsystemEntry entry);
    bool can_start(const std::string& id) const;
    std::expected<void, ManagerError> begin_start(const std::string& id);
    void mark_running(const std::string& id, process::ProcessId pid);
    void mark_failed(const std::string& id);
    std::size_t size() const { return entries_.size(); }
    std::vector<std::string> ids() const;
    SubsystemEntry* entry(const std::string& id);
    const std::map<std::string, SubsystemEntry>& entries() const { return entries_; }

    // The packages discovery left out, with their reasons.
    std::vector<PackageIssue> package_issues;

    // Added to every child's environment after its manifest's pairs (the
    // shell gives the environment manager's access token this way).
    std::vector<std::pair<std::string, std::string>> shared_environment;

    const LifecycleSink& sink() const { return sink_; }
    process::ProcessManager& processes() { return processes_; }
    const std::shared_ptr<SubsystemRouter>& router() const { return router_; }
    std::map<process::ProcessId, std::shared_ptr<DrainTracker>>& drain_trackers() { return trackers_; }
    std::map<process::ProcessId, base::async::JoinHandle<void>>& router_tasks() { return router_tasks_; }
    std::map<process::ProcessId, std::shared_ptr<RunWatch>>& run_watches() { return run_watches_; }
    // The ids of children that ended on their own while they ran, as their
    // routers report them (keep_subsystems_running takes them).
    base::async::Sender<std::string> ended_sender() const { return ended_tx_; }
    base::async::Receiver<std::string>& ended_receiver() { return ended_rx_; }
    // Set by the stop (no child is started again from then), cleared by a start.
    bool stopping() const { return stopping_; }
    void set_stopping(bool stopping) { stopping_ = stopping; }
    const base::async::Executor& executor() const { return executor_; }
    base::async::Clock& clock() const { return clock_; }
    // How much of a child's output its router may hold untaken before the
    // child's output is left in its pipe (kHeldOutput), for the children
    // started from now on.
    std::size_t held_output() const { return held_output_; }
    void set_held_output(std::size_t bytes) { held_output_ = bytes; }
    // Each child's share of the supervisor's standard error and of its
    // output events (OutputShare).
    OutputShare output_share;

private:
    LifecycleSink sink_;
    base::async::Executor executor_;
    base::async::Clock& clock_;
    process::ProcessManager processes_;
    std::shared_ptr<SubsystemRouter> router_;
    std::map<process::ProcessId, std::shared_ptr<DrainTracker>> trackers_;
    std::map<process::ProcessId, base::async::JoinHandle<void>> router_tasks_;
    std::map<process::ProcessId, std::shared_ptr<RunWatch>> run_watches_;
    base::async::Sender<std::string> ended_tx_;
    base::async::Receiver<std::string> ended_rx_;
    bool stopping_ = false;
    std::map<std::string, SubsystemEntry> entries_;
    std::size_t held_output_ = kHeldOutput;
};

// Starts every subsystem; the process ids of those started, in start order.
base::async::Awaitable<std::expected<std::vector<process::ProcessId>, ManagerError>> start_subsystems(
    SubsystemManager& manager);

// Stops every running subsystem in reverse id order, then every child left.
base::async::Awaitable<std::expected<void, ManagerError>> stop_subsystems(SubsystemManager& manager);

// The drain of one entry, or none when it has no drain deadline or no process.
std::optional<DrainHandle> shutdown_handles(SubsystemManager& manager, const SubsystemEntry& entry);

// How a child that ends on its own is started again: after `first_delay`,
// then twice as long before each further start, at most `attempts` starts
// since it last ran for `steady`.
struct RestartPolicy {
    unsigned attempts = 3;
    base::async::Duration first_delay = std::chrono::seconds(1);
    base::async::Duration steady = std::chrono::seconds(60);
};

// Brings back the children that end on their own, each start under
// `lock` (the lock the start and the stop are made under), until the
// manager's queue of ended children closes or a required subsystem has
// kept failing: then every subsystem is stopped, and the reason returned.
base::async::Awaitable<std::optional<std::string>> keep_subsystems_running(SubsystemManager& manager,
                                                                           base::async::Mutex& lock,
                                                                           RestartPolicy policy = {});

// Drains every eligible subsystem at once (ascending id order of the
// outcomes) and returns when all have ended.
base::async::Awaitable<std::vector<DrainOutcome>> drain_subsystems(SubsystemManager& manager);

}  // namespace quovanta::system
