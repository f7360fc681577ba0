#include "host-sim/src/database/cancel.hpp"

#include <map>
#include <mutex>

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

}  // namespace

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
    if (control_.cancel.load() || gone_) return true;
    if (++checks_ % kPeerCheckEvery == 0 && control_.peer_gone && control_.peer_gone()) gone_ = true;
    return gone_;
}

}  // namespace hostsim::database
