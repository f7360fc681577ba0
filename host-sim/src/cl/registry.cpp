/*
 * Keeps the commands by name and takes a command text from parsing to its outcome. run_command
 * calls check_command, which parses the text, finds the definition and files each value under its
 * keyword. The handler then works on a CommandContext that collects messages and printed text, and
 * run_command moves these into the CommandOutcome. The command table has no lock, unlike the
 * tally, so registration must be over before several threads look commands up.
 */
#include "host-sim/src/cl/registry.hpp"

#include "host-sim/src/control/control.hpp"
#include "host-sim/src/net/host.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

namespace hostsim::cl {
namespace {

// Built on first use, so a static registrar in another source file finds it ready whatever the
// order of static initialization. Map nodes stay in place, so pointers from find_command survive
// later additions.
std::map<std::string, CommandDef>& table() {
    static std::map<std::string, CommandDef> t;
    return t;
}

// How often each known command has run since the host started (whatever its
// outcome), for the control request {"commandCounts":true}.
struct CommandTally {
    std::mutex mutex;
    std::map<std::string, std::uint64_t> counts;
};
CommandTally& tally() {
    static CommandTally t;
    return t;
}

void count_command(const std::string& name) {
    auto& t = tally();
    std::lock_guard lock(t.mutex);
    ++t.counts[name];
}

std::expected<boost::json::object, std::string> command_counts(Host&, const boost::json::object& request) {
    // Only the number of keys is checked; the value under commandCounts is not looked at.
    if (request.size() != 1) return std::unexpected("commandCounts must be the only key");
    boost::json::object counts;
    {
        // The lock is held just for the copy; the answer is put together after it is released.
        auto& t = tally();
        std::lock_guard lock(t.mutex);
        for (const auto& [name, n] : t.counts) counts[name] = n;
    }
    boost::json::object answer;
    answer["commands"] = std::move(counts);
    return answer;
}

const control::ControlRegistrar command_counts_registrar{"commandCounts", command_counts};

// The outcome of a command refused before its handler ran: the specific diagnostic first, then the
// general escape CPF0006. A failing handler does not come through here and answers with the
// messages it recorded itself.
CommandOutcome failed(rmtcmd::HostMessage diag) {
    CommandOutcome o;
    o.ok = false;
    o.messages.push_back(std::move(diag));
    o.messages.push_back(rmtcmd::escape("CPF0006", "Errors occurred in command."));
    return o;
}

}  // namespace

void register_command(CommandDef def) {
    auto name = def.name;
    // A second definition with the same name replaces the first.
    table()[name] = std::move(def);
}

std::vector<std::string> command_names() {
    std::vector<std::string> out;
    for (const auto& [name, def] : table()) out.push_back(name);
    return out;
}

const CommandDef* find_command(const std::string& name) {
    auto it = table().find(name);
    return it == table().end() ? nullptr : &it->second;
}

bool valid_name(const std::string& n) {
    if (n.empty() || n.size() > 10) return false;
    // The cast matters: isupper and isdigit have undefined behaviour for a negative char.
    auto first = static_cast<unsigned char>(n[0]);
    if (!(std::isupper(first) || first == '#' || first == '$' || first == '@')) return false;
    return std::all_of(n.begin(), n.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return std::isupper(c) || std::isdigit(c) || c == '#' || c == '$' || c == '@' || c == '_' || c == '.';
    });
}

const Value* CommandContext::value(const std::string& keyword) const {
    auto it = values_.find(keyword);
    return it == values_.end() ? nullptr : &it->second;
}

std::string CommandContext::text(const std::string& keyword, const std::string& fallback) const {
    auto* v = value(keyword);
    // The fallback stands in only for a missing parameter; one given as a list of several values
    // yields an empty text instead.
    return v ? value_text(*v) : fallback;
}

