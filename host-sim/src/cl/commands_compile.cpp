// The compile commands (CRTBNDRPG, CRTRPGMOD, CRTBNDCL, CRTCMOD, ...). The
// host compiles the source member with the simulated compilers of
// compiler_events: their diagnostics come from rules of a compile script set
// through the control endpoint (a message for every source line holding a
// text). With OPTION(*EVENTF) (the OPM compilers: *SRCDBG or *LSTDBG) the
// compile writes its event records into the file that EVFEVENT is overridden
// to; an SQL precompiler leaves its generated source in QTEMP. The compile
// fails when the script says so or a diagnostic has severity 20 or more, and
// creates the program or module object otherwise.
//
//   {"compileScript": {"command": "CRTBNDRPG",
//                      "diagnostics": [{"id": "RNF7030", "text": "...", "severity": 30,
//                                       "match": "UNDEFINED", "precompiler": false}],
//                      "messages": [{"id": "RNF7030", "text": "...", "severity": 30}],
//                      "failed": false, "once": false, "returnCode": "text", "hang": false,
//                      "generated": {"file": "QSQLTEMP1", "member": "MAIN"}}}
//   {"clearCompileScripts": true}
// `generated` names the source file and member in QTEMP that a precompiler
// writes (default QSQLTEMP1 and the object's name; a source file of the job
// CCSID, record length 92). `messages` are added to the command's reply. The
// RPG compilers leave their summary in the job's QTEMP/RETURNCODE data area
// (*CHAR 400); `returnCode` sets that value instead (for any compiler). With
// `hang` the compile writes its events and then never ends. CRTMRVPGM
// compiles a stream file and prints its diagnostics instead (see below).

#include "host-sim/src/cl/compiler_events.hpp"
#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/cl/return_code_area.hpp"
#include "host-sim/src/config/strict_json.hpp"
#include "host-sim/src/control/control.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/sql/translate.hpp"
#include "host-sim/src/state/sql.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>

namespace hostsim::cl {
namespace {

// Answers the CL compile commands with scripted outcomes. Control requests add CompileScript
// entries to one process-wide table, and a compile takes a copy of the entry that fits its
// command, so it runs without holding the table's lock. compile() resolves the object and the
// source member, lets compile_source() apply the script's rules to the text, leaves the events,
// generated source and return code area behind, and only then replaces the object's row in the
// database. compile_stream() follows a shorter path for a stream file and prints a listing. The
// commands and control keys are registered by static objects while the program starts.
constexpr std::size_t kMaxRules = 100;
// A script beyond this limit is refused and no older one gives way, so a long run has to clear the
// table or use `once`.
constexpr std::size_t kMaxScripts = 100;

// A message added to the reply whatever the source holds. It does not count towards the highest
// severity, so a severity of 30 here does not fail the compile by itself; `failed` or a matching
// diagnostic rule does.
struct ScriptMessage {
    std::string id;
    std::string text;
    std::uint16_t severity = 30;
};

struct GeneratedSource {
    std::string file = "QSQLTEMP1";
    // Empty stands for the name of the object being compiled, which is known only when a command
    // runs.
    std::string member;
};

// The defaults also serve a command that no script fits: no diagnostics, no extra messages and an
// ordinary end.
struct CompileScript {
    std::string command = "*";
    GeneratedSource generated;
    std::vector<compiler::DiagnosticRule> diagnostics;
    std::vector<ScriptMessage> messages;
    // Kept optional because an absent value lets the RPG compilers write their own summary, while
    // a present one takes its place.
    std::optional<std::string> return_code;
    bool failed = false;
    bool once = false;
    bool hang = false;
};

// Guards the table that scripts() returns. scripts() does not lock by itself, so a caller holds
// this mutex for as long as it uses the reference.
std::mutex scripts_mutex;
std::vector<CompileScript>& scripts() {
    // Made on first use, so the table does not depend on the order in which static objects are
    // initialized.
    static std::vector<CompileScript> table;
    return table;
}

// The script for a command: the first naming it, else the first for "*".
std::optional<CompileScript> take_script(const std::string& command) {
    // The search and the removal happen under one lock, so two jobs cannot both take the same
    // `once` script.
    std::lock_guard lock(scripts_mutex);
    auto& t = scripts();
    // Two passes make a script naming the command win over a "*" script, even one added earlier.
    // With the table holding "*" and then CRTBNDRPG, a CRTBNDRPG compile gets the second entry and
    // a CRTCMOD compile the first.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto it = t.begin(); it != t.end(); ++it) {
            if (it->command != (pass == 0 ? command : std::string("*"))) continue;
            // The copy has to come before the erase, which destroys the element and invalidates
            // the iterator. Returning at once keeps the loop from using that iterator again.
            CompileScript s = *it;
            if (s.once) t.erase(it);
            return s;
        }
    }
    return std::nullopt;
}

