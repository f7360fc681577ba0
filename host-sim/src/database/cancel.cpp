#include "host-sim/src/database/cancel.hpp"

#include <map>
#include <mutex>
#include <thread>

namespace hostsim::database {
namespace {

std::mutex& controls_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::weak_ptr<JobControl>>& controls() {
    static std::map<std::string, std::weak_ptr<JobControl>> c;
    return c;
}

// The client is looked for at every this many checks (a check comes every
// thousand steps of the statement).
constexpr unsigned kPeerCheckEvery = 32;

std::atomic<std::size_t> slow_waiting{0};

}  // namespace

std::size_t slow_requests() { return slow_waiting.load(); }

// Lock waits of readers in progress, their end fixed.
std::atomic<std::size_t> lock_waiting{0};

std::size_t lock_waits() { return lock_waiting.load(); }

bool wait_as_slow_statement(JobControl& control, base::async::Clock& clock, std::int64_t ms,
                            const std::function<bool()>& stopping) {
    const auto until = clock.now() + std::chrono::milliseconds(ms);
    ++slow_waiting;
    bool stopped = false;
    // The clock may be the tests' manual one, moved from the control
    // endpoint: looked at again every few milliseconds.
    while (ms == 0 || clock.now() < until) {
        if (control.cancel.load() || (control.peer_gone && control.peer_gone()) || control.timed_out() ||
            stopping()) {
            stopped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    --slow_waiting;
    return !stopped;
}

bool wait_until(const std::function<bool()>& released, JobControl& control, base::async::Clock& clock,
                std::chrono::milliseconds limit, const std::function<bool()>& stopping) {
    if (released()) return true;
    const auto until = clock.now() + limit;
    ++lock_waiting;
    // The clock may be the tests' manual one: looked at again every few
    // milliseconds, and at once when a unit of work lets go of something.
    bool free = true;
    while (!released()) {
        if (clock.now() >= until || control.cancel.load() || (control.peer_gone && control.peer_gone()) ||
            control.timed_out() || stopping()) {
            free = false;
            break;
        }
        state::UndoLog::wait_for_release(std::chrono::milliseconds(5));
    }
    --lock_waiting;
    return free;
}

std::optional<std::string> wait_for_committed_rows(const state::UndoLog& own, std::string_view sql,
                                                   JobControl& control, base::async::Clock& clock,
                                                   std::chrono::milliseconds limit,
                                                   const std::function<bool()>& stopping) {
    std::optional<std::string> held;
    if (wait_until([&] { return !(held = state::UndoLog::held_elsewhere(&own, sql)); }, control, clock, limit,
                   stopping))
        return std::nullopt;
    return held;
}

void register_job_control(const std::string& id, const std::shared_ptr<JobControl>& control) {
    std::lock_guard lock(controls_mutex());
    controls()[id] = control;
}

void unregister_job_control(const std::string& id) {
    std::lock_guard lock(controls_mutex());
    controls().erase(id);
}

bool request_cancel(const std::string& id) {
    std::shared_ptr<JobControl> c;
    {
        std::lock_guard lock(controls_mutex());
        auto it = controls().find(id);
        if (it != controls().end()) c = it->second.lock();
    }
    if (!c || !c->in_request.load()) return false;
    c->cancel.store(true);
    return true;
}

std::vector<std::string> jobs_in_request() {
    std::vector<std::string> out;
    std::lock_guard lock(controls_mutex());
    for (const auto& [id, weak] : controls())
        if (auto c = weak.lock(); c && c->in_request.load()) out.push_back(id);
    return out;
}

RunningRequest::RunningRequest(JobControl& control) : control_(control), watched_(*this) {}

bool RunningRequest::stop() {
    if (control_.cancel.load() || gone_ || control_.timed_out()) return true;
    if (++checks_ % kPeerCheckEvery == 0 && control_.peer_gone && control_.peer_gone()) gone_ = true;
    return gone_;
}

}  // namespace hostsim::database
