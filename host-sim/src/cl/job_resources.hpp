#pragma once
// What a command job holds beyond its library list: file overrides (OVRDBF)
// and object allocations (ALCOBJ), released when the job ends; and the
// stream-file helpers the commands that write the IFS share.

#include "host-sim/src/net/host.hpp"
#include "host-sim/src/state/job.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace hostsim::cl {

struct FileOverride {
    std::string file;     // the overridden file name (EVFEVENT, ...)
    std::string library;  // library key of the target file
    std::string to_file;
    std::string member;  // empty = the file's first member
};

void set_override(const state::Job& job, FileOverride o);
// Removes the override of `file` (*ALL: every one); false when none existed.
bool delete_override(const state::Job& job, const std::string& file);
std::optional<FileOverride> find_override(const state::Job& job, const std::string& file);

// Rolls back the job's uncommitted unit of work, then releases its
// allocations and overrides (at job end).
void end_job_resources(Host& host, const state::Job& job);

// The real path of an IFS stream file named by a command, links followed;
// fails with a host message id and text when the path is in QSYS.LIB or its
// directory is missing.
struct IfsFailure {
    std::string id;
    std::string text;
};
std::expected<std::string, IfsFailure> stream_file_path(Host& host, const state::Job& job, const std::string& path,
                                                        bool follow_last = true);

// Writes or appends bytes to a stream file, creating it (mode 0644).
std::expected<void, IfsFailure> write_stream_file(const std::string& real_path, const std::vector<std::uint8_t>& data,
                                                  bool append);

}  // namespace hostsim::cl
