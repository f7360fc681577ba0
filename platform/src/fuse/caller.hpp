#pragma once
// The process behind a kernel request. The kernel names the calling thread;
// the drive keeps per-process state, so the thread is mapped to its thread
// group (the process id) through /proc.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::fuse {

// The "Tgid:" value of a /proc/<id>/status text.
std::optional<std::uint32_t> parse_thread_group(std::string_view status);

// The process of thread `thread_id`, read from `<proc_root>/<id>/status`;
// 0 when it cannot be told (the thread has ended, /proc is not there).
std::uint32_t process_of_thread(std::uint32_t thread_id, const std::string& proc_root = "/proc");

// The start time (field 22, clock ticks since boot) of a /proc/<id>/stat text.
std::optional<std::uint64_t> parse_start_time(std::string_view stat);

// The start time of process `process_id`, read from `<proc_root>/<id>/stat`;
// none when it cannot be told (the process has ended).
std::optional<std::uint64_t> process_start_time(std::uint32_t process_id, const std::string& proc_root = "/proc");

// The identities the drive keys its per-process state by (what a process read
// or wrote of a member). The kernel gives an ended process's id to a later
// process, within seconds on a busy machine: keyed by the id alone, the later
// process would take over what the ended one left, and its first write of a
// member the ended one had read long before was refused as stale (EBUSY). A
// process is its id and its start time; each gets an identity of its own,
// never one an earlier process had (0: unknown, the caller could not be told):
// the first process with an id is known by that id, a later one by a number
// above every process id. At most `bound` start times are kept at once: when
// one more comes, those of ended processes are forgotten, all of them if none
// has ended (a process forgotten so gets a new identity at its next request).
class ProcessIdentities {
public:
    static constexpr std::size_t kDefaultBound = 4096;
    // Above every process id (the kernel's largest possible pid_max is 2^22).
    static constexpr std::uint32_t kIssuedFrom = 1u << 22;

    explicit ProcessIdentities(std::string proc_root = "/proc", std::size_t bound = kDefaultBound)
        : proc_root_(std::move(proc_root)), bound_(bound) {}

    // The identity of the process of thread `thread_id`; 0 when it cannot be
    // told. Any thread.
    std::uint32_t of_thread(std::uint32_t thread_id);

private:
    struct Known {
        std::uint64_t started = 0;
        std::uint32_t identity = 0;
    };
    // Under mutex_: makes room for one more process.
    void make_room();

    std::string proc_root_;
    std::size_t bound_;
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, Known> known_;  // by process id
    // The ids already given to a process as its identity (by id).
    std::vector<bool> id_given_;
    // The last identity above the process ids given; none yet at the start.
    std::uint32_t last_issued_ = kIssuedFrom - 1;
};

}  // namespace platform::fuse
