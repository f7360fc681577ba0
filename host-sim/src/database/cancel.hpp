#pragma once
// Cancellation of a database job's running request from another connection:
// each job registers a control block under its 26-character job identifier;
// a cancel request sets its flag, and the statement that runs on the job's
// own SQLite connection ends as interrupted at its next check. The same
// check ends it when the job's client has gone.

#include "host-sim/src/state/state.hpp"
#include "host-sim/src/state/undo_log.hpp"

#include "base/async/clock.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::database {

struct JobControl {
    std::atomic<bool> in_request{false};  // between reading a request and answering it
    std::atomic<bool> cancel{false};
    // Whether the job's client has gone; asked on the job's own thread only.
    std::function<bool()> peer_gone;
    // The query time-out of the running request (its RPB's), on the host's
    // clock: past it the request ends as cancelled. Set and read on the
    // job's own thread only.
    base::async::Clock* clock = nullptr;
    std::optional<base::async::TimePoint> deadline;
    bool timed_out() const { return clock && deadline && clock->now() >= *deadline; }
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

// Requests held by the slow-statement knob now, their end fixed (for tests
// that move the host's clock only once a request waits).
std::size_t slow_requests();

// Readers waiting now for a lock another job's unit of work holds, each with
// the end of its wait fixed (for tests that move the host's clock only once
// a reader waits).
std::size_t lock_waits();

// Holds the running request as a slow statement would: until `ms` of the
// host's clock have passed (0: no end), or until it is cancelled, its
// client has gone, its query time-out has passed or the host ends
// (`stopping`), which is the answer then (SQL0952 for all of them).
bool wait_as_slow_statement(JobControl& control, base::async::Clock& clock, std::int64_t ms,
                            const std::function<bool()>& stopping);

// Waits, looking again every few milliseconds of the host's clock and at
// once when a unit of work lets go of something, until `released` is true
// (true) or the lock wait time-out `limit` of the host's clock passed, the
// request was cancelled, its client went or the host ends (false).
bool wait_until(const std::function<bool()>& released, JobControl& control, base::async::Clock& clock,
                std::chrono::milliseconds limit, const std::function<bool()>& stopping);

// A reader at cursor stability or above reads committed rows only: while a
// unit of work of another job (a log other than `own`) holds a table `sql`
// reads (one it made or dropped), the reader waits, as for the host's
// locks. Answers nothing once none does; the table still held (its
// "T:LIB.NAME") when the lock wait time-out `limit` of the host's clock
// passed, the request was cancelled, its client went or the host ends.
std::optional<std::string> wait_for_committed_rows(const state::UndoLog& own, std::string_view sql,
                                                   JobControl& control, base::async::Clock& clock,
                                                   std::chrono::milliseconds limit,
                                                   const std::function<bool()>& stopping);

// While alive, statements on this thread end once the job is cancelled, its
// client has gone or the request's query time-out has passed.
class RunningRequest : public state::StatementWatch {
public:
    explicit RunningRequest(JobControl& control);
    RunningRequest(const RunningRequest&) = delete;
    RunningRequest& operator=(const RunningRequest&) = delete;

    bool stop() override;
    // Whether the statement ended because the client has gone.
    bool client_gone() const { return gone_; }

private:
    JobControl& control_;
    unsigned checks_ = 0;
    bool gone_ = false;
    state::WatchedStatements watched_;
};

}  // namespace hostsim::database
