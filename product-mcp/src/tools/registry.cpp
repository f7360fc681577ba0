#include "product-mcp/src/tools/registry.hpp"

namespace quovanta_mcp::tools {

ToolList all_tools() {
    ToolList tools;
    tools.push_back(json_inspect_tool());
    tools.push_back(json_validate_tool());
    tools.push_back(read_file_tool());
    tools.push_back(stat_tool());
    return tools;
}

}  // namespace quovanta_mcp::tools
