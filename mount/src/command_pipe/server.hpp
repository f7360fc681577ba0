#pragma once
// The command pipe ("\\.\pipe\VODUZO.Command.<mount id>"): editor tools and
// the desktop's command runner ask the running mount for its catalogue, the
// actions of a drive item, command runs and compiles, copy selections and the
// descriptions of its other pipes. One JSON request line per connection, one
// compact JSON reply line (keys in ascending byte order, with the envelope
// version, zizirUr and id), then the connection ends.
//
// The request must arrive within 10 s (on the context's clock) and hold at
// most 8 MiB; at most 8 connections are in service (a ninth client is closed
// at once, without a word); accept failures back off and retry.

#include "mount/src/command_jobs/command_jobs.hpp"
#include "mount/src/command_pipe/actions.hpp"
#include "mount/src/command_pipe/copy_tickets.hpp"
#include "mount/src/command_pipe/replies.hpp"
#include "mount/src/command_pipe/request.hpp"
#include "mount/src/commands_config/commands_config.hpp"
#include "mount/src/filesystem/notifications/pending.hpp"
#include "mount/src/line_pipe/line_server.hpp"
#include "mount/src/metadata_pipe/metadata_pipe.hpp"
#include "mount/src/stdin_commands/stdin_commands.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/runtime.hpp"
#include "base/error.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voduzo::command_pipe {

namespace mcp {
struct CommandPolicy;
}

inline constexpr std::string_view kLogTarget = "voduzo::command_pipe";
inline constexpr std::string_view kRequestNotRead = "Request missing, too large, incomplete, or timed out";
inline constexpr std::string_view kExecutorUnavailable = "Command executor is unavailable; request was not submitted";

// "\\.\pipe\VODUZO.Command.<mount id as eight upper-case hex digits>".
std::string pipe_name_for(std::uint32_t mount_id);

// Runs one CL command with its output captured (through the mount's command
// queue) and gives its outcome.
using CaptureSubmit = std::function<base::async::Awaitable<stdin_commands::CaptureOutcome>(std::string command)>;

// The name the drive shows for one container below a native path, none when
// the host gives no entry for it, or the host's failure text.
using ContainerName = std::function<base::async::Awaitable<std::expected<std::optional<std::string>, std::string>>(
    std::string native_path)>;

// Container names through the listing enrichment of the selected-item lookups
// (the name of the entry the host gives for the native path).
ContainerName container_name_through(std::shared_ptr<const metadata_pipe::MetadataPipeContext> items);

// The debugger's description of a program's debuggable interface (its entry
// parameters as discovered on the host), or the host's failure.
using ProgramDescription =
    std::function<base::async::Awaitable<zezuz::Result<boost::json::object>>(DebugProgramRequest program)>;

inline constexpr std::string_view kInterfaceTimedOut = "Program interface inspection timed out. Debugging has not started.";
inline constexpr std::string_view kDebuggerChanged = "The debugger mount changed; start again.";

// What every connection is given; read-only once the pipe runs (the ticket
// table has its own lock).
struct CommandPipeContext {
    std::uint32_t mount_id = 0;
    mount_layout::SharedLayout layout;
    // The host and user profile the mount signed on with.
    std::string host;
    std::string user;
    // The debug connection description; absent while the mount runs without
    // the debugger.
    std::optional<boost::json::object> debug;
    // Describes programs for getDebugProgramInterface (within
    // `describe_budget`); absent while the mount runs without the debugger.
    ProgramDescription describe_program;
    base::async::Duration describe_budget = std::chrono::seconds(40);
    // The SQL connection description; absent without the SQL service.
    std::optional<SqlDescription> sql;
    // The command catalogue bound to the command environment; none without
    // --commands-config.
    std::shared_ptr<const commands_config::CommandsConfig> catalogue;
    // What resolves a selected drive path to its item (the metadata pipe's
    // lookups: the property store, then the host a few at a time).
    std::shared_ptr<const metadata_pipe::MetadataPipeContext> items;
    CaptureSubmit submit_capture;
    // The mount's command queue (compiles); absent: the executor is
    // unavailable.
    std::optional<command_jobs::CommandJobs> jobs;
    std::shared_ptr<CopyTickets> tickets;
    // The MCP command policy of this mount run.
    std::shared_ptr<const mcp::CommandPolicy> mcp;
    // Refreshes a destination folder after a copy into the mount; absent when
    // the drive takes no folder refreshes.
    std::shared_ptr<filesystem::notifications::DestinationRefresh> refresh;
    // The name the drive shows for one container below a native path (the
    // listing enrichment's first entry); absent: containers are unavailable.
    ContainerName container_name;
    base::async::Clock* clock = &base::async::steady_clock();
    // What is written once per catalogue: its text in the getCommandsConfig
    // reply, that reply's members after the id (the rest of the mount's
    // description does not change either) and the texts of the actions it
    // offers (when the pipe starts, or at the first use).
    struct PreparedCatalogue {
        std::once_flag once;
        std::shared_ptr<const std::string> text;
        std::string after_id;  // from the member after `id` to the line feed; empty: none
        std::optional<ActionTexts> actions;
    };
    std::shared_ptr<PreparedCatalogue> prepared = std::make_shared<PreparedCatalogue>();
    line_pipe::Limits limits{.max_line_bytes = kMaxLineBytes,
                             .read_budget = std::chrono::seconds(10),
                             .write_budget = std::chrono::seconds(10),
                             .close_wait = std::chrono::seconds(10),
                             .max_connections = kCommandPipePlaces};
};

// What a client the pipe has no place for is told: that the mount is busy
// and its request was not taken (keys in byte order, line feed included).
std::string busy_line(std::uint32_t mount_id);

// What a client whose request is still being answered when the pipe stops
// with a reason (the host lost) is told: the request-level failure with the
// reason, and for a request that runs a command, that its outcome on the
// host is unknown (line feed included).
line_pipe::ReplyLine stopped_reply(std::uint32_t mount_id, std::string_view line, std::string_view reason);

// The context's catalogue written once (it must have one).
const CommandPipeContext::PreparedCatalogue& prepared_catalogue(const CommandPipeContext& context);

// The mount paths the drive shows: the layout's table, which the mount builds
// from the remote root alone (one entry at "/") when no table was given.
const mount_layout::MountLayout& effective_mount_paths(const CommandPipeContext& context);

// The capture reply of one command run through `submit_capture`.
base::async::Awaitable<boost::json::object> run_capture(const CommandPipeContext& context, std::string command);

// The reply object of a validated request.
base::async::Awaitable<Reply> dispatch(const CommandPipeContext& context, Request request);

// The reply line (line feed included) for what one connection read.
base::async::Awaitable<line_pipe::ReplyLine> answer(const CommandPipeContext& context, line_pipe::ReceivedLine line);

// Binds the pipe (first-instance rule; in `directory`, else the user's
// runtime directory) and starts its listener. A name already served is the
// error; nothing listens then.
base::Result<std::unique_ptr<line_pipe::LineServer>> start_command_pipe(
    base::async::Runtime& runtime, std::shared_ptr<const CommandPipeContext> context,
    std::optional<std::string> directory = std::nullopt);

}  // namespace voduzo::command_pipe
