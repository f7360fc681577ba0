#pragma once
// CL commands the host knows: each a name, its parameters in positional order
// and a handler that runs against the host state for one job. Commands are
// added from their own files with a static CommandRegistrar.

#include "host-sim/src/cl/parser.hpp"
#include "host-sim/src/rmtcmd/messages.hpp"

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hostsim {
struct Host;
namespace state {
struct Job;
}
}  // namespace hostsim

namespace hostsim::cl {

struct ParamDef {
    std::string keyword;
    bool required = false;
};

struct QualifiedName {
    std::string library;  // *LIBL, *CURLIB or a name
    std::string name;
};

class CommandContext {
public:
    CommandContext(Host& host, state::Job& job, std::map<std::string, Value> values)
        : host(host), job(job), values_(std::move(values)) {}

    Host& host;
    state::Job& job;
    std::vector<rmtcmd::HostMessage> messages;
    // What the command printed to its standard output (a QSH `system` run
    // passes it on; a remote-command run drops it).
    std::string printed;
    // The command never ends: the server answers nothing more on its connection.
    bool hang = false;
    // Set by a command that failed only because another job holds an object
    // it must allocate: how many seconds (its WAIT) it may be retried.
    std::optional<int> allocation_wait_seconds;

    bool has(const std::string& keyword) const { return values_.contains(keyword); }
    const Value* value(const std::string& keyword) const;
    // The single text of a parameter, or `fallback` when it was not given.
    std::string text(const std::string& keyword, const std::string& fallback = {}) const;
    // A qualified object name LIB/NAME (library *LIBL when not qualified).
    std::optional<QualifiedName> qualified(const std::string& keyword) const;

    // Records a failure: the diagnostic/escape message; returns false for the handler.
    bool fail(std::string id, std::string text);
    void complete(std::string id, std::string text);

private:
    std::map<std::string, Value> values_;
};

struct CommandDef {
    std::string name;
    std::vector<ParamDef> params;  // positional order
    // Returns false when the command failed (an escape message was recorded).
    std::function<bool(CommandContext&)> run;
};

void register_command(CommandDef def);
const CommandDef* find_command(const std::string& name);
// The names of every registered command, sorted.
std::vector<std::string> command_names();

struct CommandRegistrar {
    explicit CommandRegistrar(CommandDef def) { register_command(std::move(def)); }
};

struct CommandOutcome {
    bool ok = true;
    std::vector<rmtcmd::HostMessage> messages;
    std::string printed;
    bool hang = false;
    std::optional<int> allocation_wait_seconds;
};

// A command text whose syntax is right: its definition and its values by
// keyword. Otherwise the diagnostic the host answers for it.
struct CheckedCommand {
    const CommandDef* def = nullptr;
    std::map<std::string, Value> values;
};
struct CommandRefusal {
    rmtcmd::HostMessage message;
    const CommandDef* def = nullptr;  // the command, when it is one of the host's
};
std::expected<CheckedCommand, CommandRefusal> check_command(std::string_view text);

// Parses and runs one command text for a job.
CommandOutcome run_command(Host& host, state::Job& job, std::string_view text);

// Shared checks of the commands.
bool valid_name(const std::string& name);

}  // namespace hostsim::cl
