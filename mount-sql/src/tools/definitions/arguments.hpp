#pragma once
// The tools' argument records, decoded from screened `tools/call`
// arguments. Every decoding failure is the same tool error
// ("invalidArguments", "Arguments do not match the tool schema"); bounds are
// checked later by the steps that use the values.

#include "mount-sql/src/mcp/server/tool_error.hpp"
#include "mount-sql/src/uuid/uuid.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mount_sql::tools {

enum class Mode { Normal, Manual };
enum class Direction { Asc, Desc };

struct Connect {
    std::string zizirUr;
    Mode mode = Mode::Normal;
};

struct Execute {
    uuid::Uuid connectionId;
    std::string sql;
};

struct Cancel {
    uuid::Uuid connectionId;
    uuid::Uuid operationId;
};

struct ConnectionId {
    uuid::Uuid connectionId;
};

struct Order {
    std::string column;
    Direction direction = Direction::Asc;
};

struct Browse {
    uuid::Uuid connectionId;
    std::optional<std::string> schema;
    std::optional<std::string> table;
    std::vector<std::string> columns;
    std::uint64_t page = 1;
    std::uint64_t pageSize = 50;
    std::vector<Order> orderBy;
};

struct RunCommand {
    std::string zizirUr;
    std::string command;
};

template <class T>
using Decoded = std::expected<T, mcp::server::ToolErrorData>;

Decoded<Connect> parse_connect_args(const boost::json::value& arguments);
Decoded<Execute> parse_execute_args(const boost::json::value& arguments);
Decoded<Cancel> parse_cancel_args(const boost::json::value& arguments);
Decoded<ConnectionId> parse_connection_id_args(const boost::json::value& arguments);
Decoded<Browse> parse_browse_args(const boost::json::value& arguments);
Decoded<RunCommand> parse_run_command_args(const boost::json::value& arguments);

}  // namespace mount_sql::tools
