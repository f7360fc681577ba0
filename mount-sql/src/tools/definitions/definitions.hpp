#pragma once
// The broker's fourteen tools as `tools/list` shows them, and the screening
// of `tools/call` arguments that runs before anything else: an object, a
// known tool, and only members the tool accepts.

#include "mount-sql/src/mcp/server/tool_error.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

namespace mount_sql::tools::definitions {

// The `tools/list` result {"tools": [...]}, built anew on every call.
boost::json::value tool_definitions();

// Appends one descriptor {annotations, description, inputSchema, name}.
void object_schema(boost::json::array& tools, std::string_view name, std::string_view description,
                   boost::json::object properties, std::initializer_list<std::string_view> required, bool read_only);

// The names of the tools in list order.
std::span<const std::string_view> tool_names();

}  // namespace mount_sql::tools::definitions

namespace mount_sql::tools {

// Accepts `arguments` for `name`, or says why not: "invalidArguments" (not
// an object; a member the tool does not take) or "unknownTool".
std::expected<void, mcp::server::ToolErrorData> allowed_argument_keys(std::string_view name,
                                                                      const boost::json::value& arguments);

}  // namespace mount_sql::tools
