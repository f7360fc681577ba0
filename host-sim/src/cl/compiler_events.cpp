/*
 * Simulates what a compiler reports: rules are searched for in source lines, and the finds become
 * event records or a printed listing. A profile chosen by command name decides the path. Without
 * SQL the source is scanned once; with SQL the generated source is built first, then the user's
 * source is scanned with the precompiler rules and the generated lines with the others. Records
 * are appended as the writer is called, so the order of calls is the order of the event file.
 * Lines and columns start at 1, and columns count characters, not bytes.
 */
#include "host-sim/src/cl/compiler_events.hpp"

#include <fmt/format.h>

#include <optional>

namespace hostsim::cl::compiler {
namespace {

enum class Language { Rpg, Cl, Cobol, C, Cpp };

struct Profile {
    std::string_view command;
    Language language;
    bool sql = false;
    bool opm_rpg = false;  // CRTRPGPGM counts one line more than the member has
};

// Names are compared exactly, so a command in lower case or one not listed here gives an empty run
// without even a TIMESTAMP record.
constexpr Profile kProfiles[] = {
    {"CRTRPGMOD", Language::Rpg},
    {"CRTBNDRPG", Language::Rpg},
    {"CRTCLMOD", Language::Cl},
    {"CRTBNDCL", Language::Cl},
    {"CRTCLPGM", Language::Cl},
    {"CRTCBLMOD", Language::Cobol},
    {"CRTBNDCBL", Language::Cobol},
    {"CRTCBLPGM", Language::Cobol},
    {"CRTCMOD", Language::C},
    {"CRTBNDC", Language::C},
    {"CRTCPPMOD", Language::Cpp},
    {"CRTBNDCPP", Language::Cpp},
    {"CRTRPGPGM", Language::Rpg, false, true},
    {"CRTSQLRPGI", Language::Rpg, true},
    {"CRTSQLCI", Language::C, true},
    {"CRTSQLCPPI", Language::Cpp, true},
    {"CRTSQLCBLI", Language::Cobol, true},
};

// File ids in the records, written as 001 and 999. ERROR, EXPANSION and FILEEND refer to a file by
// the id its FILEID gave, so the FILEID has to come first.
constexpr int kInput = 1;
constexpr int kOutput = 999;

bool c_family(Language l) { return l == Language::C || l == Language::Cpp; }

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: é is the
// bytes C3 A9 and counts once.
std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

char message_type(std::uint16_t severity) {
    if (severity == 0) return 'I';
    if (severity < 20) return 'W';
    if (severity < 30) return 'E';
    return 'S';
}

// Changes ASCII letters only and keeps the length, which sql_statement relies on when it tests the
// upper-case copy but cuts the original.
std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::vector<std::string> words_of(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        const auto start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

// The compiler's event file, record by record.
class EventWriter {
public:
    // Both arguments are kept by reference, so the vector and the timestamp must outlive the
    // writer.
    explicit EventWriter(std::vector<std::string>& out, const std::string& timestamp)
        : out_(out), timestamp_(timestamp) {}
    void timestamp() { out_.push_back("TIMESTAMP 0 " + timestamp_); }
    void processor(int version, int output) { out_.push_back(fmt::format("PROCESSOR {} {:03} 1", version, output)); }
    // The name's length in characters goes before it: LIB/SRC(A) as file 1 gives FILEID 0 001
    // 000000 010 LIB/SRC(A), then the timestamp and 0.
    void file_id(int version, int id, const std::string& name, bool temporary) {
        out_.push_back(fmt::format("FILEID {} {:03} {:06} {:03} {} {} {}", version, id, 0, characters(name), name,
                                   timestamp_, temporary ? 1 : 0));
    }
    void file_end(int version, int id, std::size_t extent) {
        out_.push_back(fmt::format("FILEEND {} {:03} {:06}", version, id, extent));
    }
    void expansion(std::size_t input_line, std::size_t first, std::size_t last) {
        out_.push_back(fmt::format("EXPANSION 0 {:03} {:06} {:06} {:03} {:06} {:06}", input_line ? kInput : 0,
                                   input_line, input_line, kOutput, first, last));
    }
    void error(int version, int id, std::size_t line, std::size_t column, const DiagnosticRule& rule) {
        // The end column is inclusive: a match of 3 characters at column 5 ends at 7.
        const auto end_column = column + std::max<std::size_t>(characters(rule.match), 1) - 1;
        out_.push_back(fmt::format("ERROR {} {:03} 1 {:06} {:06} {:03} {:06} {:03} {} {} {:02} {:03} {}", version, id,
                                   line, line, column, line, end_column, rule.id, message_type(rule.severity),
                                   rule.severity, characters(rule.text), rule.text));
    }

private:
    std::vector<std::string>& out_;
    const std::string& timestamp_;
};

struct Hit {
    std::size_t line;
    std::size_t column;
    // Points into the caller's vector of rules, which must outlive the hits and not be resized
    // meanwhile.
    const DiagnosticRule* rule;
};

// Every line holding a rule's text, in line order, for the compiler or the precompiler.
std::vector<Hit> find_diagnostics(const std::vector<std::string>& lines, const std::vector<DiagnosticRule>& rules,
                                  bool precompiler) {
    std::vector<Hit> hits;
    for (std::size_t i = 0; i < lines.size(); ++i)
        for (const auto& rule : rules) {
            // An empty match would be found at the start of every line, so such a rule is skipped.
            if (rule.precompiler != precompiler || rule.match.empty()) continue;
            // Only the first place in a line counts for a rule, and case matters. Several rules
            // can hit the same line and then come in rule order.
            if (const auto at = lines[i].find(rule.match); at != std::string::npos)
                hits.push_back({i + 1, characters(std::string_view(lines[i]).substr(0, at)) + 1, &rule});
        }
    return hits;
}

// A single-line embedded SQL statement from EXEC on, without its end marker.
std::optional<std::string> sql_statement(std::string_view line, Language language) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    const auto words = words_of(line);
    if (words.size() < 2 || upper(words[0]) != "EXEC" || upper(words[1]) != "SQL") return std::nullopt;
    const std::string_view end = language == Language::Cobol ? "END-EXEC." : ";";
    // The end marker must be on the same line as EXEC SQL; a statement spread over more lines is
    // left as ordinary source. "  exec sql COMMIT;" gives "exec sql COMMIT".
    if (!upper(line).ends_with(end)) return std::nullopt;
    return std::string(line.substr(0, line.size() - end.size()));
}

// The C code that carries out one statement, after its comment.
std::vector<std::string> c_statement_code(const std::string& statement, std::size_t number) {
    const auto w = words_of(upper(statement));
    const auto is = [&](std::initializer_list<std::string_view> expected) {
        if (w.size() != expected.size() + 2) return false;
        std::size_t i = 2;
        for (auto e : expected)
            if (w[i++] != e) return false;
        return true;
    };
    if (is({"INCLUDE", "SQLCA"})) return {"struct sqlca { long sqlcode; } sqlca;"};
    if (is({"BEGIN", "DECLARE", "SECTION"}) || is({"END", "DECLARE", "SECTION"})) return {};
    // Matching uses the upper-case words, but the C code needs names in the user's own case, so
    // they are taken from the unchanged statement. EXEC SQL VALUES 42 INTO :total has six words
    // and becomes total = 42; followed by a zero sqlcode.
    const auto original = words_of(statement);
    if (w.size() == 6 && w[2] == "VALUES" && w[4] == "INTO" && original[5].starts_with(":"))
        return {"{", "  " + original[5].substr(1) + " = " + original[3] + ";", "  sqlca.sqlcode = 0;", "}"};
    return {"{", fmt::format("  sqlca.sqlcode = sql_run({});", number), "}"};
}

struct Precompiled {
    std::vector<std::string> lines;
    struct Expansion {
        // first and last are 1-based lines of the generated source, both inclusive.
        std::size_t input_line, first, last;
    };
    std::vector<Expansion> expansions;
};

// The C and C++ precompiler comments each statement out between the lines
// /***$$$ and $$$***/ and adds the code that runs it; its event records leave
// out the code of the last statement.
Precompiled precompile_c(const std::vector<std::string>& source) {
    Precompiled out;
    std::size_t statements = 0, last_statement = 0;
    // The last statement has to be known in advance, since its code gets no expansion record.
    for (std::size_t i = 0; i < source.size(); ++i)
        if (sql_statement(source[i], Language::C)) last_statement = i + 1;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const auto statement = sql_statement(source[i], Language::C);
        if (!statement) {
            out.lines.push_back(source[i]);
            continue;
        }
        out.lines.push_back("/***$$$");
        out.expansions.push_back({i + 1, out.lines.size(), out.lines.size()});
        out.lines.push_back(*statement);
        out.lines.push_back("$$$***/");
        const auto first = out.lines.size();
        // Each statement takes a number, even one that yields no call: after INCLUDE SQLCA, a
        // COMMIT runs as sql_run(2).
        for (auto& code : c_statement_code(*statement, ++statements)) out.lines.push_back(std::move(code));
        if (i + 1 != last_statement) out.expansions.push_back({i + 1, first, out.lines.size()});
    }
    return out;
}

// The RPG and COBOL precompilers keep each statement as a comment and add the
// code that runs it after it.
Precompiled precompile_after(const std::vector<std::string>& source, Language language) {
    Precompiled out;
    std::size_t statements = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const auto statement = sql_statement(source[i], language);
        if (!statement) {
            out.lines.push_back(source[i]);
            continue;
        }
        ++statements;
        if (language == Language::Cobol) {
            // Six blanks put the star in column 7, which marks a comment in fixed-format COBOL.
            // END-EXEC. is not put back, whereas the RPG branch restores its semicolon.
            out.lines.push_back("      *" + *statement);
            out.lines.push_back("           MOVE 0 TO SQLCODE.");
            out.lines.push_back(fmt::format("           CALL 'SQLRUN' USING {}.", statements));
        } else {
            out.lines.push_back("// " + *statement + ";");
            out.lines.push_back("SQLCOD = 0;");
            out.lines.push_back(fmt::format("SQLRUN({});", statements));
        }
        out.expansions.push_back({i + 1, out.lines.size() - 1, out.lines.size()});
    }
    return out;
}

