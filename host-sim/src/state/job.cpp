#include "host-sim/src/state/job.hpp"

#include <fmt/format.h>

namespace hostsim::state {

std::string Job::qualified_name() const { return fmt::format("{:06}/QUSER/{}", number, name); }

std::string Job::qtemp_key() const { return fmt::format("QTEMP#{:06}", number); }

std::string Job::resolve_library(const std::string& library) const {
    return library == "QTEMP" ? qtemp_key() : library;
}

std::vector<std::string> Job::search_order() const {
    std::vector<std::string> out = system_library_list;
    if (!current_library.empty()) out.push_back(current_library);
    out.insert(out.end(), library_list.begin(), library_list.end());
    return out;
}

std::uint32_t JobTable::take_number() {
    auto number = next_++;
    if (next_ > 999999) next_ = 100001;
    return number;
}

std::uint32_t JobTable::next_number() {
    std::lock_guard lock(mutex_);
    return take_number();
}

std::shared_ptr<Job> JobTable::start(const std::string& user) {
    std::lock_guard lock(mutex_);
    auto job = std::make_shared<Job>();
    job->number = take_number();
    job->name = "QZRCSRVS";
    job->user = user;
    jobs_[job->number] = job;
    return job;
}

void JobTable::end(std::uint32_t number) {
    std::lock_guard lock(mutex_);
    jobs_.erase(number);
}

std::vector<std::shared_ptr<const Job>> JobTable::list() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const Job>> out;
    for (const auto& [n, j] : jobs_) out.push_back(j);
    return out;
}

}  // namespace hostsim::state
