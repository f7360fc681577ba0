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

thread_local JobControl* running_control = nullptr;

int progress(void*) { return running_control && running_control->cancel.load() ? 1 : 0; }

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

void install_progress_handler(sqlite3* db) {
    static std::once_flag once;
    std::call_once(once, [db] { sqlite3_progress_handler(db, 1000, progress, nullptr); });
}

RunningRequest::RunningRequest(JobControl& control) { running_control = &control; }
RunningRequest::~RunningRequest() { running_control = nullptr; }

}  // namespace hostsim::database
