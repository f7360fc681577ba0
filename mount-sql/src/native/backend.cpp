/*
 * Joins mount discovery, SQL connections and single commands behind one object that lives as long
 * as the broker. Mount descriptions come from the shared `mounts_`, and a connection or command
 * that finds its mount gone or changed drops that description there. Failures come back as values
 * with a code.
 */
#include "mount-sql/src/native/backend.hpp"

#include "mount-sql/src/native/commands.hpp"
#include "mount-sql/src/native/open.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"


namespace mount_sql::native {

using mcp::server::ToolErrorData;

// `mount_directory_` is declared before `mounts_`, so it takes its copy before the argument is
// moved on.
NativeBackend::NativeBackend(std::optional<std::string> mount_directory, Limits limits)
    : mount_directory_(mount_directory), limits_(limits), mounts_(std::move(mount_directory), limits.discovery) {
    // Without the kept sender, a wait on this default signal would end at once and start the
    // after-stop limit with no stop raised.
    auto [never, receiver] = base::async::watch<bool>(false);
    stopping_ = receiver;
    unset_stop_ = std::make_shared<base::async::WatchSender<bool>>(std::move(never));
}

base::async::Awaitable<Outcome<std::vector<discovery::MountDescriptor>>> NativeBackend::discover_mounts(std::string retry) {
    co_return co_await mounts_.mounts(std::move(retry));
}

base::Result<std::string> NativeBackend::socket_directory() const {
    return discovery::socket_directory_of(mount_directory_);
}

// `mount` is held by reference across the awaits, so the caller keeps it alive until the result is
// in.
base::async::Awaitable<Outcome<std::unique_ptr<NativeSqlChannel>>> NativeBackend::open_connection(
    const discovery::MountDescriptor& mount, tools::Mode mode) {
    auto opened = co_await open::open_connection(*this, mount, mode);
    // A pipe nobody serves any more, or a greeting of another run: the
    // mount's description is asked for anew next time.
    if (!opened && (opened.error().code == "unavailable" || opened.error().code == "mountChanged")) forget(mount);
    co_return opened;
}

base::async::Awaitable<Outcome<boost::json::value>> NativeBackend::run_command(const discovery::MountDescriptor& mount,
                                                                               std::string command) {
    // The mount checks the instance the command names: a run that changed
    // since it was described refuses it unrun ("mountChanged").
    if (!mount.commands)
        co_return std::unexpected(
            ToolErrorData{.code = "commandPolicyUnavailable", .message = "Command permission unavailable"});
    // A version other than 1 counts as disabled, even when `allowed` is true.
    if (mount.commands->version != 1 || !mount.commands->allowed)
        co_return std::unexpected(
            ToolErrorData{.code = "mcpCommandsDisabled", .message = "Commands through MCP are disabled"});
    auto directory = socket_directory();
    if (!directory)
        co_return std::unexpected(
            ToolErrorData{.code = "unavailable", .message = "Command endpoint unavailable; command was not submitted"});
    // The place stays in this coroutine's frame until the report is in and a changed mount has
    // been forgotten.
    auto place = co_await mounts_.command_place(mount);
    if (!place) co_return std::unexpected(place.error());
    auto report = co_await commands::send_command(
        mount, std::move(command), std::move(*directory), stopping_,
        commands::CommandLimits{.clock = limits_.discovery.clock, .after_stop = limits_.command_after_stop});
    // The report still goes to the caller; forgetting affects later lookups.
    if (commands::shows_mount_changed(report)) mounts_.forget(mount);
    co_return report;
}

}  // namespace mount_sql::native
