#pragma once
// Server jobs: one per remote-command connection, with its user, CCSID,
// library list and QTEMP.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hostsim::state {

// Entries the user part of a library list holds at most.
inline constexpr std::size_t kMaxLibraryListEntries = 250;

struct Job {
    std::uint32_t number = 0;
    std::string name;  // QZRCSRVS
    std::string user;
    std::uint32_t ccsid = 37;
    std::string current_library;            // empty = none
    std::vector<std::string> library_list;  // user part
    std::vector<std::string> system_library_list;
    // Job-level environment variables (ADDENVVAR LEVEL(*JOB)); they end with the job.
    std::map<std::string, std::string> environment;

    // "123456/QUSER/QZRCSRVS"
    std::string qualified_name() const;
    // The library key under which this job's QTEMP objects are stored.
    std::string qtemp_key() const;
    // A library name as this job sees it: QTEMP maps to the job's own.
    std::string resolve_library(const std::string& name) const;
    // *LIBL search order: system part, current library, user part.
    std::vector<std::string> search_order() const;
};

class JobTable {
public:
    // A new job of `user` named `name` (the server's job name).
    std::shared_ptr<Job> start(const std::string& user, const std::string& name = "QZRCSRVS");
    // A job number for a server job that keeps no job state (the sign-on
    // server's), from the same sequence as started jobs.
    std::uint32_t next_number();
    void end(std::uint32_t number);
    std::vector<std::shared_ptr<const Job>> list() const;

private:
    std::uint32_t take_number();  // with the mutex held

    mutable std::mutex mutex_;
    std::uint32_t next_ = 100001;
    std::map<std::uint32_t, std::shared_ptr<Job>> jobs_;
};

}  // namespace hostsim::state
