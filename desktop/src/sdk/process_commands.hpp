#pragma once
// The web-view commands of application programs and terminals
// (application_process_*, application_terminal_*): argument decoding, the
// caller rule, the permission, then the SDK services of process.hpp and
// terminal/service.hpp. `serve_process_commands` gives their entries of the
// command table their handlers.

#include "desktop/src/main/commands.hpp"
#include "desktop/src/sdk/process.hpp"

#include <vector>

namespace quovanta::sdk {

void serve_process_commands(std::vector<commands::Command>& table);

// The `request` of application_process_run and application_process_capture.
struct ProcessRequest {
    std::string file;
    std::vector<std::string> args;
    programs::EnvironmentPairs env;
    bool detached = false;
};
std::expected<ProcessRequest, std::string> read_process_request(const commands::Call& call);

}  // namespace quovanta::sdk
