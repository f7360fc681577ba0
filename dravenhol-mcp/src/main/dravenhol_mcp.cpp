// dravenhol_mcp: the source-navigation MCP server on standard input and output.
#include "dravenhol-mcp/src/tools/source_tools.hpp"
#include "product-mcp/src/server/entry.hpp"

int main() {
    mcp::server::Server server{{"dravenhol-mcp", "0.1.0"}, dravenhol_mcp::tools::all_tools, mcp::stderr_log()};
    return mcp::server::run_stdio_server(server, {});
}
