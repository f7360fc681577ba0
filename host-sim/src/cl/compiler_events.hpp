#pragma once
// What the host's compilers report about a compile: the records of the
// compiler event file (EVFEVENT) and, for the SQL precompilers, the generated
// source they leave in QTEMP. The simulated compilers find their diagnostics
// with rules (a message wherever a source line holds a given text), so every
// record comes from the source that was compiled.
//
// Event records are lines of space-separated fields: the record name, its
// version, then the record's fields; numbers are written zero-padded and
// names and message texts are preceded by their length in characters.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::cl::compiler {

// A message the compiler issues for every source line that holds `match`.
struct DiagnosticRule {
    std::string id;
    std::string text;
    std::uint16_t severity = 30;
    std::string match;
    bool precompiler = false;  // an SQL precompiler's message about the user's source
};

struct SourceMember {
    std::string name;  // LIB/FILE(MEMBER) as the compiler reports it
    std::vector<std::string> lines;
};

struct CompileRun {
    std::vector<std::string> events;
    std::vector<std::string> generated;  // a precompiler's output source
    std::uint16_t highest_severity = 0;
    std::size_t diagnostics = 0;
};

// Compiles `source` with the compiler named `command` (CRTBNDRPG, CRTSQLCI,
// ...). `generated_name` is the QTEMP member an SQL precompiler writes;
// `timestamp` is the 14-digit time of the compile.
CompileRun compile_source(std::string_view command, const SourceMember& source,
                          const std::vector<DiagnosticRule>& rules, const std::string& generated_name,
                          const std::string& timestamp);

// What the Morvane compiler (CRTMRVPGM, which compiles a stream file) prints:
// one line a diagnostic, "path:line:column: severity id: text" (severity
// information, warning or error), then a summary line.
struct Listing {
    std::vector<std::string> lines;
    std::uint16_t highest_severity = 0;
    std::size_t diagnostics = 0;
};
Listing morvane_listing(const std::string& path, const std::vector<std::string>& lines,
                        const std::vector<DiagnosticRule>& rules);

}  // namespace hostsim::cl::compiler
