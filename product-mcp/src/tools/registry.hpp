#pragma once
// The eighteen tools of quovanta_mcp, in registry order.

#include "product-mcp/src/tools/shared/tool.hpp"

#include <memory>

namespace quovanta_mcp::tools {

using mcp::tools::McpTool;
using mcp::tools::ToolList;

ToolList all_tools();

std::unique_ptr<McpTool> sql_tool();
std::unique_ptr<McpTool> list_dir_tool();
std::unique_ptr<McpTool> json_inspect_tool();
std::unique_ptr<McpTool> json_read_tool();
std::unique_ptr<McpTool> json_patch_tool();
std::unique_ptr<McpTool> json_validate_tool();
std::unique_ptr<McpTool> json_write_tool();
std::unique_ptr<McpTool> read_file_tool();
std::unique_ptr<McpTool> read_file_raw_tool();
std::unique_ptr<McpTool> search_tool();
std::unique_ptr<McpTool> stat_tool();
std::unique_ptr<McpTool> write_file_tool();
std::unique_ptr<McpTool> service_create_tool();
std::unique_ptr<McpTool> service_get_name_tool();
std::unique_ptr<McpTool> client_tool();
std::unique_ptr<McpTool> menu_tree_read_tool();
std::unique_ptr<McpTool> menu_tree_search_tool();
std::unique_ptr<McpTool> menu_tree_write_tool();

}  // namespace quovanta_mcp::tools
