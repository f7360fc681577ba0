// The compile commands (CRTBNDRPG, CRTRPGMOD, CRTBNDCL, CRTCMOD, ...). The
// host compiles nothing: it checks the source member, answers with the
// messages of a compile script set through the control endpoint, writes the
// script's event records into the file that EVFEVENT is overridden to, and
// creates the program or module object when the script succeeds.
//
//   {"compileScript": {"command": "CRTBNDRPG", "events": ["...", ...],
//                      "messages": [{"id": "RNF7030", "text": "...", "severity": 30}],
//                      "failed": false, "once": false, "returnCode": "text", "hang": false,
//                      "generated": {"file": "QSQLTEMP1", "member": "MAIN", "lines": ["..."]}}}
//   {"clearCompileScripts": true}
// `generated` is the source a precompiler leaves in QTEMP: a source file of the
// job CCSID (record length 92) with that member. `returnCode` is left in the
// job's QTEMP/RETURNCODE data area (*CHAR 400), as the compilers do. With
// `hang` the compile writes its events and then never ends.

#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/cl/return_code_area.hpp"
#include "host-sim/src/config/strict_json.hpp"
#include "host-sim/src/control/control.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/sql/translate.hpp"
#include "host-sim/src/state/sql.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace hostsim::cl {
namespace {

constexpr std::size_t kMaxEvents = 10000;
constexpr std::size_t kMaxScripts = 100;

struct ScriptMessage {
    std::string id;
    std::string text;
    std::uint16_t severity = 30;
};

struct GeneratedSource {
    std::string file;
    std::string member;
    std::vector<std::string> lines;
};

struct CompileScript {
    std::string command = "*";
    std::optional<GeneratedSource> generated;
    std::vector<std::string> events;
    std::vector<ScriptMessage> messages;
    std::optional<std::string> return_code;
    bool failed = false;
    bool once = false;
    bool hang = false;
};

std::mutex scripts_mutex;
std::vector<CompileScript>& scripts() {
    static std::vector<CompileScript> table;
    return table;
}

// The script for a command: the first naming it, else the first for "*".
std::optional<CompileScript> take_script(const std::string& command) {
    std::lock_guard lock(scripts_mutex);
    auto& t = scripts();
    for (int pass = 0; pass < 2; ++pass) {
        for (auto it = t.begin(); it != t.end(); ++it) {
            if (it->command != (pass == 0 ? command : std::string("*"))) continue;
            CompileScript s = *it;
            if (s.once) t.erase(it);
            return s;
        }
    }
    return std::nullopt;
}

std::expected<boost::json::object, std::string> set_script(Host&, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("compileScript must be the only key");
    config::ObjectReader r(request.at("compileScript"), "compileScript");
    CompileScript s;
    if (auto c = r.string("command")) {
        s.command = *c;
        for (auto& ch : s.command) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    if (auto e = r.strings("events")) s.events = *e;
    if (auto b = r.boolean("failed")) s.failed = *b;
    if (auto b = r.boolean("once")) s.once = *b;
    if (auto b = r.boolean("hang")) s.hang = *b;
    s.return_code = r.string("returnCode");
    if (s.return_code && s.return_code->size() > kReturnCodeAreaLength)
        return std::unexpected("compileScript.returnCode is longer than the data area");
    if (const auto* messages = r.array("messages")) {
        for (std::size_t i = 0; i < messages->size(); ++i) {
            config::ObjectReader m((*messages)[i], fmt::format("compileScript.messages[{}]", i));
            ScriptMessage sm;
            sm.id = m.string("id").value_or("");
            sm.text = m.string("text").value_or("");
            if (auto n = m.integer("severity", 0, 99)) sm.severity = static_cast<std::uint16_t>(*n);
            if (auto done = m.finish(); !done) return std::unexpected(done.error());
            s.messages.push_back(std::move(sm));
        }
    }
    if (r.has("generated")) {
        config::ObjectReader g(*r.value("generated"), "compileScript.generated");
        GeneratedSource gs;
        gs.file = g.string("file").value_or("QSQLTEMP1");
        gs.member = g.string("member").value_or("");
        if (auto l = g.strings("lines")) gs.lines = *l;
        if (auto done = g.finish(); !done) return std::unexpected(done.error());
        for (auto* n : {&gs.file, &gs.member}) {
            for (auto& ch : *n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        if (!valid_name(gs.file) || (!gs.member.empty() && !valid_name(gs.member))) {
            return std::unexpected("compileScript.generated names an invalid file or member");
        }
        s.generated = std::move(gs);
    }
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    if (s.events.size() > kMaxEvents) return std::unexpected("compileScript.events has too many records");
    std::lock_guard lock(scripts_mutex);
    if (scripts().size() >= kMaxScripts) return std::unexpected("too many compile scripts");
    scripts().push_back(std::move(s));
    return boost::json::object{};
}

std::expected<boost::json::object, std::string> clear_scripts(Host&, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("clearCompileScripts must be the only key");
    std::lock_guard lock(scripts_mutex);
    scripts().clear();
    return boost::json::object{};
}

const control::ControlRegistrar set_registrar{"compileScript", set_script};
const control::ControlRegistrar clear_registrar{"clearCompileScripts", clear_scripts};

struct Compiler {
    const char* name;
    const char* object_keyword;  // PGM, MODULE or OBJ
    const char* source_file;
    const char* attribute;
    const char* object_type;  // of the object made
    const char* done_id;
    const char* failed_id;
};

const Compiler kCompilers[] = {
    {"CRTRPGMOD", "MODULE", "QRPGLESRC", "RPGLE", "*MODULE", "RNS9305", "RNS9310"},
    {"CRTBNDRPG", "PGM", "QRPGLESRC", "RPGLE", "*PGM", "RNS9304", "RNS9310"},
    {"CRTCLMOD", "MODULE", "QCLSRC", "CLLE", "*MODULE", "CPC0543", "CPF0C33"},
    {"CRTBNDCL", "PGM", "QCLSRC", "CLLE", "*PGM", "CPC0542", "CPF0C33"},
    {"CRTCLPGM", "PGM", "QCLSRC", "CLP", "*PGM", "CPC0542", "CPF0815"},
    {"CRTCBLMOD", "MODULE", "QCBLLESRC", "CBLLE", "*MODULE", "LNC0899", "LNC9001"},
    {"CRTBNDCBL", "PGM", "QCBLLESRC", "CBLLE", "*PGM", "LNC0899", "LNC9001"},
    {"CRTCBLPGM", "PGM", "QCBLSRC", "CBL", "*PGM", "LBL0901", "LBL0903"},
    {"CRTCMOD", "MODULE", "QCSRC", "C", "*MODULE", "CZS0613", "CZS0616"},
    {"CRTBNDC", "PGM", "QCSRC", "C", "*PGM", "CZS0613", "CZS0616"},
    {"CRTCPPMOD", "MODULE", "QCPPSRC", "CPPLE", "*MODULE", "CZS0613", "CZS0616"},
    {"CRTBNDCPP", "PGM", "QCPPSRC", "CPPLE", "*PGM", "CZS0613", "CZS0616"},
    {"CRTRPGPGM", "PGM", "QRPGSRC", "RPG", "*PGM", "QRG0003", "QRG0004"},
    {"CRTSQLRPGI", "OBJ", "QRPGLESRC", "SQLRPGLE", "*PGM", "SQL0088", "SQL0087"},
    {"CRTSQLCI", "OBJ", "QCSRC", "SQLC", "*MODULE", "SQL0088", "SQL0087"},
    {"CRTSQLCPPI", "OBJ", "QCPPSRC", "SQLCPPLE", "*MODULE", "SQL0088", "SQL0087"},
    {"CRTSQLCBLI", "OBJ", "QCBLLESRC", "SQLCBLLE", "*PGM", "SQL0088", "SQL0087"},
};

// Writes the script's event records into the override target of EVFEVENT.
void write_events(CommandContext& ctx, const std::vector<std::string>& events) {
    auto o = find_override(ctx.job, "EVFEVENT");
    if (!o || events.empty()) return;
    auto lib =
        o->library == "*LIBL" ? locate(ctx.host, ctx.job, "*LIBL", o->to_file, "*FILE") : std::optional(o->library);
    if (!lib) return;
    auto& st = *ctx.host.state;
    auto data = sql::find_data_file(st, *lib, o->to_file);
    if (!data || (!o->member.empty() && o->member != data->member)) {
        spdlog::info("compile: job {} event file {}/{} is not a data file member", ctx.job.number, *lib, o->to_file);
        return;
    }
    auto cols = sql::columns(st, *data);
    if (cols.empty()) return;
    auto insert = fmt::format("INSERT INTO {} ({}) VALUES (?)", sql::table_identifier(data->library, data->name),
                              sql::quote_identifier(cols[0]));
    for (const auto& e : events) {
        auto text = data->record_length > 0 && e.size() > static_cast<std::size_t>(data->record_length)
                        ? e.substr(0, static_cast<std::size_t>(data->record_length))
                        : e;
        state::Statement(st.db(), insert).bind(1, text).step();
    }
}

// The precompiler's output source in QTEMP (replaced when it exists).
void write_generated(CommandContext& ctx, const GeneratedSource& g, const std::string& object) {
    auto& st = *ctx.host.state;
    auto lib = ctx.job.qtemp_key();
    auto member = g.member.empty() ? object : g.member;
    if (!st.source_file(lib, g.file)) st.create_source_file(lib, g.file, 92, ctx.job.ccsid, "");
    st.remove_member(lib, g.file, member);
    st.add_member(lib, g.file, member, "", "");
    std::vector<state::SourceRecord> records;
    for (std::size_t i = 0; i < g.lines.size(); ++i) records.push_back({static_cast<double>(i + 1), 0, g.lines[i]});
    st.write_records(lib, g.file, member, records);
}

bool compile(CommandContext& ctx, const Compiler& c) {
    // The object to make and the source member it comes from.
    auto object = ctx.qualified(c.object_keyword);
    if (!object) return ctx.fail("CPD0072", fmt::format("Parameter {} required.", c.object_keyword));
    if (object->library == "*LIBL") object->library = "*CURLIB";
    auto object_library = target_library(ctx.job, object->library);
    if (!valid_name(object->name))
        return ctx.fail("CPD0078",
                        fmt::format("Value '{}' for parameter {} not a valid name.", object->name, c.object_keyword));
    std::string object_type = c.object_type;
    if (std::string(c.object_keyword) == "OBJ") {
        auto t = ctx.text("OBJTYPE", object_type);
        if (t != "*PGM" && t != "*MODULE" && t != "*SRVPGM")
            return ctx.fail("CPD0084", "Value for parameter OBJTYPE not valid.");
        object_type = t;
    }
    if (!ctx.has("SRCSTMF")) {
        auto file = ctx.qualified("SRCFILE").value_or(QualifiedName{"*LIBL", c.source_file});
        auto member = ctx.text("SRCMBR", "*PGM");
        if (member == "*PGM" || member == "*MODULE" || member == "*OBJ") member = object->name;
        auto lib = locate(ctx.host, ctx.job, file.library, file.name, "*FILE");
        if (!lib || !ctx.host.state->source_file(*lib, file.name)) {
            return ctx.fail("CPF3012", fmt::format("File {} in library {} not found.", file.name, file.library));
        }
        if (!ctx.host.state->member_exists(*lib, file.name, member)) {
            return ctx.fail("CPF9815",
                            fmt::format("Member {} file {} in library {} not found.", member, file.name, shown(*lib)));
        }
    }
    auto script = take_script(c.name).value_or(CompileScript{});
    write_events(ctx, script.events);
    if (script.generated) write_generated(ctx, *script.generated, object->name);
    if (script.return_code) set_return_code_area(ctx.host, ctx.job, *script.return_code);
    if (script.hang) {
        ctx.hang = true;
        return true;
    }
    for (const auto& m : script.messages) {
        ctx.messages.push_back(rmtcmd::diagnostic(m.id, m.text, m.severity));
    }
    bool program = object_type == "*PGM";
    if (script.failed) {
        return ctx.fail(c.failed_id, fmt::format("Compilation stopped. {} {} in library {} not created.",
                                                 program ? "Program" : "Module", object->name, shown(object_library)));
    }
    auto& st = *ctx.host.state;
    if (!st.library_exists(object_library)) {
        return ctx.fail(c.failed_id, fmt::format("Library {} not found.", shown(object_library)));
    }
    state::Statement(st.db(), "DELETE FROM objects WHERE library = ? AND name = ? AND type = ?")
        .bind(1, object_library)
        .bind(2, object->name)
        .bind(3, object_type)
        .step();
    auto text = ctx.text("TEXT");
    if (text == "*BLANK" || text == "*SRCMBRTXT") text.clear();
    state::Statement(st.db(),
                     "INSERT INTO objects(library, name, type, attribute, text, created) VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, object_library)
        .bind(2, object->name)
        .bind(3, object_type)
        .bind(4, c.attribute)
        .bind(5, text)
        .bind(6, state::now_seconds())
        .step();
    ctx.complete(c.done_id, fmt::format("{} {} placed in library {}.", program ? "Program" : "Module", object->name,
                                        shown(object_library)));
    return true;
}

std::vector<ParamDef> compile_params(const Compiler& c) {
    std::vector<ParamDef> p = {{c.object_keyword, true}};
    for (const char* k :
         {"SRCFILE",  "SRCMBR",    "SRCSTMF",    "OBJTYPE",    "TEXT",      "OPTION",     "DBGVIEW",    "DBGENCKEY",
          "OUTPUT",   "OPTIMIZE",  "INDENT",     "CVTOPT",     "SRTSEQ",    "LANGID",     "REPLACE",    "USRPRF",
          "AUT",      "TRUNCNBR",  "FIXNBR",     "TGTRLS",     "ALWNULL",   "DEFINE",     "DFTACTGRP",  "ACTGRP",
          "STGMDL",   "BNDDIR",    "ENBPFRCOL",  "PRFDTA",     "LICOPT",    "INCDIR",     "PGMINFO",    "INFOSTMF",
          "PPGENOPT", "PPSRCFILE", "PPSRCMBR",   "PPSRCSTMF",  "TGTCCSID",  "REQPREXP",   "LOG",        "ALWRTVSRC",
          "INCFILE",  "SYSIFCOPT", "LOCALETYPE", "FLAG",       "MSGLMT",    "TERASPACE",  "INLINE",     "MODCRTOPT",
          "CHECKOUT", "PRTFILE",   "GENLVL",     "IGCDTA",     "SAAFLAG",   "COMMIT",     "RDB",        "CLOSQLCSR",
          "DATFMT",   "DATSEP",    "TIMFMT",     "TIMSEP",     "ALWCPYDTA", "ALWBLK",     "DLYPRP",     "SQLPKG",
          "SQLPATH",  "DYNUSRPRF", "DECRESULT",  "COMPILEOPT", "CVTCCSID",  "TOSRCFILE",  "SQLCURRULE", "RPGPPOPT",
          "NAMING",   "DECMPT",    "MARGINS",    "DBGVIEW",    "SRTSEQ",    "PACKSTRUCT", "ENUM",       "MAKEPGMINF",
          "CSOPT",    "LNKLICOPT", "CHECKOUT",   "INLINE",     "LANGLVL",   "ALIAS",      "PFROPT",     "DTAMDL",
          "SEQCOL",   "DFTCHAR",   "TEMPLATE",   "TMPLREG",    "WEAKTMPL",  "MAKEDEP",    "BNDSRVPGM",  "DECFLTRND",
          "CONVERT"}) {
        std::string key = k;
        if (key == c.object_keyword) continue;
        bool dup = false;
        for (const auto& e : p) dup = dup || e.keyword == key;
        if (!dup) p.push_back({key});
    }
    return p;
}

struct CompileRegistrations {
    CompileRegistrations() {
        for (const auto& c : kCompilers) {
            const Compiler* def = &c;
            register_command(
                CommandDef{c.name, compile_params(c), [def](CommandContext& ctx) { return compile(ctx, *def); }});
        }
    }
};
const CompileRegistrations registrations;

}  // namespace
}  // namespace hostsim::cl
