#pragma once
// The SQL statements of the four catalogue tools, built from the `Browse`
// record and the connection's naming convention: QSYS2 catalogue views,
// delimited identifiers and literals with their quotes doubled, and one
// paging clause. Pure: nothing reaches a connection here.

#include "mount-sql/src/mcp/server/tool_error.hpp"
#include "mount-sql/src/tools/definitions/arguments.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace mount_sql::tools::definitions {

using Statement = std::expected<std::string, mcp::server::ToolErrorData>;

Statement quote_identifier(std::string_view text);
Statement quote_literal(std::string_view text);
// The schema and the object quoted and joined by the naming's separator
// ("sql": a full stop, "system": a slash).
Statement require_sql_naming(std::string_view schema, std::string_view object, std::string_view naming);
Statement browse_sql(std::string_view tool, const Browse& browse, std::string_view naming);

}  // namespace mount_sql::tools::definitions
