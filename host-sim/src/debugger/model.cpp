#include "host-sim/src/debugger/model.hpp"

#include "host-sim/src/config/strict_json.hpp"
#include "host-sim/src/state/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace hostsim::debugger {
namespace {

std::string upper_name(std::string s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

bool valid_name(std::string_view s) {
    if (s.empty() || s.size() > 10) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '$' || c == '@' || c == '_';
    });
}

std::expected<std::string, std::string> object_name(config::ObjectReader& r, std::string_view key, bool required) {
    auto s = r.string(key);
    if (!s) {
        if (!r.ok()) return std::unexpected(r.error());
        if (required) return std::unexpected(fmt::format("{}.{} is required", r.path(), key));
        return std::string();
    }
    auto name = upper_name(*s);
    if (!valid_name(name)) return std::unexpected(fmt::format("{}.{} \"{}\" is not an object name", r.path(), key, *s));
    return name;
}

std::expected<SourceMember, std::string> source_member(const boost::json::value& v, const std::string& path) {
    config::ObjectReader r(v, path);
    SourceMember m;
    auto lib = object_name(r, "library", true);
    auto file = lib ? object_name(r, "file", true) : lib;
    auto member = file ? object_name(r, "member", true) : file;
    if (!member) return std::unexpected(member.error());
    m.library = *lib;
    m.file = *file;
    m.member = *member;
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return m;
}

// The compiler code a view of a module of this attribute carries.
std::uint32_t compiler_for(std::string_view attribute, bool ile) {
    if (attribute == "CLP") return kOpmCompiler;
    if (attribute == "CLLE") return 0x60000;
    if (attribute == "RPG" || attribute == "RPG38") return 0x170001;
    if (attribute == "RPGLE" || attribute == "SQLRPGLE") return 0x170002;
    if (attribute == "C" || attribute == "CLE") return 0x50000;
    if (attribute == "CPPLE" || attribute == "CPP") return 0x50001;
    if (attribute == "CBL") return 0x70000;
    if (attribute == "CBLLE") return 0x70001;
    return ile ? 0x170002 : kOpmCompiler;
}

std::expected<View, std::string> parse_view(const boost::json::value& v, const std::string& path, state::State& st) {
    config::ObjectReader r(v, path);
    View view;
    view.id = r.string("id").value_or("");
    auto kind = r.string("kind").value_or("SOURCE");
    if (kind == "SOURCE") view.kind = ViewKind::Source;
    else if (kind == "LISTING") view.kind = ViewKind::Listing;
    else r.fail(path + ".kind must be SOURCE or LISTING");
    view.text = r.string("text").value_or("");
    if (auto n = r.integer("compiler", 0, 0xFFFFFFFF)) view.compiler = static_cast<std::uint32_t>(*n);
    if (auto b = r.boolean("main")) view.has_main = *b;
    if (auto lines = r.strings("lines")) view.lines = std::move(*lines);
    if (const auto* m = r.value("member")) {
        auto member = source_member(*m, path + ".member");
        if (!member) return std::unexpected(member.error());
        view.member = *member;
        auto records = st.read_records(member->library, member->file, member->member);
        if (records.empty() && !st.member_exists(member->library, member->file, member->member)) {
            return std::unexpected(fmt::format("{}.member {}/{}({}) does not exist", path, member->library,
                                               member->file, member->member));
        }
        for (auto& rec : records) {
            auto line = rec.srcdta;
            while (!line.empty() && line.back() == ' ') line.pop_back();
            view.lines.push_back(std::move(line));
        }
    }
    // Generated text: `lines` lines of `width` characters each, numbered, for
    // views far larger than a configuration would spell out.
    if (auto* g = r.object("generate")) {
        const boost::json::value gr_value(*g);
        config::ObjectReader gr(gr_value, path + ".generate");
        auto count = gr.integer("lines", 1, 1000000).value_or(1);
        auto width = gr.integer("width", 16, 4096).value_or(80);
        auto prefix = gr.string("text").value_or("GENERATED");
        if (auto done = gr.finish(); !done) return std::unexpected(done.error());
        view.lines.reserve(static_cast<std::size_t>(count));
        for (std::int64_t i = 1; i <= count; ++i) {
            auto line = fmt::format("{:06} {} {}", i, prefix, i);
            line.resize(static_cast<std::size_t>(width), i % 7 == 0 ? '=' : ' ');
            view.lines.push_back(std::move(line));
        }
    }
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    if (view.lines.empty()) return std::unexpected(path + " has no lines");
    return view;
}

