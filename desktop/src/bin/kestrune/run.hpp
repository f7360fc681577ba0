#pragma once
// The AI subsystem program's start-up and end: the log (standard error,
// never coloured, filtered by KESTRUNE_LOG, by default "quovanta_lib=info";
// nothing finer than info is ever written), the command line, the project
// folder, the "starting" event, the AI service, and the fatal "error" event
// when the service fails.

#include "base/async/core.hpp"
#include "base/error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quovanta::kestrune {

inline constexpr const char* kLogVariable = "KESTRUNE_LOG";
inline constexpr const char* kWorkerVariable = "KESTRUNE_WORKER_THREADS";
// One runtime thread unless the variable says otherwise: a session hands
// every app-server line from its reader to the session and on to the
// output, and with a second thread most of those hand-overs crossed threads
// (a wake-up each, and lines freed on another thread than the one that made
// them); its blocking work has a pool of its own.
inline constexpr unsigned kRuntimeThreads = 1;

// The filter the log variable's text gives (the default for none, an
// unreadable text or one bad piece; nothing for an empty text), and whether
// it asked for more than info.
struct LogFilterChoice {
    std::string spec;
    bool capped = false;
    bool off = false;
};
LogFilterChoice log_filter_choice(const char* variable_text);
void setup_logging();

struct Arguments {
    std::optional<std::string> project_dir;
};
// "--project-dir"/"--resource-dir" PATH (the last wins); the error text otherwise.
std::expected<Arguments, std::string> parse_arguments(const std::vector<std::string>& args);

// The option, AI_PROJECT_DIR, QUOVANTA_RESOURCE_DIR, the working folder when
// it holds ".codex", the program's folder, ".".
std::filesystem::path choose_project_dir(const Arguments& args);

base::async::Awaitable<base::Result<void>> run_kestrune(std::vector<std::string> args);

// The process: the runtime, run_kestrune, the exit status.
int main(int argc, char** argv);

}  // namespace quovanta::kestrune
