#pragma once
// The process entry both MCP programs share: the start line, the optional
// debugger wait, the transport over standard input and output, the loop, and
// the exit status (0 at end of input, 1 after "Error: ..." on a transport error).

#include "product-mcp/src/server/server.hpp"

#include <optional>
#include <string_view>

namespace mcp::server {

struct EntryOptions {
    // Environment variable holding a start-up wait in milliseconds, if any.
    std::optional<std::string_view> debug_wait_variable;
};

// The wait the variable asks for; logs and ignores a value that is no number.
std::optional<std::uint64_t> debug_wait(std::string_view variable, const Log& log);

// Returns 0 at the end of input; after a transport error it writes the error
// line and ends the process with status 1.
int run_stdio_server(const Server& server, const EntryOptions& options);

}  // namespace mcp::server
