#pragma once
// The start of the mount's optional pipe services (the debug pipes when a
// debugger is at hand, the SQL service and the command pipe) and what the
// mount prints about them.

#include "mount/src/command_pipe/server.hpp"
#include "mount/src/commands_config/commands_config.hpp"
#include "mount/src/debug_pipe/service.hpp"
#include "mount/src/filesystem/context.hpp"
#include "mount/src/sql_service/service.hpp"

#include "base/async/runtime.hpp"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace voduzo::main {

struct PipeServiceOptions {
    std::uint32_t mount_id = 0;
    // A copy of the context's service settings: the host, its transport and
    // the SQL database port.
    filesystem::ServiceSettings settings;
    bool allow_mcp_sql = true;
    // CL commands through MCP (--allow-mcp-commands).
    bool allow_mcp_commands = false;
    // The sessions of SQL connections.
    std::shared_ptr<sql_service::EditorSessions> editors;
    std::shared_ptr<sql_service::LanguageServer> language_server;
    // What the command pipe serves.
    std::string user;
    mount_layout::SharedLayout layout;
    command_pipe::CaptureSubmit submit_capture;
    base::async::Clock* clock = &base::async::steady_clock();
    // The debugger's session start.
    debug_pipe::DapSessionStarter debugger;
    // The runtime of the debug pipes (and of the sessions `debugger` starts);
    // none: the runtime the services start on.
    base::async::Runtime* debug_runtime = nullptr;
    // The debugger library serves this mount (it is signed on): the debug
    // pipes start and the command pipe describes programs for debugging even
    // without a session start, whose absence a client's greeting then meets
    // as a session that could not start. Neither this nor `debugger`: the
    // mount runs without the debugger and starts no debug pipe.
    bool debugger_available = false;
    debug_pipe::DebugSettingsSource debug_settings;
    std::uint32_t process_id = 0;
    // The lookups behind selected drive paths (shared with the metadata pipe).
    std::shared_ptr<const metadata_pipe::MetadataPipeContext> items;
    // The drive's folder refresh after a copy into the mount; none: the drive
    // takes no refreshes.
    std::shared_ptr<filesystem::notifications::DestinationRefresh> refresh;
    // The command queue compiles run through; none without a signed-on host.
    std::optional<command_jobs::CommandJobs> jobs;
    // The command catalogue bound to the command environment (none without
    // --commands-config), and the environment itself for the command runs.
    std::shared_ptr<const commands_config::CommandsConfig> catalogue;
    commands_config::CommandEnvironment command_environment;
};

// {"maxMessageBytes":1048576,"transport":"namedPipe","version":1}
boost::json::object protocol_version_object();

// Starts the debug pipes (only with a debugger), the SQL service (and its
// SQL-MCP pipe when allowed), then the command pipe, which describes them; a
// failure leaves nothing listening.
base::Result<sql_service::OptionalServices> start_optional_services(base::async::Runtime& runtime,
                                                                    const PipeServiceOptions& options);

// The socket files the services listen on.
std::vector<std::string> socket_files(const sql_service::OptionalServices& services);

// The lines a user needs to connect: the command socket, the SQL socket (and
// the SQL-MCP one), the pipe names and the instance id a Hello must carry.
void print_pipe_services(std::ostream& err, const sql_service::OptionalServices& services);

}  // namespace voduzo::main
