/*
 * Keeps the file overrides of running jobs, and resolves and writes stream files for commands.
 * Overrides live in one table for the whole process, keyed by job number and then file name, and
 * its users share one mutex; end_job_resources drops a job's entry. The two stream file functions
 * are used in turn: one turns a path into a disk path, the other writes to it. A control request
 * lists the locks held.
 */
#include "host-sim/src/cl/job_resources.hpp"

#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/control/control.hpp"
#include "host-sim/src/fileserver/ifs_tree.hpp"
#include "host-sim/src/sql/unit_of_work.hpp"
#include "host-sim/src/state/allocations.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace hostsim::cl {
namespace {

std::mutex mutex;
std::map<std::uint32_t, std::map<std::string, FileOverride>>& overrides() {
    static std::map<std::uint32_t, std::map<std::string, FileOverride>> table;
    return table;
}

}  // namespace

void set_override(const state::Job& job, FileOverride o) {
    std::lock_guard lock(mutex);
    // The key is copied first because o is moved from in the next statement. A second override of
    // the same file replaces the first.
    auto file = o.file;
    overrides()[job.number][file] = std::move(o);
}

bool delete_override(const state::Job& job, const std::string& file) {
    std::lock_guard lock(mutex);
    auto it = overrides().find(job.number);
    // Removing overrides one by one can leave the job with an empty map, which must count as none
    // for *ALL to return false.
    if (it == overrides().end() || it->second.empty()) return false;
    if (file == "*ALL") {
        overrides().erase(it);
        return true;
    }
    return it->second.erase(file) > 0;
}

std::optional<FileOverride> find_override(const state::Job& job, const std::string& file) {
    std::lock_guard lock(mutex);
    auto it = overrides().find(job.number);
    if (it == overrides().end()) return std::nullopt;
    auto o = it->second.find(file);
    if (o == it->second.end()) return std::nullopt;
    // Returned as a copy, since another thread may change the table once the lock is gone.
    return o->second;
}

void end_job_resources(Host& host, const state::Job& job) {
    // Work the job did not commit is undone before its locks go.
    (void)sql::roll_back_unit_of_work(*host.state, job.number);
    state::release_job_locks(*host.state, job.number);
    // The mutex is taken only now, so a slow rollback does not hold up other jobs' overrides.
    std::lock_guard lock(mutex);
    overrides().erase(job.number);
}

std::expected<std::string, IfsFailure> stream_file_path(Host& host, const state::Job& job, const std::string& path,
                                                        bool follow_last) {
    fileserver::IfsTree tree(host, &job, host.state->ifs_root());
    auto node = tree.resolve(path, follow_last);
    if (!node) return std::unexpected(IfsFailure{"CPFA0A7", fmt::format("Path name {} not found.", path)});
    if (node->qsys) {
        return std::unexpected(
            IfsFailure{"CPFA0B1", fmt::format("Requested operation not allowed. Access problem with {}.", path)});
    }
    // A name that does not exist yet is accepted, so that a caller can create the file.
    if (node->exists && tree.is_directory(*node)) {
        return std::unexpected(
            IfsFailure{"CPFA0B1", fmt::format("Requested operation not allowed. {} is a directory.", path)});
    }
    return node->disk.string();
}

std::expected<void, IfsFailure> write_stream_file(const std::string& real, const std::vector<std::uint8_t>& data,
                                                  bool append) {
    // O_NOFOLLOW makes open fail when the last name is a symbolic link. Without append the old
    // content is gone as soon as open succeeds, so a later write error leaves a partial file.
    int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0)
        return std::unexpected(
            IfsFailure{"CPFA0A1", fmt::format("An input or output error occurred: {}", std::strerror(errno))});
    std::size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than asked: of 10 bytes, a return of 4 makes the next call
        // start at offset 4 with 6 left.
        auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::unexpected(
                IfsFailure{"CPFA0A1", fmt::format("An input or output error occurred: {}", std::strerror(errno))});
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
}

}  // namespace hostsim::cl

namespace hostsim::cl {
namespace {

// {"allocations": true}: the locks jobs hold right now, for tests that check
// that every allocation was released.
std::expected<boost::json::object, std::string> list_allocations(Host& host, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("allocations must be the only key");
    boost::json::array out;
    for (const auto& a : state::allocations(*host.state)) {
        boost::json::object o;
        o["count"] = a.count;
        o["job"] = a.job;
        o["library"] = shown(a.target.library);
        o["lock"] = std::string(state::lock_state_name(a.state));
        o["member"] = a.target.member;
        o["object"] = a.target.object;
        o["type"] = a.target.type;
        out.push_back(std::move(o));
    }
    boost::json::object answer;
    answer["allocations"] = std::move(out);
    return answer;
}

// Built during static initialisation; it ties the allocations key to the handler above.
const control::ControlRegistrar allocations_registrar{"allocations", list_allocations};

}  // namespace
}  // namespace hostsim::cl