// QTEMP/F(ABC) gives ABC; a name without brackets comes back whole.
std::string member_of(const std::string& qualified) {
    const auto open = qualified.find('(');
    if (open == std::string::npos || !qualified.ends_with(')')) return qualified;
    return qualified.substr(open + 1, qualified.size() - open - 2);
}

// Adds to what the run already holds, so calling it for precompiler and then compiler hits gives
// the overall total and maximum.
void count(CompileRun& run, const std::vector<Hit>& hits) {
    for (const auto& h : hits) run.highest_severity = std::max(run.highest_severity, h.rule->severity);
    run.diagnostics += hits.size();
}

}  // namespace

CompileRun compile_source(std::string_view command, const SourceMember& source,
                          const std::vector<DiagnosticRule>& rules, const std::string& generated_name,
                          const std::string& timestamp) {
    CompileRun run;
    const Profile* profile = nullptr;
    for (const auto& p : kProfiles)
        if (p.command == command) profile = &p;
    if (!profile) return run;
    EventWriter events(run.events, timestamp);
    const int version = c_family(profile->language) ? 1 : 0;

    if (!profile->sql) {
        const auto hits = find_diagnostics(source.lines, rules, false);
        count(run, hits);
        events.timestamp();
        events.processor(version, 0);
        // A C or C++ compile that reported nothing writes its headers only.
        if (c_family(profile->language) && hits.empty()) return run;
        events.file_id(version, kInput, source.name, false);
        for (const auto& h : hits) events.error(version, kInput, h.line, h.column, *h.rule);
        events.file_end(version, kInput, source.lines.size() + (profile->opm_rpg ? 1 : 0));
        return run;
    }

    auto pre =
        c_family(profile->language) ? precompile_c(source.lines) : precompile_after(source.lines, profile->language);
    const auto pre_hits = find_diagnostics(source.lines, rules, true);
    // These hits carry line numbers of the generated source, so their records must name that
    // member and not the user's.
    const auto compiler_hits = find_diagnostics(pre.lines, rules, false);
    count(run, pre_hits);
    count(run, compiler_hits);
    events.timestamp();
    events.processor(0, kOutput);
    events.file_id(0, kOutput, generated_name, !c_family(profile->language));
    events.file_id(0, kInput, source.name, false);
    for (const auto& e : pre.expansions) events.expansion(e.input_line, e.first, e.last);
    for (const auto& h : pre_hits) events.error(0, kInput, h.line, h.column, *h.rule);
    if (c_family(profile->language)) {
        // The compiler of the generated member reports in a part of its own.
        events.timestamp();
        events.processor(1, 0);
        if (!compiler_hits.empty()) {
            // Id 001 now stands for the generated member, where the precompiler's part used it for
            // the user's source.
            events.file_id(1, kInput, generated_name, false);
            for (const auto& h : compiler_hits) events.error(1, kInput, h.line, h.column, *h.rule);
            events.file_end(1, kInput, pre.lines.size());
        }
    } else {
        events.file_end(0, kInput, source.lines.size());
        events.file_end(0, kOutput, pre.lines.size());
        events.processor(0, 0);
        // For RPG and COBOL too, id 001 is given anew, here to a member of EVFTEMPF01 named after
        // the generated one. The precompiler's files are closed before that.
        events.file_id(0, kInput, "QTEMP/EVFTEMPF01(" + member_of(generated_name) + ")", true);
        for (const auto& h : compiler_hits) events.error(0, kInput, h.line, h.column, *h.rule);
        events.file_end(0, kInput, pre.lines.size());
    }
    // The lines are moved out last because the records above still need their count.
    run.generated = std::move(pre.lines);
    return run;
}

Listing morvane_listing(const std::string& path, const std::vector<std::string>& lines,
                        const std::vector<DiagnosticRule>& rules) {
    Listing out;
    CompileRun run;
    const auto hits = find_diagnostics(lines, rules, false);
    count(run, hits);
    for (const auto& h : hits) {
        // Severity 10 prints warning and 20 prints error; unlike message_type, there is no further
        // step at 30.
        const char* severity = h.rule->severity >= 20 ? "error" : h.rule->severity > 0 ? "warning" : "information";
        out.lines.push_back(fmt::format("{}:{}:{}: {} {}: {}", path, h.line, h.column, severity, h.rule->id,
                                        h.rule->text));
    }
    out.highest_severity = run.highest_severity;
    out.diagnostics = run.diagnostics;
    // Written without hits too, as 0 diagnostic(s), highest severity 0.
    out.lines.push_back(fmt::format("{} diagnostic(s), highest severity {}.", out.diagnostics, out.highest_severity));
    return out;
}

}  // namespace hostsim::cl::compiler
