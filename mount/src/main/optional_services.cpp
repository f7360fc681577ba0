#include "mount/src/main/optional_services.hpp"

#include <iostream>
#include <ostream>

namespace voduzo::main {


boost::json::object protocol_version_object() { return sql_service::protocol_version_object(); }

base::Result<sql_service::OptionalServices> start_optional_services(base::async::Runtime& runtime,
                                                                    const PipeServiceOptions& options) {
    sql_service::SqlServiceStart start{.mount_id = options.mount_id,
                                       .connection = {.host = options.host, .tls = options.tls},
                                       .sql_port = options.sql_port,
                                       .allow_mcp_sql = options.allow_mcp_sql,
                                       .editors = options.editors,
                                       .language_server = options.language_server};
    auto sql = sql_service::start_sql_service(runtime, std::move(start));
    if (!sql) return std::unexpected(sql.error());
    sql_service::OptionalServices services;
    services.sql.emplace(std::move(*sql));
    // The command pipe describes the SQL service as it runs.
    auto context = std::make_shared<command_pipe::CommandPipeContext>();
    context->mount_id = options.mount_id;
    context->layout = options.layout;
    context->host = options.host;
    context->user = options.user;
    context->sql = command_pipe::SqlDescription{
        .sql = sql_service::settings_to_json(services.sql->settings()),
        .cleanup_log = [receipts = services.sql->receipts()] { return receipts->snapshot(); }};
    context->submit_capture = options.submit_capture;
    context->tickets = std::make_shared<command_pipe::CopyTickets>(*options.clock);
    context->clock = options.clock;
    auto pipe = command_pipe::start_command_pipe(runtime, std::move(context));
    if (!pipe) {
        (void)sql_service::stop_pipe_services(std::move(services), std::cerr);
        return std::unexpected(pipe.error());
    }
    services.command_socket = (*pipe)->socket_path();
    std::shared_ptr<line_pipe::LineServer> server = std::move(*pipe);
    services.command_pipe_stop = [server] { server->stop(); };
    return services;
}

void print_pipe_services(std::ostream& err, const sql_service::OptionalServices& services) {
    if (services.command_socket) err << "Command socket: " << *services.command_socket << "\n";
    if (!services.sql) return;
    const auto& sql = *services.sql;
    err << "SQL socket: " << sql.socket_path() << "\n"
        << "SQL pipe: " << sql.settings().pipe << "\n";
    if (sql.mcp_socket_path()) err << "SQL-MCP socket: " << *sql.mcp_socket_path() << "\n";
    err << "SQL instance ID: " << sql.settings().instance_id << std::endl;
}

}  // namespace voduzo::main
