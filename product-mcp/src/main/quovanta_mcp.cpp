// quovanta_mcp: the product MCP server on standard input and output.
#include "product-mcp/src/server/entry.hpp"
#include "product-mcp/src/tools/registry.hpp"

int main() {
    mcp::server::Server server{{"quovanta-mcp", "0.1.0"}, quovanta_mcp::tools::all_tools, mcp::stderr_log()};
    return mcp::server::run_stdio_server(server, {.debug_wait_variable = "PELLAN_DEBUG_WAIT_MS"});
}