std::expected<Statement, std::string> parse_statement(const boost::json::value& v, const std::string& path) {
    config::ObjectReader r(v, path);
    Statement s;
    auto line = r.integer("line", 1, 0x7FFFFFFF);
    if (!line) return std::unexpected(r.ok() ? path + ".line is required" : r.error());
    s.line = static_cast<std::uint32_t>(*line);
    int kinds = 0;
    if (auto t = r.string("assign")) {
        ++kinds;
        s.kind = StatementKind::Assign;
        s.target = *t;
        if (auto x = r.string("value")) s.value = *x;
        else if (auto f = r.string("from")) s.from = *f;
        else if (auto a = r.integer("add", INT32_MIN, INT32_MAX)) s.add = *a;
        else r.fail(path + " assigns neither value, from nor add");
    }
    if (auto c = r.string("call")) {
        ++kinds;
        s.kind = StatementKind::Call;
        s.target = upper_name(*c);
        if (auto args = r.strings("arguments")) s.arguments = *args;
    }
    if (auto ret = r.boolean("return")) {
        ++kinds;
        s.kind = StatementKind::Return;
        (void)ret;
    }
    if (auto j = r.integer("jump", 1, 0x7FFFFFFF)) {
        ++kinds;
        s.kind = StatementKind::Jump;
        s.to_line = static_cast<std::uint32_t>(*j);
    }
    if (auto* loop = r.object("loop")) {
        ++kinds;
        const boost::json::value lr_value(*loop);
        config::ObjectReader lr(lr_value, path + ".loop");
        s.kind = StatementKind::Loop;
        s.count = static_cast<std::uint32_t>(lr.integer("count", 1, 100000000).value_or(1));
        s.to_line = static_cast<std::uint32_t>(lr.integer("to", 1, 0x7FFFFFFF).value_or(1));
        if (auto done = lr.finish(); !done) return std::unexpected(done.error());
    }
    if (auto* raise = r.object("raise")) {
        ++kinds;
        const boost::json::value rr_value(*raise);
        config::ObjectReader rr(rr_value, path + ".raise");
        s.kind = StatementKind::Raise;
        s.message_id = rr.string("id").value_or("MCH1211");
        s.message_text = rr.string("text").value_or("Attempt made to divide by zero for fixed point operation.");
        if (auto done = rr.finish(); !done) return std::unexpected(done.error());
    }
    if (auto ms = r.integer("run", 1, 3600000)) {
        ++kinds;
        s.kind = StatementKind::Run;
        s.milliseconds = static_cast<std::uint32_t>(*ms);
    }
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    if (kinds > 1) return std::unexpected(path + " does more than one thing");
    return s;
}

