#include "product-mcp/src/server/entry.hpp"

#include "base/json/writer.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace mcp::server {

std::optional<std::uint64_t> debug_wait(std::string_view variable, const Log& log) {
    const char* raw = std::getenv(std::string(variable).c_str());
    if (!raw || !base::json::is_valid_utf8(raw)) return std::nullopt;
    auto value = parse_u64(raw);
    if (!value) {
        log("mcp server: ignoring invalid " + std::string(variable) + "='" + raw + "': " + value.error());
        return std::nullopt;
    }
    return *value;
}

int run_stdio_server(const Server& server, const EntryOptions& options) {
    // A client that closes its end mid-reply must give a write error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    server.log("mcp server: process started (pid " + std::to_string(::getpid()) + ")");
    if (options.debug_wait_variable) {
        if (auto wait = debug_wait(*options.debug_wait_variable, server.log)) {
            server.log("mcp server: waiting " + std::to_string(*wait) +
                       " ms before starting stdio loop for debugger attach");
            std::this_thread::sleep_for(std::chrono::milliseconds(*wait));
        }
    }
    transport::FdSource in(0);
    transport::FdSink out(1);
    transport::StdioTransport stdio(in, out, server.log);
    server.log("mcp server: starting stdio loop");
    auto outcome = run_stdio_loop(stdio, server);
    if (!outcome) {
        server.log("Error: " + outcome.error().display());
        // The reading thread may still wait on standard input (after a failed
        // write); end at once, before anything it uses goes away.
        std::_Exit(1);
    }
    return 0;
}

}  // namespace mcp::server
