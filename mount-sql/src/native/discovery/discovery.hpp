#pragma once
// Finding the running mounts and what each offers MCP clients. A running
// drive is found in the kernel's mount table (the caller's own drives of type
// fuse.voduzo, whose source names the mount id and label); each is then asked
// on its command pipe for its SQL description ("getSqlInfo") and its command
// permission ("getCommandInfo"), each on a connection of its own, and the
// answers are checked and merged into one `MountDescriptor`. Nothing is kept
// between calls here; the broker keeps each mount run's description in its
// `MountDirectory` (mount_directory.hpp).
//
// A question the mount does not answer (every place of its command pipe
// taken, the connection closed unanswered or refused as busy, no answer
// within the limit) makes the mount busy, not a mount without what that
// answer would have said.

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"
#include "mount-sql/src/mcp/server/tool_error.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mount_sql::native::discovery {

struct MountVolume {
    std::string mountId;  // eight upper-case hexadecimal digits
    std::string label;
    std::string rootPath;  // the mount point
};

struct McpPolicy {
    std::uint32_t version = 0;
    bool allowed = false;
    std::optional<std::string> pipe;
    friend bool operator==(const McpPolicy&, const McpPolicy&) = default;
};

struct CommandPolicy {
    std::uint32_t version = 0;
    std::string zizirUr;
    std::string instanceId;
    std::uint32_t processId = 0;
    bool allowed = false;
    std::string pipe;
    friend bool operator==(const CommandPolicy&, const CommandPolicy&) = default;
};

struct MountDescriptor {
    std::string zizirUr;
    std::string instanceId;
    std::string title;
    std::string mountPath;
    std::string platform;
    std::uint32_t processId = 0;
    std::string pipe;
    std::optional<std::string> controlPipe;
    std::uint64_t maxMessageBytes = 0;
    std::vector<std::uint32_t> valueProfiles;
    std::optional<McpPolicy> mcp;
    std::optional<CommandPolicy> commands;
    friend bool operator==(const MountDescriptor&, const MountDescriptor&) = default;
};

boost::json::value to_json(const McpPolicy& policy);
boost::json::value to_json(const CommandPolicy& policy);
boost::json::value to_json(const MountDescriptor& mount);

std::optional<McpPolicy> read_mcp_policy(const boost::json::value& value);
std::optional<CommandPolicy> read_command_policy(const boost::json::value& value);

// A descriptor from a mount's SQL description, or none when it fails the
// checks (identity forms, pipe names, policies, a service offered).
std::optional<MountDescriptor> read_mount_descriptor(const boost::json::value& description, const std::string& title,
                                                     const std::string& mount_path, const std::string& platform);

// The caller's drives in byte order of their mount points; an error when the
// mount table cannot be read.
std::expected<std::vector<MountVolume>, std::string> enumerate_volumes();

// The lower-cased name of this system ("linux").
std::string platform_name();

struct DiscoveryLimits {
    base::async::Clock* clock = &base::async::steady_clock();
    base::async::Duration connect = std::chrono::seconds(3);
    base::async::Duration reply = std::chrono::seconds(5);
    // How long a command waits for a place on its mount (MountDirectory).
    base::async::Duration queue_wait = std::chrono::seconds(30);
};

// What asking one mount came to: its descriptor; nothing usable (it answered
// outside the rules, or nobody serves its pipe), or no answer (busy).
struct MountLookup {
    std::optional<MountDescriptor> mount;
    bool busy = false;
    // Nothing serves the pipe (no socket, or a socket nobody listens on or
    // of another process): not worth keeping, the mount may be starting.
    bool unserved = false;
};

// Asks one mount.
base::async::Awaitable<MountLookup> look_up_mount(MountVolume volume, std::string socket_directory,
                                                  DiscoveryLimits limits);

// The reply line a mount's command pipe gives a client it has no place for
// (no id: it is written before any request is read).
bool is_busy_reply(const boost::json::value& reply);

// The error a tool reports for a mount that did not answer, with the retry
// the agent can make.
mcp::server::ToolErrorData mount_busy_error(std::string_view retry);

// The socket directory the mounts' pipes are in: `mount_directory`, else the
// user's own.
base::Result<std::string> socket_directory_of(const std::optional<std::string>& mount_directory);

}  // namespace mount_sql::native::discovery
