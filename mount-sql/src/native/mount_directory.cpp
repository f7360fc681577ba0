/*
 * Keeps one entry per mount id in a mutex-guarded map, holding the mount's description and its
 * command places. A listing reads the mount table, drops entries that left it, describes the rest
 * concurrently and joins the results into one sorted list. Asking for a command place goes through
 * the same entry, so listings and commands meet on shared state. The map mutex is held only inside
 * the short helpers, never across a wait; each entry's own `asking` lock covers the slow questions
 * instead.
 */
#include "mount-sql/src/native/mount_directory.hpp"

#include "base/async/deadline.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"

#include <algorithm>

namespace mount_sql::native {

using discovery::MountDescriptor;
using discovery::MountLookup;
using discovery::MountVolume;
using mcp::server::ToolErrorData;

namespace {

bool same_volume(const MountVolume& a, const MountVolume& b) {
    return a.mountId == b.mountId && a.label == b.label && a.rootPath == b.rootPath;
}

}  // namespace

MountDirectory::MountDirectory(std::optional<std::string> mount_directory, discovery::DiscoveryLimits limits)
    : mount_directory_(std::move(mount_directory)), limits_(limits) {}

// A changed volume gets a new Entry rather than an edited one. A `describe` still running on the
// old Entry keeps it alive through its shared pointer and stores its answer there, so a stale
// answer cannot land in the new run's entry.
std::shared_ptr<MountDirectory::Entry> MountDirectory::entry_for(const MountVolume& volume) {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[volume.mountId];
    if (!entry || !same_volume(entry->volume, volume)) {
        entry = std::make_shared<Entry>();
        entry->volume = volume;
    }
    return entry;
}

std::shared_ptr<MountDirectory::Entry> MountDirectory::entry_of(const std::string& zizir_ur) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(zizir_ur);
    return found == entries_.end() ? nullptr : found->second;
}

// Matches by id alone; a changed label or mount point under the same id is left for `entry_for` to
// notice.
void MountDirectory::keep_only(const std::vector<MountVolume>& volumes) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) {
        return std::none_of(volumes.begin(), volumes.end(),
                            [&](const MountVolume& v) { return v.mountId == entry.first; });
    });
}

void MountDirectory::forget(const MountDescriptor& mount) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(mount.zizirUr);
    // Only the run the caller met: a newer description stays.
    if (found != entries_.end() && found->second->kept == mount) entries_.erase(found);
}

base::async::Awaitable<MountLookup> MountDirectory::describe(std::shared_ptr<Entry> entry, std::string directory) {
    auto guard = co_await entry->asking.lock();
    // A caller that queued behind another finds the answer here and asks nothing. An entry
    // described as unusable yields neither a mount nor busy, so `mounts` leaves it out without an
    // error.
    if (entry->described) co_return MountLookup{.mount = entry->kept};
    auto lookup = co_await discovery::look_up_mount(entry->volume, std::move(directory), limits_);
    // A mount that did not answer, or whose pipe nobody serves yet, is asked
    // again next time.
    if (!lookup.busy && !lookup.unserved) {
        entry->kept = lookup.mount;
        entry->described = true;
    }
    co_return lookup;
}

base::async::Awaitable<std::expected<std::vector<MountDescriptor>, ToolErrorData>> MountDirectory::mounts(std::string retry) {
    // The mount table read blocks, so it runs off this coroutine's executor.
    auto volumes = co_await base::async::spawn_blocking([] { return discovery::enumerate_volumes(); });
    if (!volumes) co_return std::unexpected(mcp::server::tool_error("unavailable", "Volume discovery failed"));
    auto directory = discovery::socket_directory_of(mount_directory_);
    if (!directory) co_return std::unexpected(mcp::server::tool_error("unavailable", "Volume discovery failed"));
    keep_only(*volumes);
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<base::async::JoinHandle<MountLookup>> tasks;
    // The tasks run side by side, so one slow mount does not add its wait to the others'.
    for (const auto& v : *volumes) tasks.push_back(base::async::spawn(executor, describe(entry_for(v), *directory)));
    std::vector<MountDescriptor> found;
    bool busy = false;
    bool stopped = false;
    for (auto& t : tasks) {
        if (stopped) {
            t.abort();
            continue;
        }
        auto outcome = co_await t.join();
        if (!outcome) {
            stopped = true;  // an internal fault: keep what was gathered
            continue;
        }
        busy = busy || outcome->busy;
        if (outcome->mount) found.push_back(std::move(*outcome->mount));
    }
    // One busy mount fails the whole listing, even when others answered. Their descriptions stay
    // kept, so a retry asks only the mounts that still lack one.
    if (busy) co_return std::unexpected(discovery::mount_busy_error(retry));
    std::stable_sort(found.begin(), found.end(),
                     [](const MountDescriptor& a, const MountDescriptor& b) { return a.mountPath < b.mountPath; });
    co_return found;
}

base::async::Awaitable<std::expected<base::async::SemaphorePermit, ToolErrorData>> MountDirectory::command_place(
    const MountDescriptor& mount) {
    const auto busy = [] {
        return discovery::mount_busy_error("the command was not sent; call run_command again");
    };
    auto entry = entry_of(mount.zizirUr);
    // The entry may have been forgotten or dropped since the caller got its descriptor, so it is
    // made again from the descriptor's own fields.
    if (!entry) entry = entry_for(MountVolume{mount.zizirUr, mount.title, mount.mountPath});
    if (auto free = entry->commands.try_acquire()) co_return std::move(*free);
    // With 8 commands running and 256 waiting, the next one is refused here without queueing.
    if (entry->commands.waiting() >= MAX_WAITING_COMMANDS) co_return std::unexpected(busy());
    auto waited = co_await base::async::timeout(*limits_.clock, limits_.queue_wait, entry->commands.acquire());
    if (!waited || !*waited) co_return std::unexpected(busy());
    co_return std::move(*waited);
}

}  // namespace mount_sql::native
