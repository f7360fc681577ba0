#pragma once
// The broker's view of the running mounts: each mount run is described once
// (its two command-pipe questions asked once, see discovery.hpp) and that
// description serves every tool call until the run changes. The mount table
// is read on every call (it costs no pipe request): a mount that left it is
// forgotten, one that came or came back under another mount point or label
// is described anew; a caller that meets a changed or gone mount on its pipe
// tells the directory so (`forget`), and the next call describes it again.
//
// Commands run through one mount take one of its places here first: at most
// COMMAND_PLACES at once, the eight jobs the mount's command queue holds
// (its four workers take from them, but a worker that has just answered may
// not have taken its next job yet, so more would find the queue full, and
// be refused there with their outcome unknown), MAX_WAITING_COMMANDS more
// wait their turn for at most
// `DiscoveryLimits::queue_wait`, and a command beyond those is refused as
// busy at once, before anything is sent.

#include "base/async/core.hpp"
#include "base/async/mutex.hpp"
#include "base/async/semaphore.hpp"
#include "mount-sql/src/mcp/server/tool_error.hpp"
#include "mount-sql/src/native/discovery/discovery.hpp"

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mount_sql::native {

inline constexpr std::size_t COMMAND_PLACES = 8;
inline constexpr std::size_t MAX_WAITING_COMMANDS = 256;

class MountDirectory {
public:
    MountDirectory(std::optional<std::string> mount_directory, discovery::DiscoveryLimits limits);

    // Every usable mount in the mount table, sorted by mount path, described
    // as kept or asked now; "mountBusy" when a mount without a kept
    // description did not answer, "unavailable" when the mount table cannot
    // be read. `retry` tells the agent what it may do again.
    base::async::Awaitable<std::expected<std::vector<discovery::MountDescriptor>, mcp::server::ToolErrorData>>
    mounts(std::string retry);

    // A caller met `mount` changed or gone: its kept description is dropped.
    void forget(const discovery::MountDescriptor& mount);

    // A place for one command on `mount`, or "mountBusy" (nothing sent).
    base::async::Awaitable<std::expected<base::async::SemaphorePermit, mcp::server::ToolErrorData>> command_place(
        const discovery::MountDescriptor& mount);

private:
    struct Entry {
        discovery::MountVolume volume;
        base::async::Mutex asking;  // one description of a mount at a time
        std::optional<discovery::MountDescriptor> kept;
        bool described = false;  // `kept` is this run's description (none: unusable)
        base::async::Semaphore commands{COMMAND_PLACES};
    };
    std::shared_ptr<Entry> entry_for(const discovery::MountVolume& volume);
    std::shared_ptr<Entry> entry_of(const std::string& zizir_ur);
    void keep_only(const std::vector<discovery::MountVolume>& volumes);
    base::async::Awaitable<discovery::MountLookup> describe(std::shared_ptr<Entry> entry, std::string directory);

    std::optional<std::string> mount_directory_;
    discovery::DiscoveryLimits limits_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;  // by mount id
};

}  // namespace mount_sql::native
