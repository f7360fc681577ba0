#pragma once
// The broker-wide entry to the native layer, made once by the entry: find
// the running mounts, open an SQL connection on one, run one CL command
// through one.

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"
#include "mount-sql/src/mcp/server/tool_error.hpp"
#include "mount-sql/src/native/channel.hpp"
#include "mount-sql/src/native/connection.hpp"
#include "mount-sql/src/native/discovery/discovery.hpp"
#include "mount-sql/src/native/mount_directory.hpp"
#include "mount-sql/src/tools/definitions/arguments.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mount_sql::native {

class NativeBackend {
public:
    struct Limits {
        discovery::DiscoveryLimits discovery{};
        // How long a command's result is still awaited once the broker
        // stops; the command is never sent again.
        base::async::Duration command_after_stop = std::chrono::seconds(60);
        ChannelLimits channel{};
    };

    NativeBackend(std::optional<std::string> mount_directory, Limits limits);

    // The broker's stop signal, which bounds how long a command's result or
    // an SQL reply is still awaited once it turns true.
    void set_stop_signal(base::async::WatchReceiver<bool> stopping) { stopping_ = std::move(stopping); }

    // The running mounts, each run described once (MountDirectory); `retry`
    // is what the agent may do again when a mount is busy.
    base::async::Awaitable<Outcome<std::vector<discovery::MountDescriptor>>> discover_mounts(std::string retry);
    // A caller met `mount` changed or gone on its pipes.
    void forget(const discovery::MountDescriptor& mount) { mounts_.forget(mount); }
    base::async::Awaitable<Outcome<std::unique_ptr<NativeSqlChannel>>> open_connection(
        const discovery::MountDescriptor& mount, tools::Mode mode);
    base::async::Awaitable<Outcome<boost::json::value>> run_command(const discovery::MountDescriptor& mount,
                                                                    std::string command);

    const std::optional<std::string>& mount_directory() const { return mount_directory_; }
    // The directory the mounts' pipe sockets are in: the one given, else the
    // user's own.
    base::Result<std::string> socket_directory() const;
    const ChannelLimits& channel_limits() const { return limits_.channel; }
    base::async::WatchReceiver<bool> stop_signal() const { return stopping_; }

private:
    std::optional<std::string> mount_directory_;
    base::async::WatchReceiver<bool> stopping_;
    std::shared_ptr<base::async::WatchSender<bool>> unset_stop_;  // keeps the default signal open
    Limits limits_;
    MountDirectory mounts_;
};

}  // namespace mount_sql::native
