// Scripted commands: CL commands whose behaviour a test sets through the
// control endpoint, standing in for a user's own command or program. Each
// prints lines to its standard output (seen when it runs under QSH `system`),
// may leave a value in QTEMP/RETURNCODE, and then completes, fails with an
// escape message of its own id, text and severity, or never ends (its
// connection gets no reply until the client goes away).
//
//   {"scriptedCommand": {"name": "ZSTUB", "print": ["line", ...], "returnCode": "text",
//                        "fail": {"id": "CPF9898", "text": "...", "severity": 40}, "hang": false}}
//   {"clearScriptedCommands": true}
//
// A scripted command takes any parameters (PARM1 ... PARM8 positionally) and
// ignores them. Setting a name again replaces its script.

#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/cl/return_code_area.hpp"
#include "host-sim/src/config/strict_json.hpp"
#include "host-sim/src/control/control.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

namespace hostsim::cl {
namespace scripted_commands {

constexpr std::size_t kMaxScripted = 64;
constexpr std::size_t kMaxPrintedLines = 100000;

struct Failure {
    std::string id;
    std::string text;
    std::uint16_t severity = 40;
};

struct Script {
    std::vector<std::string> print;
    std::optional<std::string> return_code;
    std::optional<Failure> fail;
    bool hang = false;
};

std::mutex scripts_mutex;
std::map<std::string, Script>& scripts() {
    static std::map<std::string, Script> table;
    return table;
}

// Names registered as scripted commands (they stay registered when cleared).
std::set<std::string>& scripted_names() {
    static std::set<std::string> names;
    return names;
}

std::optional<Script> script_for(const std::string& name) {
    std::lock_guard lock(scripts_mutex);
    auto it = scripts().find(name);
    if (it == scripts().end()) return std::nullopt;
    return it->second;
}

bool run_scripted(CommandContext& ctx, const std::string& name) {
    auto script = script_for(name);
    if (!script) return ctx.fail("CPD0030", fmt::format("Command {} in library *LIBL not found.", name));
    for (const auto& line : script->print) ctx.printed += line + "\n";
    if (script->return_code) set_return_code_area(ctx.host, ctx.job, *script->return_code);
    if (script->hang) {
        ctx.hang = true;
        return true;
    }
    if (script->fail) {
        ctx.messages.push_back(rmtcmd::escape(script->fail->id, script->fail->text, script->fail->severity));
        return false;
    }
    ctx.complete("CPC9801", fmt::format("Command {} completed.", name));
    return true;
}

std::vector<ParamDef> any_parameters() {
    std::vector<ParamDef> p;
    for (int i = 1; i <= 8; ++i) p.push_back({fmt::format("PARM{}", i)});
    return p;
}

std::expected<boost::json::object, std::string> set_script(Host& host, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("scriptedCommand must be the only key");
    config::ObjectReader r(request.at("scriptedCommand"), "scriptedCommand");
    auto name = r.string("name").value_or("");
    for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Script s;
    if (auto p = r.strings("print")) s.print = *p;
    s.return_code = r.string("returnCode");
    if (auto h = r.boolean("hang")) s.hang = *h;
    if (r.has("fail")) {
        config::ObjectReader f(*r.value("fail"), "scriptedCommand.fail");
        Failure failure;
        failure.id = f.string("id").value_or("CPF9898");
        failure.text = f.string("text").value_or("");
        if (auto n = f.integer("severity", 0, 99)) failure.severity = static_cast<std::uint16_t>(*n);
        if (auto done = f.finish(); !done) return std::unexpected(done.error());
        s.fail = std::move(failure);
    }
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    if (!valid_name(name)) return std::unexpected("scriptedCommand.name is not a valid command name");
    if (s.print.size() > kMaxPrintedLines) return std::unexpected("scriptedCommand.print has too many lines");
    if (s.return_code && s.return_code->size() > kReturnCodeAreaLength)
        return std::unexpected("scriptedCommand.returnCode is longer than the data area");
    // Commands are looked up under the state lock: a new one joins the table under it.
    auto state_lock = host.state->lock();
    const auto* existing = find_command(name);
    std::lock_guard lock(scripts_mutex);
    if (existing && !scripted_names().contains(name))
        return std::unexpected("scriptedCommand.name is a command the host already has");
    if (!scripts().contains(name) && scripts().size() >= kMaxScripted)
        return std::unexpected("too many scripted commands");
    scripts()[name] = std::move(s);
    if (!existing && scripted_names().insert(name).second)
        register_command(
            CommandDef{name, any_parameters(), [name](CommandContext& ctx) { return run_scripted(ctx, name); }});
    return boost::json::object{};
}

std::expected<boost::json::object, std::string> clear_scripts(Host&, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("clearScriptedCommands must be the only key");
    std::lock_guard lock(scripts_mutex);
    // The commands stay registered and answer "not found" until scripted again.
    scripts().clear();
    return boost::json::object{};
}

const control::ControlRegistrar set_registrar{"scriptedCommand", set_script};
const control::ControlRegistrar clear_registrar{"clearScriptedCommands", clear_scripts};

}  // namespace scripted_commands
}  // namespace hostsim::cl
