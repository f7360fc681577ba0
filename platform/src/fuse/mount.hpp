#pragma once
// The drive on Linux: a FUSE 3 mount whose requests the adapter turns into
// calls of a volume::FileSystem. start_mount() checks that FUSE can be used,
// mounts at a directory for the mounting user only (no other user, root
// included, sees into it), and runs the kernel's requests on a
// multi-threaded session loop of its own. The mount ends when its owner
// stops it or when it is unmounted from outside (`fusermount3 -u`); either
// way the file system's dispatcher_stopped() is called once the loop has
// ended, with `normally` true only for a stop by the owner.

#include "platform/src/volume/file_system.hpp"

#include "base/async/clock.hpp"
#include "base/error.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace platform::fuse {

struct MountOptions {
    // An existing directory.
    std::filesystem::path mount_point;
    // How long the kernel may keep names and attributes it was given; entries
    // whose content the file system buffers are never kept.
    std::chrono::milliseconds ttl{1000};
    bool read_only = false;
    // Shown as the source of the mount (/proc/mounts, df).
    std::string source_name = "voduzo";
    // Pending change notifications are handed to the kernel this often, on
    // the mount's own timer thread; `clock` times it (the steady clock when
    // null).
    std::chrono::milliseconds notification_interval{1000};
    base::async::Clock* clock = nullptr;
    // Most threads that serve kernel requests at once.
    unsigned max_threads = 16;
    // Most of them kept waiting once a burst of requests is over; the others
    // end.
    unsigned max_idle_threads = 4;
    // libfuse's trace of every request on standard error.
    bool debug = false;
};

// Where FUSE's pieces are looked for; the defaults are the system's.
struct DriverLocations {
    std::filesystem::path device = "/dev/fuse";
    // The search path for fusermount3 (PATH's value when empty).
    std::string search_path;
};

// Whether a FUSE mount can be made here: the device exists and can be
// opened, and fusermount3 is on the search path. The error says what is
// missing and how to get it.
base::Result<void> check_driver(const DriverLocations& locations = {});

// Whether `mount_point` can take the drive: an existing, empty folder that
// is not a mount already (a live one, or a dead one whose file system no
// longer answers). The error says which and what to do.
base::Result<void> check_mount_point(const std::filesystem::path& mount_point);

class Mount {
public:
    virtual ~Mount() = default;
    // Answers what is asked from then on with EIO, unmounts, ends the
    // session loop (requests in progress are answered first), answers the
    // requests still queued (EIO), ends the kernel's connection and releases
    // what the kernel left open (cleanup and close of each): programs that
    // still hold files or a working folder on the drive get ENOTCONN from
    // then on, and none meets the kernel's ECONNABORTED of a request left
    // unanswered. Idempotent; also done by destruction.
    virtual void stop() = 0;
    // The kernel's request loop has ended (a stop or an outside unmount).
    virtual bool ended() const = 0;
    virtual const std::filesystem::path& mount_point() const = 0;
    // Has the watcher also remove `file` (a socket or other file this
    // process keeps for the time of the mount) when this process ends
    // without a stop: the file that is there now, not one put in its place
    // later. A stop leaves it to whoever made it. A file the watcher cannot
    // be told of (its path holds a line feed, or the watcher is gone) is
    // logged and left.
    virtual void remove_if_killed(const std::filesystem::path& file) = 0;
};

// Mounts `file_system` (which must outlive the mount) at the options' mount
// point through fusermount3. However the process ends, the mount goes with
// it, for root and for an ordinary user alike: a stop (or the destruction of
// the mount) unmounts before it returns, and a watcher process started
// before the mount unmounts it lazily when the process ends without that
// (killed, or ended by a fault), then removes the files it was given by
// remove_if_killed. Neither the mount nor its stop forks the
// calling process (fusermount3 and the watcher are started with posix_spawn
// or platform::process), so both are safe from a process with many threads.
// Fails with a clear message when FUSE is missing, check_mount_point refuses
// the mount point or the kernel refuses the mount.
base::Result<std::unique_ptr<Mount>> start_mount(volume::FileSystem& file_system, MountOptions options);

}  // namespace platform::fuse
