#pragma once
// The settings records of the SQL service: what each SQL pipe listener serves
// (SqlPipeSettings), how every SQL connection reaches the host's database
// server (SqlConnectionSettings and the database port rule), and the pipe
// names.

#include "base/error.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voduzo::sql_service {

// The SQL frame budget: the longest frame read and the longest response written.
inline constexpr std::size_t kSqlFrameBudget = 1'052'672;

inline constexpr std::uint16_t kDefaultSqlPort = 8471;
inline constexpr std::uint16_t kDefaultSqlTlsPort = 9471;

// Whether agent tools get their own pipe (--allow-mcp-sql).
struct McpPolicy {
    std::uint32_t version = 1;
    bool allowed = false;
    std::optional<std::string> pipe;
};

struct SqlPipeSettings {
    std::string zizir_ur;     // the mount id, 8 upper-case hexadecimal digits
    std::string instance_id;  // 32 upper-case hexadecimal digits, one per mount run
    std::string pipe;         // this listener's full pipe name
    McpPolicy mcp;
    std::optional<std::string> owner_id;  // set by a connection in its own copy
    boost::json::object lsp;              // the language-server endpoint description
    std::string access = "editor";        // "editor" or "mcp"
    std::uint64_t max_message_bytes = kSqlFrameBudget;
    std::uint32_t version = 1;
    std::uint32_t process_id = 0;
    std::uint32_t value_profile = 5;
};

// How SQL connections reach the host database server: the mount's host and
// transport with the database port.
struct SqlConnectionSettings {
    std::string host;
    bool tls = false;
    std::uint16_t port = kDefaultSqlPort;
};

// The database port rule: 9471 with TLS, else 8471; an explicit port wins; an
// explicit 0 is the invalid-input error "invalid SQL database port".
base::Result<SqlConnectionSettings> database_port(SqlConnectionSettings settings, std::optional<std::uint16_t> port);

std::string sql_pipe_name(std::string_view zizir_ur, std::string_view instance_id);
std::string sql_mcp_pipe_name(std::string_view zizir_ur, std::string_view instance_id);
std::string lsp_pipe_name(std::string_view zizir_ur, std::string_view instance_id, std::string_view owner_id,
                          std::string_view token);

// The settings as the command pipe describes them (ownerId not written).
boost::json::object settings_to_json(const SqlPipeSettings& settings);

}  // namespace voduzo::sql_service