// Builds the whole script in a local and touches the table only at the end, so a request refused
// for any reason leaves the table as it was.
std::expected<boost::json::object, std::string> set_script(Host&, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("compileScript must be the only key");
    config::ObjectReader r(request.at("compileScript"), "compileScript");
    CompileScript s;
    if (auto c = r.string("command")) {
        s.command = *c;
        // take_script() compares names exactly and the compiler table is in upper case, so the
        // command is folded here. The cast to unsigned char is needed because toupper is undefined
        // for negative char values.
        for (auto& ch : s.command) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    if (auto b = r.boolean("failed")) s.failed = *b;
    if (auto b = r.boolean("once")) s.once = *b;
    if (auto b = r.boolean("hang")) s.hang = *b;
    s.return_code = r.string("returnCode");
    // Refused here, while the sender can still be told, because the area has a fixed length.
    if (s.return_code && s.return_code->size() > kReturnCodeAreaLength)
        return std::unexpected("compileScript.returnCode is longer than the data area");
    if (const auto* messages = r.array("messages")) {
        for (std::size_t i = 0; i < messages->size(); ++i) {
            config::ObjectReader m((*messages)[i], fmt::format("compileScript.messages[{}]", i));
            ScriptMessage sm;
            sm.id = m.string("id").value_or("");
            sm.text = m.string("text").value_or("");
            if (auto n = m.integer("severity", 0, 99)) sm.severity = static_cast<std::uint16_t>(*n);
            // Each nested reader is finished before its values are kept; an error it reports ends
            // the request with the path of the entry, such as compileScript.messages[0].
            if (auto done = m.finish(); !done) return std::unexpected(done.error());
            s.messages.push_back(std::move(sm));
        }
    }
    if (const auto* rules = r.array("diagnostics")) {
        if (rules->size() > kMaxRules) return std::unexpected("compileScript.diagnostics has too many rules");
        for (std::size_t i = 0; i < rules->size(); ++i) {
            config::ObjectReader d((*rules)[i], fmt::format("compileScript.diagnostics[{}]", i));
            compiler::DiagnosticRule rule;
            rule.id = d.string("id").value_or("");
            rule.text = d.string("text").value_or("");
            rule.match = d.string("match").value_or("");
            if (auto n = d.integer("severity", 0, 99)) rule.severity = static_cast<std::uint16_t>(*n);
            if (auto b = d.boolean("precompiler")) rule.precompiler = *b;
            if (auto done = d.finish(); !done) return std::unexpected(done.error());
            // A rule without a match text is refused, since the empty string is contained in every
            // line.
            if (rule.id.empty() || rule.id.size() > 32 || rule.text.empty() || rule.text.size() > 300 ||
                rule.match.empty())
                return std::unexpected(fmt::format("compileScript.diagnostics[{}] needs an id, a text and a match", i));
            s.diagnostics.push_back(std::move(rule));
        }
    }
    if (r.has("generated")) {
        config::ObjectReader g(*r.value("generated"), "compileScript.generated");
        GeneratedSource gs;
        gs.file = g.string("file").value_or("QSQLTEMP1");
        // An absent member stays empty here and is replaced by the object's name in compile().
        gs.member = g.string("member").value_or("");
        if (auto done = g.finish(); !done) return std::unexpected(done.error());
        // The loop goes over pointers so that both names are folded to upper case in place, before
        // valid_name() sees them.
        for (auto* n : {&gs.file, &gs.member}) {
            for (auto& ch : *n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        // Only the member may be empty; the file has a default and must be a valid name.
        if (!valid_name(gs.file) || (!gs.member.empty() && !valid_name(gs.member))) {
            return std::unexpected("compileScript.generated names an invalid file or member");
        }
        s.generated = std::move(gs);
    }
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    // Locked only after parsing is done. The size test and the insertion share the lock, so the
    // limit holds when requests arrive together.
    std::lock_guard lock(scripts_mutex);
    if (scripts().size() >= kMaxScripts) return std::unexpected("too many compile scripts");
    scripts().push_back(std::move(s));
    return boost::json::object{};
}

// Removes the scripts of every command at once. A compile already under way is not affected,
// because it works on its own copy.
std::expected<boost::json::object, std::string> clear_scripts(Host&, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("clearCompileScripts must be the only key");
    std::lock_guard lock(scripts_mutex);
    scripts().clear();
    return boost::json::object{};
}

// Constructing these objects ties each control key to its handler; the key here has to match the
// one the handler reads from the request.
const control::ControlRegistrar set_registrar{"compileScript", set_script};
const control::ControlRegistrar clear_registrar{"clearCompileScripts", clear_scripts};

// One row describes one command: how its object is named, where its source lies by default and
// which message ids report its end.
struct Compiler {
    const char* name;
    const char* object_keyword;  // PGM, MODULE or OBJ
    const char* source_file;
    const char* attribute;
    // For rows with the OBJ keyword this is just the default, which OBJTYPE on the command can
    // replace.
    const char* object_type;  // of the object made
    const char* done_id;
    const char* failed_id;
};

// A new row is enough to register a command, but some behaviour hangs on the names themselves:
// writes_event_file() lists the OPM compilers, rpg_compiler() lists those that leave a summary,
// and the prefix CRTSQL selects the generated source. A new compiler may need an entry there too.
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
    // Without an override for EVFEVENT there is nowhere to write, and the compile goes on without
    // events. The other early returns below have the same effect: none of them fails the command.
    auto o = find_override(ctx.job, "EVFEVENT");
    if (!o || events.empty()) return;
    // An override to *LIBL is searched through the job's library list; one that names a library is
    // taken as it stands.
    auto lib =
        o->library == "*LIBL" ? locate(ctx.host, ctx.job, "*LIBL", o->to_file, "*FILE") : std::optional(o->library);
    if (!lib) return;
    auto& st = *ctx.host.state;
    auto data = sql::find_data_file(st, *lib, o->to_file);
    // An override that names a member counts only if it is the member the data file has; one
    // without a member takes whatever is there.
    if (!data || (!o->member.empty() && o->member != data->member)) {
        spdlog::info("compile: job {} event file {}/{} is not a data file member", ctx.job.number, *lib, o->to_file);
        return;
    }
    auto cols = sql::columns(st, *data);
    if (cols.empty()) return;
    // Table and column names cannot be bound as parameters, so they are quoted into the statement,
    // while the event text is bound. The text goes into the first column alone.
    auto insert = fmt::format("INSERT INTO {} ({}) VALUES (?)", sql::table_identifier(data->library, data->name),
                              sql::quote_identifier(cols[0]));
    // Each event becomes one row, added after those already in the file. A record longer than the
    // file's record length is cut: with a length of 80, an event of 100 bytes keeps its first 80.
    // A length of zero or less turns the cut off.
    for (const auto& e : events) {
        auto text = data->record_length > 0 && e.size() > static_cast<std::size_t>(data->record_length)
                        ? e.substr(0, static_cast<std::size_t>(data->record_length))
                        : e;
        state::Statement(st.db(), insert).bind(1, text).step();
    }
}

// The precompiler's output source in QTEMP (replaced when it exists).
void write_generated(CommandContext& ctx, const std::string& file, const std::string& member,
                     const std::vector<std::string>& lines) {
    auto& st = *ctx.host.state;
    // QTEMP belongs to the job, so the library is addressed by this job's own key and not by the
    // name QTEMP.
    auto lib = ctx.job.qtemp_key();
    // The length of 92 and the job's CCSID apply only to a file made here; one that exists keeps
    // its own attributes.
    if (!st.source_file(lib, file)) st.create_source_file(lib, file, 92, ctx.job.ccsid, "");
    // Removing the member first means no records or attributes of an earlier compile survive in
    // the new one.
    st.remove_member(lib, file, member);
    st.add_member(lib, file, member, "", "");
    std::vector<state::SourceRecord> records;
    // Records are numbered from 1 in steps of 1, so the first line becomes 1.0 and the third 3.0.
    for (std::size_t i = 0; i < lines.size(); ++i) records.push_back({static_cast<double>(i + 1), 0, lines[i]});
    st.write_records(lib, file, member, records);
}

// The words of a parameter value, lists flattened.
void collect_words(const Value& v, std::vector<std::string>& out) {
    // Nested lists are walked depth first, so (*EVENTF (*SRCSTMT *XREF)) yields three separate
    // words in their written order.
    if (v.kind == Value::Kind::List) {
        for (const auto& item : v.items) collect_words(item, out);
    } else {
        out.push_back(v.text);
    }
}

// OPTION(*EVENTF) asks for the event file; the OPM compilers write it for a
// source or listing debug view.
bool writes_event_file(const CommandContext& ctx, const Compiler& c) {
    // A command without OPTION writes no event file, whichever compiler it is.
    const auto* option = ctx.value("OPTION");
    if (!option) return false;
    std::vector<std::string> words;
    collect_words(*option, words);
    const std::string name = c.name;
    const bool opm = name == "CRTCLPGM" || name == "CRTCBLPGM" || name == "CRTRPGPGM";
    // Each family answers to its own words only: CRTCLPGM with *EVENTF writes nothing and with
    // *SRCDBG does, while CRTBNDRPG is the other way round.
    for (const auto& w : words)
        if (opm ? (w == "*SRCDBG" || w == "*LSTDBG") : w == "*EVENTF") return true;
    return false;
}

// Gives 14 digits in UTC, four for the year and two each for month, day, hour, minute and second.
// rpg_return_code_area() cuts them by position, so the format cannot change alone.
std::string compile_timestamp() {
    return fmt::format("{:%Y%m%d%H%M%S}", fmt::gmtime(static_cast<std::time_t>(state::now_seconds())));
}

// Decides who gets the default return code summary. The OPM compiler CRTRPGPGM is not among them.
bool rpg_compiler(const Compiler& c) {
    const std::string name = c.name;
    return name == "CRTRPGMOD" || name == "CRTBNDRPG" || name == "CRTSQLRPGI";
}

// Cuts or pads to exactly ten characters, as the names sit at fixed positions: MYPGM is followed
// by five blanks, and a twelve-character name loses its last two.
std::string padded(const std::string& name) {
    auto out = name.substr(0, 10);
    out.resize(10, ' ');
    return out;
}

// The summary an RPG compiler leaves in QTEMP/RETURNCODE.
std::string rpg_return_code_area(const compiler::CompileRun& run, std::size_t statements, bool created,
                                 const QualifiedName& object, const std::string& source_library,
                                 const std::string& source_file, const std::string& source_member,
                                 const std::string& timestamp) {
    // Built strictly from left to right, where each piece has a fixed width. A reader finds values
    // by position, so a piece that grew by one character would shift everything after it.
    std::string area;
    area += created ? '1' : '0';
    area += '0';  // compiler errors
    area += run.highest_severity >= 20 ? '1' : '0';
    area += '0';
    area += '0';  // translator called
    // The width in the format is a minimum and not a limit, hence the cap: 120 becomes two blanks
    // and 120, while 100000 would take a sixth position without it.
    area += fmt::format("{:>5}", std::min<std::size_t>(statements, 99999));
    area += "10";
    // Two positions are enough for the severities of script rules, which set_script() limits to 0
    // through 99.
    area += fmt::format("{:>2}", run.highest_severity);
    area += fmt::format("{:>6}", run.diagnostics);
    // Drops the century: positions 2 to 7 of the timestamp give year, month and day, and positions
    // 8 to 13 the time.
    area += timestamp.substr(2, 6) + timestamp.substr(8, 6);
    // The pieces so far take 32 characters; the blanks up to 100 put the five names at offsets
    // 100, 110, 120, 130 and 140.
    area.resize(100, ' ');
    area += padded(object.name) + padded(object.library) + padded(source_file) + padded(source_library) +
            padded(source_member);
    area.resize(kReturnCodeAreaLength, ' ');
    return area;
}

// Runs one compile command from its table row. The steps are ordered by what must remain after a
// bad compile: events, generated source and return code area come first, then the hang, the
// messages and the failure test, and the object last.
bool compile(CommandContext& ctx, const Compiler& c) {
    // The object to make and the source member it comes from.
    auto object = ctx.qualified(c.object_keyword);
    if (!object) return ctx.fail("CPD0072", fmt::format("Parameter {} required.", c.object_keyword));
    // A new object goes into one library, not a list, so an unqualified name is taken to mean the
    // current library.
    if (object->library == "*LIBL") object->library = "*CURLIB";
    auto object_library = target_library(ctx.job, object->library);
    if (!valid_name(object->name))
        return ctx.fail("CPD0078",
                        fmt::format("Value '{}' for parameter {} not a valid name.", object->name, c.object_keyword));
    std::string object_type = c.object_type;
    // Only the SQL commands use OBJ, and they alone let the caller choose the type of object.
    if (std::string(c.object_keyword) == "OBJ") {
        auto t = ctx.text("OBJTYPE", object_type);
        if (t != "*PGM" && t != "*MODULE" && t != "*SRVPGM")
            return ctx.fail("CPD0084", "Value for parameter OBJTYPE not valid.");
        object_type = t;
    }
    // Taken after the object's parameters are checked, so a command refused for a bad name does
    // not use up a `once` script. One refused below for a missing source member has already used
    // it.
    auto script = take_script(c.name).value_or(CompileScript{});
    const auto timestamp = compile_timestamp();
    compiler::CompileRun run;
    std::size_t statements = 0;
    QualifiedName source{"", ""};
    std::string source_member;
    // With a stream file this whole block is skipped: no rules are applied, no events or generated
    // source are written, and the script's own settings drive the outcome.
    if (!ctx.has("SRCSTMF")) {
        // An omitted SRCFILE means the compiler's usual file searched through the library list,
        // for example QRPGLESRC for CRTBNDRPG.
        auto file = ctx.qualified("SRCFILE").value_or(QualifiedName{"*LIBL", c.source_file});
        auto member = ctx.text("SRCMBR", "*PGM");
        // These special values, the default included, mean a member named like the object.
        if (member == "*PGM" || member == "*MODULE" || member == "*OBJ") member = object->name;
        auto lib = locate(ctx.host, ctx.job, file.library, file.name, "*FILE");
        if (!lib || !ctx.host.state->source_file(*lib, file.name)) {
            return ctx.fail("CPF3012", fmt::format("File {} in library {} not found.", file.name, file.library));
        }
        if (!ctx.host.state->member_exists(*lib, file.name, member)) {
            return ctx.fail("CPF9815",
                            fmt::format("Member {} file {} in library {} not found.", member, file.name, shown(*lib)));
        }
        // Compile the member's text as it is now.
        compiler::SourceMember text{fmt::format("{}/{}({})", shown(*lib), file.name, member), {}};
        // The records returned are a temporary that this loop alone uses, so each line's text can
        // be moved out instead of copied.
        for (auto& r : ctx.host.state->read_records(*lib, file.name, member)) text.lines.push_back(std::move(r.srcdta));
        statements = text.lines.size();
        const auto generated_member = script.generated.member.empty() ? object->name : script.generated.member;
        run = compiler::compile_source(c.name, text, script.diagnostics,
                                       fmt::format("QTEMP/{}({})", script.generated.file, generated_member), timestamp);
        // Written before the result is looked at, so a failing or hanging compile leaves its
        // events too.
        if (writes_event_file(ctx, c)) write_events(ctx, run.events);
        // Every compiler is given a name for generated source, but only the SQL commands store it
        // in QTEMP.
        if (std::string_view(c.name).starts_with("CRTSQL"))
            write_generated(ctx, script.generated.file, generated_member, run.generated);
        source = QualifiedName{shown(*lib), file.name};
        source_member = member;
    }
    // The limit is inclusive: a highest severity of 10 still creates the object and one of 20 does
    // not.
    const bool failed = script.failed || run.highest_severity >= 20;
    // Set ahead of the hang and the failure, so the area describes this compile in those cases as
    // well. The script's text wins over the built summary.
    if (script.return_code) set_return_code_area(ctx.host, ctx.job, *script.return_code);
    else if (rpg_compiler(c))
        set_return_code_area(
            ctx.host, ctx.job,
            rpg_return_code_area(run, statements, !failed, QualifiedName{shown(object_library), object->name},
                                 source.library, source.name, source_member, timestamp));
    // Ends here with the events and the area in place but with no messages and no object; the flag
    // tells the caller that the command does not finish.
    if (script.hang) {
        ctx.hang = true;
        return true;
    }
    // Pushed before ctx.fail() or ctx.complete() is called, so the details stand ahead of the
    // closing message.
    for (const auto& m : script.messages) {
        ctx.messages.push_back(rmtcmd::diagnostic(m.id, m.text, m.severity));
    }
    bool program = object_type == "*PGM";
    if (failed) {
        return ctx.fail(c.failed_id, fmt::format("Compilation stopped. {} {} in library {} not created.",
                                                 program ? "Program" : "Module", object->name, shown(object_library)));
    }
    auto& st = *ctx.host.state;
    // Checked only after a successful compile, so a missing target library still leaves events and
    // a return code area behind.
    if (!st.library_exists(object_library)) {
        return ctx.fail(c.failed_id, fmt::format("Library {} not found.", shown(object_library)));
    }
    // The type is part of the key, so replacing a *MODULE leaves a *PGM of the same name and
    // library alone. The old row goes first to keep one row per object.
    state::Statement(st.db(), "DELETE FROM objects WHERE library = ? AND name = ? AND type = ?")
        .bind(1, object_library)
        .bind(2, object->name)
        .bind(3, object_type)
        .step();
    // Both special values are stored as an empty description; the member's own text is not looked
    // up.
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

// The stream-file sources the Morvane compiler reads at most.
constexpr std::uintmax_t kMaxStreamSourceBytes = 1u << 20;

// CRTMRVPGM PGM(LIB/NAME) SRCSTMF('/path'): the Morvane application server's
// compiler. It reads its source from a stream file and prints a listing (seen
// under QSH `system`; a remote-command run drops it), with the diagnostics of
// the compile script's rules. It fails when the script says so or a
// diagnostic has severity 20 or more; `hang` prints the listing and never ends.
bool compile_stream(CommandContext& ctx) {
    // Unlike compile(), this path writes neither an event file nor a return code area; the listing
    // carries the diagnostics.
    auto object = ctx.qualified("PGM");
    if (!object) return ctx.fail("CPD0072", "Parameter PGM required.");
    if (object->library == "*LIBL") object->library = "*CURLIB";
    if (!valid_name(object->name))
        return ctx.fail("CPD0078", fmt::format("Value '{}' for parameter PGM not a valid name.", object->name));
    const auto object_library = target_library(ctx.job, object->library);
    const auto path = ctx.text("SRCSTMF");
    auto real = stream_file_path(ctx.host, ctx.job, path);
    if (!real) return ctx.fail(real.error().id, real.error().text);
    std::error_code ec;
    const auto size = std::filesystem::file_size(*real, ec);
    // The error code is tested before is_regular_file() overwrites it. The second test turns away
    // directories and other things that are not plain files.
    if (ec || !std::filesystem::is_regular_file(*real, ec))
        return ctx.fail("CPFA0A9", fmt::format("Object not found.  Object is {}.", path));
    // Tested before reading, so a large file is never loaded. Exactly 1048576 bytes still passes.
    if (size > kMaxStreamSourceBytes) return ctx.fail("MRV0010", fmt::format("Source {} is too large.", path));
    std::vector<std::string> lines;
    {
        std::ifstream in(*real, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            // The stream is opened in binary mode, so a line ending in CR LF still carries its CR
            // here; it is removed so that both line endings give the same text.
            if (line.ends_with('\r')) line.pop_back();
            lines.push_back(std::move(line));
        }
    }
    // Taken once the source has been read, so a wrong path or an oversized file leaves a `once`
    // script for the next try.
    auto script = take_script("CRTMRVPGM").value_or(CompileScript{});
    const auto listing = compiler::morvane_listing(path, lines, script.diagnostics);
    // Printed before the hang and the failure test, so the listing appears however the compile
    // ends.
    for (const auto& line : listing.lines) ctx.printed += line + "\n";
    if (script.hang) {
        ctx.hang = true;
        return true;
    }
    for (const auto& m : script.messages) ctx.messages.push_back(rmtcmd::diagnostic(m.id, m.text, m.severity));
    if (script.failed || listing.highest_severity >= 20)
        return ctx.fail("MRV0002", fmt::format("Program {} in library {} not created.", object->name,
                                               shown(object_library)));
    auto& st = *ctx.host.state;
    if (!st.library_exists(object_library))
        return ctx.fail("MRV0002", fmt::format("Library {} not found.", shown(object_library)));
    state::Statement(st.db(), "DELETE FROM objects WHERE library = ? AND name = ? AND type = '*PGM'")
        .bind(1, object_library)
        .bind(2, object->name)
        .step();
    // Type and attribute are literals in the statement, so only four values are bound: the text is
    // number 3 and the time number 4, unlike in compile().
    state::Statement(st.db(),
                     "INSERT INTO objects(library, name, type, attribute, text, created) VALUES (?, ?, '*PGM', "
                     "'MRV', ?, ?)")
        .bind(1, object_library)
        .bind(2, object->name)
        .bind(3, ctx.text("TEXT") == "*BLANK" ? std::string() : ctx.text("TEXT"))
        .bind(4, state::now_seconds())
        .step();
    ctx.complete("MRV0001", fmt::format("Program {} placed in library {}.", object->name, shown(object_library)));
    return true;
}

// The parameters every compiler takes besides its object's, each once in the
// order the list first names it (it names a few twice). Made once: host-sim
// registers the compilers at every start, and looking for each keyword among
// those kept before took about 2 ms of a sanitized start.
const std::vector<std::string>& compile_keywords() {
    static const std::vector<std::string> keywords = [] {
        std::vector<std::string> kept;
        // Views are enough here because they point at string literals, which live as long as the
        // program.
        std::set<std::string_view> seen;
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
            // insert() reports true only for a keyword not seen before, so the second DBGVIEW is
            // dropped and the first keeps its place.
            if (seen.insert(k).second) kept.emplace_back(k);
        }
        return kept;
    }();
    return keywords;
}

// The object's keyword comes first and is the only required one. The shared list is the same for
// each compiler, so a keyword that means nothing to one of them is still accepted.
std::vector<ParamDef> compile_params(const Compiler& c) {
    std::vector<ParamDef> p = {{c.object_keyword, true}};
    for (const std::string& key : compile_keywords()) {
        // Keeps a keyword from being defined twice if a row's object keyword is also in the shared
        // list.
        if (key != c.object_keyword) p.push_back({key});
    }
    return p;
}

struct CompileRegistrations {
    CompileRegistrations() {
        for (const auto& c : kCompilers) {
            // The handler keeps this pointer long after the loop; it stays valid because
            // kCompilers has static storage.
            const Compiler* def = &c;
            register_command(
                CommandDef{c.name, compile_params(c), [def](CommandContext& ctx) { return compile(ctx, *def); }});
        }
        // Registered apart from the table because its source can only be a stream file, so SRCSTMF
        // is required and SRCFILE is not accepted.
        register_command(CommandDef{"CRTMRVPGM", {{"PGM", true}, {"SRCSTMF", true}, {"TEXT"}}, compile_stream});
    }
};
const CompileRegistrations registrations;

}  // namespace
}  // namespace hostsim::cl
