/*
 * Turns the event text of a collected SQL compile into one diagnostic report, with lines moved
 * back to the selected source where that can be proved. The text has a precompiler part, which
 * read the selected member and wrote a generated one, then a compiler part that read the generated
 * member. collect_diagnostics checks the snapshots, splits the text at the second TIMESTAMP,
 * gathers the precompiler records in a SqlProcessor, anchors generated lines to protected lines
 * and shifts compiler lines by that anchor. Without an SQL generated snapshot or a second part,
 * read_sql_event_chain does the work. A failed check gives an error string, not a partial report.
 */
#include "rudiv/src/compile_diagnostics/command/checks.hpp"
#include "rudiv/src/compile_diagnostics/eventf.hpp"
#include "rudiv/src/compile_diagnostics/sql/sql.hpp"

#include <algorithm>

namespace rudiv::compile_diagnostics::sql {
namespace {

using Failure = std::unexpected<std::string>;

// CR LF and a lone CR both become one LF, so "a\r\nb\rc" gives "a\nb\nc". Line counts can then
// rely on LF alone.
std::string normalized_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

// An unterminated last line still counts: "a\nb" and "a\nb\n" both give 2. Empty text has to
// return first because back() needs a character.
std::uint64_t lf_line_count(std::string_view text) {
    if (text.empty()) return 0;
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

// A blank line gives an empty view, which simply matches no keyword, so callers can probe a line
// without handling an error.
std::string_view first_word(std::string_view line) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    std::size_t i = 0;
    while (i < line.size() && space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !space(line[j])) ++j;
    return line.substr(i, j - i);
}

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// The precompiler's records between its descriptor and the compiler part.
std::expected<void, std::string> read_partial_record(SqlProcessor& processor, std::string_view rest) {
    constexpr std::string_view kPartial = "Unsupported partial SQL precompiler record.";
    auto keyword = eventf::read_field(rest);
    if (!keyword) return Failure(keyword.error());
    if (auto v = eventf::read_version(rest, 0); !v) return v;
    if (*keyword == "ERROR") {
        // Tested before parsing, so the list cannot grow past kMaxDiagnostics.
        if (processor.diagnostics.size() == kMaxDiagnostics) return Failure(std::string(kPartial));
        auto record = parse_error_record(rest);
        if (!record) return Failure(record.error());
        processor.diagnostics.push_back(std::move(*record));
        return {};
    }
    if (*keyword != "EXPANSION") return Failure(std::string(kPartial));
    auto n = eventf::read_numbers<6>(rest);
    if (!n) return Failure(n.error());
    if (auto end = eventf::expect_end(rest); !end) return end;
    const auto [input, a, b, output, f, l] = *n;
    // An expansion is tied either to one input line, given as an equal pair, or to no line, given
    // as three zeros. In the second case the stored input line is 0.
    const bool from_input = (input == kInputFileId && a == b) || (input == 0 && a == 0 && b == 0);
    if (!from_input || output != kOutputFileId || f < 1 || f > l)
        return Failure("Unsupported collected SQL expansion.");
    processor.expansions.push_back(SqlExpansion{b, f, l});
    return {};
}

}  // namespace

DiagnosticsResult collect_diagnostics(std::string_view text, const MemberIdentity& selected, std::string digest,
                                      std::uint64_t protected_line_count, std::string_view protected_snapshot,
                                      const std::optional<GeneratedInput>& generated, bool no_severe_messages) {
    using K = CompilerKind;
    if (!generated || (generated->kind != K::CrtSqlCI && generated->kind != K::CrtSqlCppI))
        return read_sql_event_chain(text, selected, std::move(digest), protected_line_count);

    // The two snapshots must be the ones that were protected and collected.
    if (text.empty() || text.size() > kMaxEventBytes || text.back() != '\n' ||
        protected_snapshot.size() > kMaxEventBytes || generated->text.size() > kMaxEventBytes ||
        !selected.is_native() || command::has_unsupported_c_source(protected_snapshot) ||
        command::has_unsupported_c_source(generated->text) || normalized_source_digest(protected_snapshot) != digest)
        return Failure("Unproved or oversized collected SQL source snapshots.");
    // The digest check above ties the protected snapshot to the text the caller locked. Both
    // snapshots are normalized before counting and anchoring so that their line numbers do not
    // depend on the line end style.
    const std::string p = normalized_line_ends(protected_snapshot);
    const std::string g = normalized_line_ends(generated->text);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) > kMaxEventLines ||
        lf_line_count(p) != protected_line_count)
        return Failure("Collected SQL source or event extent exceeds its proof.");
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        // The text was checked to end in LF, so find succeeds here. On npos the + 1 would wrap to
        // 0 and the loop would not advance.
        const auto end = text.find('\n', start) + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    for (auto line : lines)
        if (character_count(without_line_end(line)) > kMaxEventLineCharacters)
            return Failure("Collected SQL event record limit exceeded.");
    std::size_t compiler_part = 0;
    for (std::size_t i = 1; i < lines.size() && compiler_part == 0; ++i)
        if (first_word(lines[i]) == "TIMESTAMP") compiler_part = i;
    if (compiler_part == 0) return read_sql_event_chain(text, selected, std::move(digest), protected_line_count);

    // The descriptor names the generated member; the precompiler read the selected one.
    auto descriptor = parse_collected_records(text);
    if (!descriptor) return Failure(descriptor.error());
    if (!*descriptor) return Failure("Missing SQL generated input descriptor.");
    const MemberIdentity output_member = **descriptor;
    const std::string output_name = output_member.display();
    // Fewer than four lines ahead of the compiler part means that TIMESTAMP, PROCESSOR, output
    // FILEID and input FILEID cannot all be there. This must be settled before lines[2] and
    // lines[3] are read.
    if (!same_file_name(generated->qualified_name, output_name) || compiler_part < 4)
        return Failure("The generated snapshot is not the native SQL output.");
    auto output = parse_collected_file_identity(without_line_end(lines[2]), kOutputFileId);
    if (!output) return Failure(output.error());
    auto input = parse_collected_file_identity(without_line_end(lines[3]), kInputFileId);
    if (!input) return Failure(input.error());
    if (auto name = parse_member_name(input->name); !name || *name != selected || input->temporary)
        return Failure("Collected SQL input is not the protected selected source.");

    // The extent stays 0 here. The span limits used below come from the protected line count and
    // the anchor instead.
    SqlProcessor processor{{*output, *input}, {}, {}, kOutputFileId, 0};
    for (std::size_t i = 4; i < compiler_part; ++i)
        if (auto ok = read_partial_record(processor, without_line_end(lines[i])); !ok) return Failure(ok.error());
    auto anchor = anchor_generated_suffix(processor, p, g);
    if (!anchor) return Failure(anchor.error());

    // The compiler's part, read as a compile of the generated member.
    std::size_t offset = 0;
    // The entries of lines kept their line ends, so their sizes add up to the exact byte where the
    // compiler part begins.
    for (std::size_t i = 0; i < compiler_part; ++i) offset += lines[i].size();
    const auto compiler_text = text.substr(offset);
    // Both parts share one limit. Compiler ERROR records are counted before they are parsed, so an
    // oversized report is refused early.
    std::size_t messages = processor.diagnostics.size();
    for (std::size_t i = compiler_part; i < lines.size(); ++i) messages += first_word(lines[i]) == "ERROR";
    if (messages > kMaxDiagnostics) return Failure("Collected SQL message limit exceeded.");
    // The caller's statement that there were no severe messages is passed on only if the
    // precompiler part does not contradict it with an "error" record.
    bool precompiler_severe = false;
    for (const auto& d : processor.diagnostics) precompiler_severe = precompiler_severe || d.severity == "error";
    auto compiled = parse_eventf_records(generated->kind == K::CrtSqlCI ? K::CrtCMod : K::CrtCppMod, compiler_text,
                                         output_member, normalized_source_digest(g), anchor->generated_line_count, true,
                                         no_severe_messages && !precompiler_severe);
    if (!compiled) return Failure(compiled.error());

    const std::string selected_name = selected.display();
    std::vector<CompileDiagnostic> records;
    for (const auto& d : processor.diagnostics) {
        const SqlFileRecord* f = file_with_id(processor, d.source_id);
        CompileDiagnostic r{
            false, d.start_line, d.message_id, d.message_text, f ? std::optional(f->name) : std::nullopt, d.severity};
        if (d.annotation_class == 1 && d.start_line != 0) {
            const auto limit = f && f->file_id == kInputFileId ? protected_line_count : anchor->generated_line_count;
            if (!f || d.end_line < d.start_line || d.end_line > limit)
                return Failure("Unproved collected SQL diagnostic span.");
            if (f->file_id == kInputFileId) {
                r.located = true;
                r.source_identity = selected_name;
            }
        }
        records.push_back(std::move(r));
    }
    for (auto& r : compiled->records) {
        if (r.source_identity && same_file_name(*r.source_identity, output_name)) {
            if (r.located && anchor->generated_suffix_line <= r.line && r.line <= anchor->generated_line_count) {
                r.line = r.line + anchor->protected_suffix_line - anchor->generated_suffix_line;
                r.source_identity = selected_name;
            } else {
                // Ahead of the anchor no source line is proved, so the record keeps its generated
                // line and file name but loses its located mark.
                r.located = false;
            }
        }
        records.push_back(std::move(r));
    }
    return CompileDiagnosticReport{selected_name, std::move(digest), std::move(records)};
}

}  // namespace rudiv::compile_diagnostics::sql