std::expected<Procedure, std::string> parse_procedure(const boost::json::value& v, const std::string& path,
                                                      const std::vector<View>& views) {
    config::ObjectReader r(v, path);
    Procedure p;
    auto name = r.string("name");
    if (!name) return std::unexpected(r.ok() ? path + ".name is required" : r.error());
    p.name = upper_name(*name);
    if (const auto* view = r.value("view")) {
        if (view->is_int64() && view->as_int64() >= 0 && static_cast<std::size_t>(view->as_int64()) < views.size()) {
            p.view = static_cast<std::size_t>(view->as_int64());
        } else if (view->is_string()) {
            auto it = std::find_if(views.begin(), views.end(), [&](const View& x) { return x.id == view->as_string(); });
            if (it == views.end()) return std::unexpected(path + ".view names no view of the module");
            p.view = static_cast<std::size_t>(it - views.begin());
        } else {
            return std::unexpected(path + ".view must be a view index or id");
        }
    }
    if (auto params = r.strings("parameters")) {
        for (auto& x : *params) p.parameters.push_back(upper_name(x));
    }
    if (auto* vars = r.array("variables")) {
        for (std::size_t i = 0; i < vars->size(); ++i) {
            auto d = parse_decl((*vars)[i], fmt::format("{}.variables[{}]", path, i));
            if (!d) return std::unexpected(d.error());
            // Names keep their case (C's are case-sensitive); lookups fold it.
            p.variables.push_back(std::move(*d));
        }
    }
    if (auto* stmts = r.array("statements")) {
        for (std::size_t i = 0; i < stmts->size(); ++i) {
            auto s = parse_statement((*stmts)[i], fmt::format("{}.statements[{}]", path, i));
            if (!s) return std::unexpected(s.error());
            p.statements.push_back(std::move(*s));
        }
    }
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    const auto& lines = views[p.view].lines;
    std::set<std::uint32_t> seen;
    for (const auto& s : p.statements) {
        if (s.line > lines.size()) return std::unexpected(fmt::format("{}: statement line {} beyond the view", path, s.line));
        if (!seen.insert(s.line).second) {
            return std::unexpected(fmt::format("{}: two statements on line {}", path, s.line));
        }
    }
    for (const auto& s : p.statements) {
        if ((s.kind == StatementKind::Jump || s.kind == StatementKind::Loop) && !seen.count(s.to_line)) {
            return std::unexpected(fmt::format("{}: line {} jumps to line {}, which holds no statement", path,
                                               s.line, s.to_line));
        }
    }
    for (const auto& name_of : p.parameters) {
        if (std::none_of(p.variables.begin(), p.variables.end(),
                         [&](const VariableDecl& d) { return upper_name(d.name) == name_of; })) {
            return std::unexpected(fmt::format("{}: parameter {} is no variable", path, name_of));
        }
    }
    if (p.statements.empty()) return std::unexpected(path + " has no statements");
    return p;
}

std::expected<Module, std::string> parse_module(const boost::json::value& v, const std::string& path,
                                                const std::string& program_library, const std::string& attribute,
                                                bool ile, state::State& st) {
    config::ObjectReader r(v, path);
    Module m;
    auto name = object_name(r, "name", true);
    if (!name) return std::unexpected(name.error());
    m.name = *name;
    auto lib = object_name(r, "library", false);
    if (!lib) return std::unexpected(lib.error());
    m.library = lib->empty() ? program_library : *lib;
    m.pcml = r.string("pcml").value_or("");
    if (auto n = r.integer("pcmlCcsid", 1, 65535)) m.pcml_ccsid = static_cast<std::uint32_t>(*n);
    if (const auto* s = r.value("source")) {
        auto member = source_member(*s, path + ".source");
        if (!member) return std::unexpected(member.error());
        m.source = *member;
    }
    auto* views = r.array("views");
    if (!views || views->empty()) return std::unexpected(r.ok() ? path + ".views is required" : r.error());
    for (std::size_t i = 0; i < views->size(); ++i) {
        auto view = parse_view((*views)[i], fmt::format("{}.views[{}]", path, i), st);
        if (!view) return std::unexpected(view.error());
        if (view->compiler == 0) view->compiler = compiler_for(attribute, ile);
        m.views.push_back(std::move(*view));
    }
    auto* procs = r.array("procedures");
    if (procs) {
        for (std::size_t i = 0; i < procs->size(); ++i) {
            auto p = parse_procedure((*procs)[i], fmt::format("{}.procedures[{}]", path, i), m.views);
            if (!p) return std::unexpected(p.error());
            m.procedures.push_back(std::move(*p));
        }
    }
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return m;
}

