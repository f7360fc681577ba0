#include "mount/src/main/optional_services.hpp"

#include "mount/src/command_pipe/mcp.hpp"

#include "zoredidaruv/src/debugger/dap/interface/description.hpp"

#include <iostream>
#include <ostream>

namespace voduzo::main {

namespace {

// A program's debuggable interface, described by the debugger on the
// settings a debug session of this mount would get.
base::async::Awaitable<zezuz::Result<boost::json::object>> describe_through_debugger(
    debug_pipe::DebugSettingsSource source, base::async::Clock* clock, command_pipe::DebugProgramRequest program) {
    auto settings = debug_pipe::build_debugger_settings(source);
    if (!settings) co_return std::unexpected(std::move(settings).error());
    // Made in a statement of its own: GCC 12 destroys a braced temporary
    // argument of a coroutine called inside a co_await expression twice.
    zoredidaruv::debugger::dap::interface::DebugProgramRequest request{
        .library = program.library, .name = program.name, .kind = program.kind};
    auto describing = zoredidaruv::debugger::dap::interface::describe_debug_program(*settings, std::move(request), *clock);
    co_return co_await std::move(describing);
}

}  // namespace

boost::json::object protocol_version_object() {
    boost::json::object lsp;
    lsp["maxMessageBytes"] = 1048576;
    lsp["transport"] = "namedPipe";
    lsp["version"] = 1;
    return lsp;
}

base::Result<sql_service::OptionalServices> start_optional_services(base::async::Runtime& runtime,
                                                                    const PipeServiceOptions& options) {
    // The debug pipes come first, so a debug session's receipts outlive the
    // SQL service at the stop.
    std::function<std::optional<base::BoxedError>()> debug_stop;
    std::optional<boost::json::object> debug_description;
    std::vector<std::string> debug_lines;
    std::vector<std::string> debug_sockets;
    if (options.debugger || options.debugger_available) {
        auto environment = std::make_shared<debug_pipe::DebugEnvironment>();
        environment->start_session = options.debugger;
        environment->clock = options.clock;
        auto debug = debug_pipe::start_services(
            options.debug_runtime ? *options.debug_runtime : runtime, options.debug_settings, std::move(environment),
            debug_pipe::ServiceOptions{.mount_id = options.mount_id, .process_id = options.process_id});
        if (!debug) return std::unexpected(debug.error());
        std::shared_ptr<debug_pipe::DebugServices> services = std::move(*debug);
        debug_description = services->greeting().to_json();
        // The sockets this system serves the pipes on; the pipe names stay in
        // the descriptions clients read.
        debug_lines = {"Debug socket: " + services->debug_socket(),
                       "Debug status socket: " + services->status_socket(),
                       "Debug instance ID: " + services->greeting().instance_id};
        debug_sockets = {services->debug_socket(), services->status_socket()};
        debug_stop = [services] { return debug_pipe::stop_services(*services); };
    }
    sql_service::SqlServiceStart start{.mount_id = options.mount_id,
                                       .connection = {.host = options.settings.host, .tls = options.settings.tls},
                                       .sql_port = options.settings.sql_port,
                                       .lsp = protocol_version_object(),
                                       .allow_mcp_sql = options.allow_mcp_sql,
                                       .editors = options.editors,
                                       .language_server = options.language_server};
    auto sql = sql_service::start_sql_service(runtime, std::move(start));
    if (!sql) {
        if (debug_stop && debug_stop())
            return std::unexpected(base::io_error(base::IoErrorKind::Other,
                                                  "SQL listener startup failed; debugger cleanup could not be verified"));
        return std::unexpected(sql.error());
    }
    sql_service::OptionalServices services;
    services.sql.emplace(std::move(*sql));
    services.debug_stop = std::move(debug_stop);
    services.debug_lines = std::move(debug_lines);
    services.debug_sockets = std::move(debug_sockets);
    // The command pipe describes the SQL service as it runs.
    auto context = std::make_shared<command_pipe::CommandPipeContext>();
    context->mount_id = options.mount_id;
    context->layout = options.layout;
    context->host = options.settings.host;
    context->user = options.user;
    context->sql = command_pipe::SqlDescription{
        .sql = sql_service::settings_to_json(services.sql->settings()),
        .cleanup_log = [receipts = services.sql->receipts()] { return receipts->snapshot(); }};
    context->catalogue = options.catalogue;
    context->items = options.items;
    context->refresh = options.refresh;
    if (options.items) context->container_name = command_pipe::container_name_through(options.items);
    context->jobs = options.jobs;
    context->submit_capture = options.submit_capture;
    if (debug_description) {
        context->describe_program = [source = options.debug_settings,
                                     clock = options.clock](command_pipe::DebugProgramRequest program) {
            return describe_through_debugger(source, clock, std::move(program));
        };
    }
    context->debug = std::move(debug_description);
    context->tickets = std::make_shared<command_pipe::CopyTickets>(*options.clock);
    auto policy = command_pipe::mcp::make_command_policy(options.mount_id, options.allow_mcp_commands);
    if (!policy) {
        (void)sql_service::stop_pipe_services(std::move(services), std::cerr);
        return std::unexpected(policy.error());
    }
    context->mcp = std::make_shared<const command_pipe::mcp::CommandPolicy>(std::move(*policy));
    context->clock = options.clock;
    auto pipe = command_pipe::start_command_pipe(runtime, std::move(context));
    if (!pipe) {
        (void)sql_service::stop_pipe_services(std::move(services), std::cerr);
        return std::unexpected(pipe.error());
    }
    services.command_socket = (*pipe)->socket_path();
    std::shared_ptr<line_pipe::LineServer> server = std::move(*pipe);
    services.command_pipe_stop = [server](std::optional<std::string> reason) { server->stop(std::move(reason)); };
    return services;
}

std::vector<std::string> socket_files(const sql_service::OptionalServices& services) {
    std::vector<std::string> files = services.debug_sockets;
    if (services.command_socket) files.push_back(*services.command_socket);
    if (services.sql) {
        files.push_back(services.sql->socket_path());
        if (services.sql->mcp_socket_path()) files.push_back(*services.sql->mcp_socket_path());
    }
    return files;
}

void print_pipe_services(std::ostream& err, const sql_service::OptionalServices& services) {
    if (services.command_socket) err << "Command socket: " << *services.command_socket << "\n";
    for (const auto& line : services.debug_lines) err << line << "\n";
    if (!services.sql) return;
    const auto& sql = *services.sql;
    err << "SQL socket: " << sql.socket_path() << "\n";
    if (sql.mcp_socket_path()) err << "SQL-MCP socket: " << *sql.mcp_socket_path() << "\n";
    err << "SQL instance ID: " << sql.settings().instance_id << std::endl;
}

}  // namespace voduzo::main
