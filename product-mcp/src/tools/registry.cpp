#include "product-mcp/src/tools/registry.hpp"

namespace quovanta_mcp::tools {

ToolList all_tools() {
    ToolList tools;
    tools.push_back(sql_tool());
    tools.push_back(list_dir_tool());
    tools.push_back(json_inspect_tool());
    tools.push_back(json_read_tool());
    tools.push_back(json_patch_tool());
    tools.push_back(json_validate_tool());
    tools.push_back(json_write_tool());
    tools.push_back(read_file_tool());
    tools.push_back(read_file_raw_tool());
    tools.push_back(search_tool());
    tools.push_back(stat_tool());
    tools.push_back(write_file_tool());
    tools.push_back(service_create_tool());
    tools.push_back(service_get_name_tool());
    tools.push_back(client_tool());
    tools.push_back(menu_tree_read_tool());
    tools.push_back(menu_tree_search_tool());
    tools.push_back(menu_tree_write_tool());
    return tools;
}

}  // namespace quovanta_mcp::tools
