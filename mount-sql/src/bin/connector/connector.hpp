#pragma once
// `quovanta_mount_sql_mcp`, the program an AI agent starts as an MCP server on
// its standard streams: it serves nothing itself, finds the running broker
// through its runtime folder, and relays the agent's lines to the broker's
// pipe and back. On any failure the agent gets one fixed sentence on standard
// error and status 1 (2 for a command line not accepted); the failure's own
// text goes nowhere.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mount_sql::bin::connector {

inline constexpr std::string_view FAILURE_SENTENCE =
    "Mount SQL MCP is unavailable. Start Quovanta with its Mount SQL subsystem; no broker or HTTP fallback was "
    "started.";

struct ConnectorOptions {
    std::optional<std::string> runtime_dir;
};

// The command's description: name, version, about text and its options
// (flag, value name, environment fallback).
struct CommandOption {
    std::string id;
    std::string flag;
    std::string value_name;
    std::string env;
};
struct Command {
    std::string name;
    // The program the help and usage texts name.
    std::string program;
    std::string version;
    std::string about;
    std::vector<CommandOption> options;
};

// Adds `--runtime-dir RUNTIME_DIR` (fallback QUOVANTA_MOUNT_SQL_RUNTIME_DIR),
// the version and the about text to a command that carries its name.
Command augment_args(Command command);
// The connector's command: "quovanta-mount-mcp" (program
// "quovanta_mount_sql_mcp") with augment_args.
Command options_command();

// What the command line decided: run with the options, or end at once with
// a text for standard output (help, version; status 0) or standard error
// (usage error; status 2).
struct EarlyExit {
    int status;
    std::string text;
};
std::variant<ConnectorOptions, EarlyExit> parse_options(const std::vector<std::string>& args);

// The program: parse, connect and relay on the process's standard streams,
// report. Returns the exit status.
int main(int argc, char** argv);

}  // namespace mount_sql::bin::connector
