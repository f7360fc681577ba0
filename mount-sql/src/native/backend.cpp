#include "mount-sql/src/native/backend.hpp"

#include "mount-sql/src/native/commands.hpp"
#include "mount-sql/src/native/open.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"

#include <algorithm>

namespace mount_sql::native {

using mcp::server::ToolErrorData;

NativeBackend::NativeBackend(std::optional<std::string> mount_directory, Limits limits)
    : mount_directory_(std::move(mount_directory)), limits_(limits) {
    auto [never, receiver] = base::async::watch<bool>(false);
    stopping_ = receiver;
    unset_stop_ = std::make_shared<base::async::WatchSender<bool>>(std::move(never));
}

base::async::Awaitable<Outcome<std::vector<discovery::MountDescriptor>>> NativeBackend::discover_mounts() {
    co_return co_await discovery::discover_mounts(mount_directory_, limits_.discovery);
}

base::Result<std::string> NativeBackend::socket_directory() const {
    if (mount_directory_) return *mount_directory_;
    return platform::local_pipe::runtime_directory();
}

base::async::Awaitable<Outcome<std::unique_ptr<NativeSqlChannel>>> NativeBackend::open_connection(
    const discovery::MountDescriptor& mount, tools::Mode mode) {
    co_return co_await open::open_connection(*this, mount, mode);
}

base::async::Awaitable<Outcome<boost::json::value>> NativeBackend::run_command(const discovery::MountDescriptor& mount,
                                                                               std::string command) {
    auto found = co_await discover_mounts();
    if (!found) co_return std::unexpected(found.error());
    if (std::find(found->begin(), found->end(), mount) == found->end())
        co_return std::unexpected(ToolErrorData{.code = "mountChanged", .message = "Mount changed before command admission"});
    if (!mount.commands)
        co_return std::unexpected(
            ToolErrorData{.code = "commandPolicyUnavailable", .message = "Command permission unavailable"});
    if (mount.commands->version != 1 || !mount.commands->allowed)
        co_return std::unexpected(
            ToolErrorData{.code = "mcpCommandsDisabled", .message = "Commands through MCP are disabled"});
    auto directory = socket_directory();
    if (!directory)
        co_return std::unexpected(
            ToolErrorData{.code = "unavailable", .message = "Command endpoint unavailable; command was not submitted"});
    co_return co_await commands::send_command(
        mount, std::move(command), std::move(*directory), stopping_,
        commands::CommandLimits{.clock = limits_.discovery.clock, .after_stop = limits_.command_after_stop});
}

}  // namespace mount_sql::native
