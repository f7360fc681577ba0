#include "mount/src/main/optional_services.hpp"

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
    return services;
}

void print_pipe_services(std::ostream& err, const sql_service::OptionalServices& services) {
    if (!services.sql) return;
    const auto& sql = *services.sql;
    err << "SQL socket: " << sql.socket_path() << "\n"
        << "SQL pipe: " << sql.settings().pipe << "\n";
    if (sql.mcp_socket_path()) err << "SQL-MCP socket: " << *sql.mcp_socket_path() << "\n";
    err << "SQL instance ID: " << sql.settings().instance_id << std::endl;
}

}  // namespace voduzo::main