std::expected<Program, std::string> parse_program(const boost::json::value& v, const std::string& path,
                                                  state::State& st) {
    config::ObjectReader r(v, path);
    Program p;
    auto lib = object_name(r, "library", true);
    auto name = lib ? object_name(r, "name", true) : lib;
    if (!name) return std::unexpected(name.error());
    p.library = *lib;
    p.name = *name;
    auto type = r.string("type").value_or("*PGM");
    if (type == "*SRVPGM") p.service_program = true;
    else if (type != "*PGM") r.fail(path + ".type must be *PGM or *SRVPGM");
    auto model = r.string("model").value_or("ILE");
    if (model == "OPM") p.ile = false;
    else if (model != "ILE") r.fail(path + ".model must be ILE or OPM");
    p.attribute = upper_name(r.string("attribute").value_or(p.ile ? "RPGLE" : "CLP"));
    p.text = r.string("text").value_or("");
    if (auto n = r.integer("minParameters", 0, 65535)) p.min_parameters = static_cast<std::uint32_t>(*n);
    if (auto n = r.integer("maxParameters", 0, 65535)) p.max_parameters = static_cast<std::uint32_t>(*n);
    auto entry = object_name(r, "entryModule", false);
    if (!entry) return std::unexpected(entry.error());
    p.entry_module = *entry;
    p.entry_procedure = upper_name(r.string("entryProcedure").value_or(""));
    if (const auto* s = r.value("source")) {
        auto member = source_member(*s, path + ".source");
        if (!member) return std::unexpected(member.error());
        p.source = *member;
    }
    auto* modules = r.array("modules");
    if (!modules || modules->empty()) return std::unexpected(r.ok() ? path + ".modules is required" : r.error());
    for (std::size_t i = 0; i < modules->size(); ++i) {
        auto m = parse_module((*modules)[i], fmt::format("{}.modules[{}]", path, i), p.library, p.attribute, p.ile, st);
        if (!m) return std::unexpected(m.error());
        p.modules.push_back(std::move(*m));
    }
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    if (!p.ile && p.modules.size() != 1) return std::unexpected(path + ": an OPM program has exactly one module");
    if (p.ile && p.entry_module.empty() && !p.service_program) p.entry_module = p.modules.front().name;
    if (!p.entry_module.empty() && !p.module(p.entry_module)) {
        return std::unexpected(path + ".entryModule names no module of the program");
    }
    // View ids are unique within the host: a stop names its view by id alone.
    for (auto& m : p.modules) {
        for (std::size_t i = 0; i < m.views.size(); ++i) {
            auto& view = m.views[i];
            if (view.id.empty()) {
                view.id = fmt::format("{}/{}/{}:{}{}", p.library, p.name, m.name,
                                      view.kind == ViewKind::Source ? "SOURCE" : "LISTING", i == 0 ? "" : fmt::format("{}", i));
            }
        }
    }
    return p;
}

std::expected<JobDecl, std::string> parse_job(const boost::json::value& v, const std::string& path) {
    config::ObjectReader r(v, path);
    JobDecl j;
    auto number = r.string("number");
    auto user = r.string("user");
    auto name = r.string("name");
    auto program = r.string("program");
    if (!number || !user || !name || !program) {
        return std::unexpected(r.ok() ? path + " needs number, user, name and program" : r.error());
    }
    j.number = *number;
    j.user = upper_name(*user);
    j.name = upper_name(*name);
    j.program = upper_name(*program);
    if (j.number.size() != 6 || !std::all_of(j.number.begin(), j.number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(path + ".number must be six digits");
    }
    if (!valid_name(j.user) || !valid_name(j.name)) return std::unexpected(path + ": user and name must be names");
    if (auto n = r.integer("ccsid", 1, 65535)) j.ccsid = static_cast<std::uint32_t>(*n);
    if (auto b = r.boolean("active")) j.active = *b;
    if (auto params = r.strings("parameters")) j.parameters = *params;
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return j;
}

}  // namespace