std::optional<QualifiedName> CommandContext::qualified(const std::string& keyword) const {
    auto* v = value(keyword);
    if (!v) return std::nullopt;
    auto t = value_text(*v);
    auto slash = t.find('/');
    // Splits at the first slash and validates neither part, so callers check the names themselves.
    // ORD gives *LIBL and ORD; LIB/ORD gives LIB and ORD.
    if (slash == std::string::npos) return QualifiedName{"*LIBL", t};
    return QualifiedName{t.substr(0, slash), t.substr(slash + 1)};
}

bool CommandContext::fail(std::string id, std::string text) {
    messages.push_back(rmtcmd::escape(std::move(id), std::move(text)));
    return false;
}

void CommandContext::complete(std::string id, std::string text) {
    messages.push_back(rmtcmd::completion(std::move(id), std::move(text)));
}

std::expected<CheckedCommand, CommandRefusal> check_command(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) {
        return std::unexpected(CommandRefusal{rmtcmd::diagnostic(parsed.error().message_id, parsed.error().text)});
    }
    const auto* def = find_command(parsed->name);
    // QSYS and *LIBL are the only qualifiers accepted; a known command under another library is
    // reported as not found.
    if (!def || (!parsed->library.empty() && parsed->library != "QSYS" && parsed->library != "*LIBL")) {
        auto lib = parsed->library.empty() ? std::string("*LIBL") : parsed->library;
        return std::unexpected(CommandRefusal{
            rmtcmd::diagnostic("CPD0030", fmt::format("Command {} in library {} not found.", parsed->name, lib))});
    }
    CheckedCommand checked{def, {}};
    // Refusals from here on carry the definition, which is how run_command knows to count them.
    auto refuse = [def](rmtcmd::HostMessage m) { return std::unexpected(CommandRefusal{std::move(m), def}); };
    auto& values = checked.values;
    std::size_t positional = 0;
    for (auto& p : parsed->parameters) {
        std::string keyword = p.keyword;
        if (keyword.empty()) {
            if (positional >= def->params.size()) {
                return refuse(rmtcmd::diagnostic("CPD0071", fmt::format("Value '{}' exceeds the positional parameters of {}.",
                                                                        value_text(p.value), def->name)));
            }
            // Only positional values advance the counter. With FILE as the first parameter,
            // "FILE(X) Y" also assigns Y to FILE and is refused below as a duplicate.
            keyword = def->params[positional++].keyword;
        }
        bool known = std::any_of(def->params.begin(), def->params.end(),
                                 [&](const ParamDef& d) { return d.keyword == keyword; });
        if (!known) {
            return refuse(rmtcmd::diagnostic("CPD0043", fmt::format("Keyword {} not valid for this command.", keyword)));
        }
        if (values.contains(keyword)) {
            return refuse(rmtcmd::diagnostic("CPD0044", fmt::format("Keyword {} appears more than once.", keyword)));
        }
        values[keyword] = std::move(p.value);
    }
    // Checked after all values are filed, since a required parameter may come as a keyword
    // anywhere in the text.
    for (const auto& d : def->params) {
        if (d.required && !values.contains(d.keyword)) {
            return refuse(rmtcmd::diagnostic("CPD0072", fmt::format("Parameter {} required.", d.keyword)));
        }
    }
    return checked;
}

CommandOutcome run_command(Host& host, state::Job& job, std::string_view text) {
    auto checked = check_command(text);
    if (!checked) {
        // A command that is known gets counted even when its parameters are wrong.
        if (checked.error().def) count_command(checked.error().def->name);
        return failed(checked.error().message);
    }
    const auto* def = checked->def;
    // Counted before the handler runs, so the tally does not depend on how it ends.
    count_command(def->name);
    auto values = std::move(checked->values);
    CommandContext ctx(host, job, std::move(values));
    bool ok = def->run(ctx);
    spdlog::debug("command: job {} ran {} ({})", job.number, def->name, ok ? "ok" : "failed");
    CommandOutcome outcome{ok, std::move(ctx.messages), std::move(ctx.printed), ctx.hang};
    // A wait left set by a handler that then succeeded is dropped, so only failures offer a retry.
    if (!ok) outcome.allocation_wait_seconds = ctx.allocation_wait_seconds;
    return outcome;
}

}  // namespace hostsim::cl
