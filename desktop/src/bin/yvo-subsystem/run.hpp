#pragma once
// The environment manager's main body as a subsystem of the desktop's
// supervisor: "starting", the command line and the resource folder,
// "status", the server started and "ready" once it listens; then the
// supervisor's control lines until "stop" or the end of standard input; then
// the server's graceful stop, the drain of the WebSocket bodies, "stopped".
//
// Standard input is read by the control-input reader, a line at most 32 MiB
// (a longer one, or one that is not UTF-8, is dropped with a warning).

#include "base/error.hpp"

#include <string>
#include <vector>

namespace quovanta::yvo_subsystem {

// The runtime's worker threads (default 2). One serves a /ws message
// without a hand-over between threads, but then every HTTP connection shares
// that thread: at 64 connections their replies wait for it.
inline constexpr const char* kWorkerVariable = "YVO_WORKER_THREADS";

struct Arguments {
    std::optional<std::string> resource_dir;
};

// "--resource-dir" PATH and "--project-dir" PATH (the later wins), "-h",
// "--help"; the error message otherwise.
std::expected<Arguments, std::string> parse_arguments(const std::vector<std::string>& args);

// The first of: the option, YVO_PROJECT_DIR, QUOVANTA_RESOURCE_DIR, the
// working folder when it holds ".codex", the program's folder, ".".
std::string resolve_resource_dir(const Arguments& args);

// The whole run; the error's text is the failure the process reports.
base::Result<void> run_yvo_subsystem(const std::vector<std::string>& args);

}  // namespace quovanta::yvo_subsystem
