/*
 * Builds event records as text and turns the reader's answer back into one short string. Each
 * builder returns a single record without a line end; text_of joins them into the text that the
 * reader takes. After the read, outcome gives either the message or a summary of the records, so a
 * whole test case can be compared as one string. The builders check nothing, which lets a test
 * write records the reader must refuse.
 */
#pragma once
// Event records written the way the compilers write them, for the reader tests.

#include "rudiv/src/compile_diagnostics/event_reader.hpp"
#include "rudiv/src/compile_diagnostics/records.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace compile_diagnostics_test {

inline constexpr const char* kStamp = "20260101120000";

inline std::string timestamp(int version = 0) { return fmt::format("TIMESTAMP {} {}", version, kStamp); }
inline std::string processor(int version = 0, int output = 0, int line_class = 1) {
    return fmt::format("PROCESSOR {} {:03} {}", version, output, line_class);
}
// The length is written before the name, as in "FILEID 0 001 000000 024 mylib/qrpglesrc(payroll)
// 20260101120000 0". It counts bytes while the reader counts characters, so names passed here
// should be ASCII.
inline std::string file_id(int version, int id, int include, const std::string& name, int flags = 0) {
    return fmt::format("FILEID {} {:03} {:06} {:03} {} {} {}", version, id, include, name.size(), name, kStamp, flags);
}
inline std::string file_end(int version, int id, std::uint64_t extent) {
    return fmt::format("FILEEND {} {:03} {:06}", version, id, extent);
}
// The start line is written twice, and the text length comes from text. For example, error(0, 1,
// 1, 3, 3) ends in "RNF7030 S 30 024 The name is not defined."
inline std::string error(int version, int id, int annotation, std::uint64_t start, std::uint64_t end,
                         const std::string& code = "RNF7030", int severity = 30,
                         const std::string& text = "The name is not defined.") {
    return fmt::format("ERROR {} {:03} {} {:06} {:06} 001 {:06} 005 {} S {:02} {:03} {}", version, id, annotation,
                       start, start, end, code, severity, text.size(), text);
}
inline std::string expansion(int input_id, std::uint64_t input_line, std::uint64_t first, std::uint64_t last) {
    return fmt::format("EXPANSION 0 {} {} {} 999 {} {}", input_id, input_line, input_line, first, last);
}

// The last record gets its line end too, because the reader refuses text without a final one.
inline std::string text_of(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// "<line>@<source>/<severity>/<code>" for located records, "-@<source>/..." otherwise.
inline std::string summary(const std::vector<rudiv::compile_diagnostics::CompileDiagnostic>& records) {
    std::string out;
    for (const auto& r : records) {
        if (!out.empty()) out += "; ";
        out += (r.located ? std::to_string(r.line) : std::string("-")) + "@" + r.source_identity.value_or("none") +
               "/" + r.severity + "/" + r.code;
    }
    return out;
}

// "ok: " and the summary of a report, or the reader's message.
inline std::string outcome(const rudiv::compile_diagnostics::DiagnosticsResult& r) {
    // A report without records gives just "ok: ", so an empty success still differs from any
    // failure.
    return r ? "ok: " + summary(r->records) : r.error();
}

}  // namespace compile_diagnostics_test
