// Job environment variables: ADDENVVAR and RMVENVVAR at LEVEL(*JOB). Names
// keep the case they were written in (they are case sensitive); the job's
// variables end with it. QSH reads them.

#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/state/job.hpp"

#include <fmt/format.h>

namespace hostsim::cl {
namespace environment_commands {

// Adds and removes variables in the environment map held by the job. Both handlers validate the
// name and then the level before they touch the map, so a rejected command leaves it unchanged.
// Names are map keys in their original case, which makes abc and ABC two separate variables.
constexpr std::size_t kMaxNameLength = 128;
constexpr std::size_t kMaxVariables = 1024;

// A word as written, or a string: the name in the case it was given in.
std::string mixed_case_text(const Value& v) {
    // Unwraps one-item lists recursively, so a name in extra parentheses reads the same as a bare
    // one.
    if (v.kind == Value::Kind::List && v.items.size() == 1) return mixed_case_text(v.items[0]);
    if (v.kind == Value::Kind::Word) return v.as_written;
    return value_text(v);
}

std::optional<std::string> variable_name(CommandContext& ctx) {
    const Value* v = ctx.value("ENVVAR");
    if (!v) return std::nullopt;
    auto name = mixed_case_text(*v);
    // Refuses an equals sign, the usual separator between name and value in an environment entry,
    // as well as empty names and names over 128 characters.
    if (name.empty() || name.size() > kMaxNameLength || name.find('=') != std::string::npos) return std::nullopt;
    return name;
}

// An omitted LEVEL counts as *JOB; any other value makes the callers fail.
bool job_level(CommandContext& ctx) { return ctx.text("LEVEL", "*JOB") == "*JOB"; }

bool addenvvar(CommandContext& ctx) {
    auto name = variable_name(ctx);
    if (!name) return ctx.fail("CPD0084", "Value for parameter ENVVAR not valid.");
    if (!job_level(ctx)) return ctx.fail("CPFA982", "Not authorized to change system-level environment variables.");
    const auto replace = ctx.text("REPLACE", "*NO");
    if (replace != "*NO" && replace != "*YES") return ctx.fail("CPD0084", "Value for parameter REPLACE not valid.");
    auto& env = ctx.job.environment;
    if (env.contains(*name) && replace == "*NO")
        return ctx.fail("CPFA980", fmt::format("Environment variable {} exists.", *name));
    // The limit applies only to new names. With 1024 variables present, REPLACE(*YES) on an
    // existing one still works because the map does not grow.
    if (!env.contains(*name) && env.size() >= kMaxVariables)
        return ctx.fail("CPFA983", "Environment variable space is full.");
    // Inserts or overwrites in one step; the checks above have already ruled out an unwanted
    // overwrite.
    env[*name] = ctx.text("VALUE");
    ctx.complete("CPCA980", fmt::format("Environment variable {} added.", *name));
    return true;
}

bool rmvenvvar(CommandContext& ctx) {
    auto name = variable_name(ctx);
    if (!name) return ctx.fail("CPD0084", "Value for parameter ENVVAR not valid.");
    if (!job_level(ctx)) return ctx.fail("CPFA982", "Not authorized to change system-level environment variables.");
    // Erasing by key returns the number of entries removed, so zero means the variable was absent
    // and no separate lookup is needed.
    if (ctx.job.environment.erase(*name) == 0)
        return ctx.fail("CPFA981", fmt::format("Environment variable {} does not exist.", *name));
    ctx.complete("CPCA981", fmt::format("Environment variable {} removed.", *name));
    return true;
}

const CommandRegistrar addenvvar_command{
    {"ADDENVVAR", {{"ENVVAR", true}, {"VALUE"}, {"CCSID"}, {"LEVEL"}, {"REPLACE"}}, addenvvar}};
const CommandRegistrar rmvenvvar_command{{"RMVENVVAR", {{"ENVVAR", true}, {"LEVEL"}}, rmvenvvar}};

}  // namespace environment_commands
}  // namespace hostsim::cl
