#pragma once
// The program model the debug server and the program-information APIs
// answer from: programs (PGM or SRVPGM, OPM or ILE) with their attribute,
// parameter counts, entry module, interface documents and recorded source;
// their modules with compiled views (SOURCE or LISTING) and procedures;
// procedures written in a small statement language over typed variables.
//
// The model is read from the configuration (`programs`, `debugJobs`, see
// host-sim/README.md) once at start and does not change afterwards; what
// runs (jobs, activations, variable values) lives in the debug jobs.

#include "host-sim/src/debugger/values.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hostsim::state {
class State;
}

namespace hostsim::debugger {

enum class ViewKind : std::uint32_t { Source = 1, Listing = 2 };

// The compiler codes a view carries (the OPM compiler's is fixed by the host).
inline constexpr std::uint32_t kOpmCompiler = 0x60001;

struct SourceMember {
    std::string library;
    std::string file;
    std::string member;
    bool empty() const { return member.empty(); }
};

struct View {
    std::string id;  // the debug server's name of the view
    ViewKind kind = ViewKind::Source;
    std::string text;  // its description
    std::uint32_t compiler = 0;  // the compiler (language) code of the view and of its frames
    bool has_main = false;
    // The text as it was compiled. A view compiled from a member keeps the
    // member it came from, so that a later change of the member is noticed.
    std::vector<std::string> lines;
    SourceMember member;
};

enum class StatementKind { Plain, Assign, Call, Return, Jump, Loop, Raise, Run };

struct Statement {
    std::uint32_t line = 0;
    StatementKind kind = StatementKind::Plain;
    std::string target;       // Assign: variable path; Call: procedure or LIB/PGM
    std::string value;        // Assign: literal text (as the host formats it)
    std::string from;         // Assign: another variable's path
    std::optional<std::int64_t> add;  // Assign: numeric increment
    std::uint32_t to_line = 0;        // Jump, Loop: the line to go to
    std::uint32_t count = 0;          // Loop: how often the jump is taken per activation
    std::string message_id;           // Raise
    std::string message_text;         // Raise
    std::uint32_t milliseconds = 0;   // Run
    std::vector<std::string> arguments;  // Call: variables passed by reference
};

struct Procedure {
    std::string name;
    std::size_t view = 0;  // index into the module's views: where its statements stand
    std::vector<std::string> parameters;  // variables bound to the entry parameters, in order
    std::vector<VariableDecl> variables;
    std::vector<Statement> statements;  // in execution order
};

struct Module {
    std::string name;
    std::string library;
    std::string pcml;  // program interface document, empty when none
    std::uint32_t pcml_ccsid = 1208;
    SourceMember source;  // where the module was compiled from
    std::vector<View> views;
    std::vector<Procedure> procedures;
};

struct Program {
    std::string library;
    std::string name;
    bool service_program = false;  // *SRVPGM
    bool ile = true;
    std::string attribute;  // RPGLE, CLLE, CLP, ...
    std::string text;
    std::optional<std::uint32_t> min_parameters;  // absent: not known
    std::optional<std::uint32_t> max_parameters;
    std::string entry_module;  // empty for OPM programs
    std::string entry_procedure;
    SourceMember source;  // the source the object records as its origin
    std::vector<Module> modules;

    std::uint32_t kind() const { return service_program ? 1 : 0; }
    std::string type() const { return service_program ? "*SRVPGM" : "*PGM"; }
    std::string qualified() const { return library + "/" + name; }
    const Module* module(const std::string& name) const;
    // The module and procedure a call of this program starts in.
    std::pair<const Module*, const Procedure*> entry() const;
};

// A job that runs before any debugger comes: attach targets.
struct JobDecl {
    std::string number;
    std::string user;
    std::string name;
    std::uint32_t ccsid = 37;
    std::string program;  // LIB/PGM it runs
    bool active = true;
    std::vector<std::string> parameters;  // hex of the entry parameters it was called with
};

struct Model {
    std::vector<std::shared_ptr<const Program>> programs;
    std::vector<JobDecl> jobs;

    std::shared_ptr<const Program> find(const std::string& library, const std::string& name) const;
    // A procedure of a program by name (the entry module's first).
    std::pair<const Module*, const Procedure*> procedure(const Program& p, const std::string& name) const;
};

// Reads `programs` and `debugJobs` of the configuration (either may be
// absent). Views compiled from members read the members from `state`.
std::expected<Model, std::string> parse_model(const boost::json::value* programs, const boost::json::value* jobs,
                                              state::State& state);

}  // namespace hostsim::debugger
