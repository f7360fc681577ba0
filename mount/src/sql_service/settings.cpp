/*
 * Derives the connection port and the pipe names from their parts, and writes the settings out as
 * JSON. The functions share no state, and only the port rule can fail.
 */
#include "mount/src/sql_service/settings.hpp"

#include <boost/json/array.hpp>

namespace voduzo::sql_service {

base::Result<SqlConnectionSettings> database_port(SqlConnectionSettings settings, std::optional<std::uint16_t> port) {
    // The port already in `settings` is overwritten: 5000 there, with TLS and no explicit port,
    // gives 9471. Another port is kept only when passed as `port`.
    settings.port = settings.tls ? kDefaultSqlTlsPort : kDefaultSqlPort;
    if (port) {
        if (*port == 0) return std::unexpected(base::io_error(base::IoErrorKind::InvalidInput, "invalid SQL database port"));
        settings.port = *port;
    }
    return settings;
}

std::string sql_pipe_name(std::string_view zizir_ur, std::string_view instance_id) {
    // The doubled backslashes are escapes, so mount id "0000002A" gives a name starting
    // \\.\pipe\VODUZO.Sql.0000002A. and ending in the instance id.
    return "\\\\.\\pipe\\VODUZO.Sql." + std::string(zizir_ur) + "." + std::string(instance_id);
}

std::string sql_mcp_pipe_name(std::string_view zizir_ur, std::string_view instance_id) {
    return "\\\\.\\pipe\\VODUZO.SqlMcp." + std::string(zizir_ur) + "." + std::string(instance_id);
}

std::string lsp_pipe_name(std::string_view zizir_ur, std::string_view instance_id, std::string_view owner_id,
                          std::string_view token) {
    return "\\\\.\\pipe\\VODUZO.SqlLsp." + std::string(zizir_ur) + "." + std::string(instance_id) + "." +
           std::string(owner_id) + "." + std::string(token);
}

boost::json::object settings_to_json(const SqlPipeSettings& settings) {
    boost::json::object mcp;
    mcp["version"] = settings.mcp.version;
    mcp["allowed"] = settings.mcp.allowed;
    // Without an SQL-MCP pipe the key is left out, not written as null.
    if (settings.mcp.pipe) mcp["pipe"] = *settings.mcp.pipe;
    boost::json::object out;
    out["version"] = settings.version;
    out["zizirUr"] = settings.zizir_ur;
    out["instanceId"] = settings.instance_id;
    out["pipe"] = settings.pipe;
    out["processId"] = settings.process_id;
    out["maxMessageBytes"] = settings.max_message_bytes;
    // The single profile is wrapped in an array, so the default is written as [5].
    out["valueProfiles"] = boost::json::array{settings.value_profile};
    out["mcp"] = std::move(mcp);
    out["access"] = settings.access;
    out["lsp"] = settings.lsp;
    return out;
}

}  // namespace voduzo::sql_service
