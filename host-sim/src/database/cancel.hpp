#pragma once
// Cancellation of a database job's running request from another connection:
// each job registers a control block under its 26-character job identifier;
// a cancel request sets its flag, and SQLite's progress handler (installed
// once on the host state's connection) interrupts the statement that runs on
// the job's thread with SQLITE_INTERRUPT.

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace hostsim::database {

struct JobControl {
    std::atomic<bool> in_request{false};  // between reading a request and answering it
    std::atomic<bool> cancel{false};
};

// Registers a job's control block (removed when the block is destroyed and
// the identifier is looked up again).
void register_job_control(const std::string& job_identifier, const std::shared_ptr<JobControl>& control);
void unregister_job_control(const std::string& job_identifier);

// Asks the job to stop its running request: false when no such job or it
// runs no request.
bool request_cancel(const std::string& job_identifier);

// The identifiers of the jobs that are between reading a request and
// answering it (for tests that must cancel a request while it runs).
std::vector<std::string> jobs_in_request();

// Installs the progress handler on the state's connection (once).
void install_progress_handler(sqlite3* db);

// While alive, statements on this thread check `control`'s flag.
class RunningRequest {
public:
    explicit RunningRequest(JobControl& control);
    ~RunningRequest();
    RunningRequest(const RunningRequest&) = delete;
    RunningRequest& operator=(const RunningRequest&) = delete;
};

}  // namespace hostsim::database