const Module* Program::module(const std::string& n) const {
    for (const auto& m : modules) {
        if (m.name == n) return &m;
    }
    return nullptr;
}

std::pair<const Module*, const Procedure*> Program::entry() const {
    const Module* m = entry_module.empty() ? &modules.front() : module(entry_module);
    if (!m || m->procedures.empty()) return {m, nullptr};
    if (!entry_procedure.empty()) {
        for (const auto& p : m->procedures) {
            if (p.name == entry_procedure) return {m, &p};
        }
        return {m, nullptr};
    }
    return {m, &m->procedures.front()};
}

std::shared_ptr<const Program> Model::find(const std::string& library, const std::string& name) const {
    for (const auto& p : programs) {
        if (p->library == library && p->name == name) return p;
    }
    return nullptr;
}

std::pair<const Module*, const Procedure*> Model::procedure(const Program& p, const std::string& name) const {
    auto [entry_module, entry_proc] = p.entry();
    if (entry_module) {
        for (const auto& proc : entry_module->procedures) {
            if (proc.name == name) return {entry_module, &proc};
        }
    }
    for (const auto& m : p.modules) {
        for (const auto& proc : m.procedures) {
            if (proc.name == name) return {&m, &proc};
        }
    }
    return {nullptr, nullptr};
}

std::expected<Model, std::string> parse_model(const boost::json::value* programs, const boost::json::value* jobs,
                                              state::State& st) {
    Model model;
    std::set<std::string> view_ids;
    if (programs) {
        if (!programs->is_array()) return std::unexpected("programs must be an array");
        const auto& a = programs->as_array();
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto p = parse_program(a[i], fmt::format("programs[{}]", i), st);
            if (!p) return std::unexpected(p.error());
            if (model.find(p->library, p->name)) {
                return std::unexpected(fmt::format("programs[{}]: {} is defined twice", i, p->qualified()));
            }
            for (const auto& m : p->modules) {
                for (const auto& view : m.views) {
                    if (!view_ids.insert(view.id).second) {
                        return std::unexpected(fmt::format("programs[{}]: view id {} is used twice", i, view.id));
                    }
                }
            }
            model.programs.push_back(std::make_shared<const Program>(std::move(*p)));
        }
    }
    // Calls name procedures of the same program or programs of the model.
    for (const auto& p : model.programs) {
        for (const auto& m : p->modules) {
            for (const auto& proc : m.procedures) {
                for (const auto& s : proc.statements) {
                    if (s.kind != StatementKind::Call) continue;
                    auto slash = s.target.find('/');
                    bool known = slash == std::string::npos
                                     ? model.procedure(*p, s.target).second != nullptr
                                     : model.find(s.target.substr(0, slash), s.target.substr(slash + 1)) != nullptr;
                    if (!known) {
                        return std::unexpected(fmt::format("{} {}: line {} calls {}, which the model does not have",
                                                           p->qualified(), proc.name, s.line, s.target));
                    }
                }
            }
        }
    }
    if (jobs) {
        if (!jobs->is_array()) return std::unexpected("debugJobs must be an array");
        const auto& a = jobs->as_array();
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto j = parse_job(a[i], fmt::format("debugJobs[{}]", i));
            if (!j) return std::unexpected(j.error());
            auto slash = j->program.find('/');
            if (slash == std::string::npos || !model.find(j->program.substr(0, slash), j->program.substr(slash + 1))) {
                return std::unexpected(fmt::format("debugJobs[{}].program names no program of the model", i));
            }
            model.jobs.push_back(std::move(*j));
        }
    }
    return model;
}

}  // namespace hostsim::debugger
