/*
 * Reads a single SQL event text as a chain of processors and reports its diagnostics against the
 * selected source. ChainReader appends records to the newest processor and enforces their order.
 * After that, prove_chain shows that the first input is the protected source and that each later
 * input is the output before it. Only then does chain_diagnostic carry spans back through the
 * expansion maps. The order matters, because check_expansion_map fills in the output_extent that
 * the later steps compare against. One refused record or unproved link discards the whole report.
 */
#include "rudiv/src/compile_diagnostics/eventf.hpp"
#include "rudiv/src/compile_diagnostics/sql/sql.hpp"

namespace rudiv::compile_diagnostics::sql {
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::size_t kMaxProcessors = 16;
constexpr std::size_t kMaxFiles = 128;
constexpr std::uint64_t kMaxProtectedLines = 262144;

// The records of one event text, appended processor by processor.
class ChainReader {
public:
    // Expects the keyword and version to have been consumed already. Records other than PROCESSOR
    // belong to the latest processor, so none may come before the first one. A second TIMESTAMP is
    // refused here, which is why a collected text has to be split before it reaches this reader.
    std::expected<void, std::string> record(std::string_view keyword, std::string_view rest) {
        if (keyword == "PROCESSOR") return processor(rest);
        if (chain_.empty()) return Failure("SQL event precedes its processor.");
        auto& p = chain_.back();
        if (keyword == "ERROR") return error(p, rest);
        if (keyword == "FILEID") return file_id(p, rest);
        if (keyword == "FILEEND") return file_end(p, rest);
        if (keyword == "EXPANSION") return expansion(p, rest);
        return Failure("Unsupported SQL compiler event record.");
    }

    std::vector<SqlProcessor>& chain() { return chain_; }

private:
    std::expected<void, std::string> processor(std::string_view rest) {
        auto n = eventf::read_numbers<2>(rest);
        if (!n) return Failure(n.error());
        if (auto end = eventf::expect_end(rest); !end) return end;
        const auto [output, line_class] = *n;
        // An output id of 0 stands for a processor that writes no output.
        if (chain_.size() == kMaxProcessors || (output != 0 && output != kOutputFileId) || line_class != 1)
            return Failure("Unsupported SQL processor chain.");
        if (!chain_.empty()) {
            // A further processor needs an output to read, so the previous one must have written
            // one. Its expansion map is checked now because its records are complete, and this
            // also sets the extent that the next input must match. The last processor has no
            // successor and is checked by read_sql_event_chain.
            if (chain_.back().output_file_id != kOutputFileId) return Failure("Unsupported SQL processor chain.");
            if (auto ok = check_expansion_map(chain_.back()); !ok) return ok;
        }
        chain_.push_back(SqlProcessor{{}, {}, {}, output, 0});
        return {};
    }

    std::expected<void, std::string> error(SqlProcessor& p, std::string_view rest) {
        // The count runs over the whole chain, not per processor, so the final report stays within
        // kMaxDiagnostics.
        if (errors_ == kMaxDiagnostics) return Failure("Unsupported SQL compiler diagnostic.");
        auto record = parse_error_record(rest);
        if (!record) return Failure(record.error());
        ++errors_;
        p.diagnostics.push_back(std::move(*record));
        return {};
    }

    std::expected<void, std::string> file_id(SqlProcessor& p, std::string_view rest) {
        auto n = eventf::read_numbers<3>(rest);
        if (!n) return Failure(n.error());
        const auto [id, include_line, name_length] = *n;
        if (name_length < 1 || name_length > 256 || p.files.size() == kMaxFiles)
            return Failure("Unsupported SQL file identity.");
        auto name = eventf::read_counted_text(rest, name_length);
        if (!name) return Failure(name.error());
        auto stamp = eventf::read_field(rest);
        if (!stamp) return Failure(stamp.error());
        auto flags = eventf::read_number(rest);
        if (!flags) return Failure(flags.error());
        if (auto end = eventf::expect_end(rest); !end) return end;
        // A processor with an output must name that output first and its input afterwards. One
        // without an output may name only its input.
        const std::uint64_t first_expected = p.output_file_id == 0 ? kInputFileId : p.output_file_id;
        // File records must come before the processor's diagnostics and expansions, and an id may
        // occur once. Later lookups by id therefore have one possible answer.
        const bool refused = !eventf::is_timestamp(*stamp) || *flags > 1 || has_control_character(*name) ||
                             include_line != 0 ||
                             !(id == kInputFileId || (id == kOutputFileId && p.output_file_id == kOutputFileId)) ||
                             file_with_id(p, id) || !p.diagnostics.empty() || !p.expansions.empty() ||
                             (p.files.empty() && id != first_expected);
        if (refused) return Failure("Unsupported or ambiguous SQL file lifecycle.");
        p.files.push_back(SqlFileRecord{0, std::nullopt, std::string(*name), std::string(*stamp), id, *flags == 1});
        return {};
    }

    std::expected<void, std::string> file_end(SqlProcessor& p, std::string_view rest) {
        auto n = eventf::read_numbers<2>(rest);
        if (!n) return Failure(n.error());
        if (auto end = eventf::expect_end(rest); !end) return end;
        auto* file = file_with_id(p, (*n)[0]);
        if (!file) return Failure("Unknown SQL file end.");
        if (file->closed) return Failure("Duplicate SQL file end.");
        // A file is closed once, and its line count is known only from here on. An input that
        // stays open is refused by check_expansion_map.
        file->closed = 1;
        file->line_count = (*n)[1];
        return {};
    }

    std::expected<void, std::string> expansion(SqlProcessor& p, std::string_view rest) {
        auto n = eventf::read_numbers<6>(rest);
        if (!n) return Failure(n.error());
        if (auto end = eventf::expect_end(rest); !end) return end;
        const auto [input_id, a, b, output_id, f, l] = *n;
        constexpr std::string_view kRange = "Unsupported SQL expansion range.";
        if (p.output_file_id != kOutputFileId || b != a || output_id != kOutputFileId || (input_id == 0 && a != 0) ||
            (input_id != 0 && input_id != kInputFileId) || f == 0 || f > l)
            return Failure(std::string(kRange));
        const auto* input = file_with_id(p, kInputFileId);
        if (!input) return Failure("Missing SQL processor input.");
        // Expansions must arrive while the input is still open and after both files are named. One
        // that follows the input's FILEEND is refused.
        if (input->closed || !file_with_id(p, kOutputFileId)) return Failure(std::string(kRange));
        p.expansions.push_back(SqlExpansion{a, f, l});
        return {};
    }

    std::vector<SqlProcessor> chain_;
    std::size_t errors_ = 0;
};

// Every step of the chain proved: it starts at the protected selected source,
// each input is the previous output, and no output reuses a name.
std::expected<void, std::string> prove_chain(const std::vector<SqlProcessor>& chain, const MemberIdentity& selected,
                                             std::uint64_t protected_line_count) {
    const std::string selected_name = selected.display();
    for (std::size_t k = 0; k < chain.size(); ++k) {
        const auto& p = chain[k];
        const auto* input = file_with_id(p, kInputFileId);
        if (!input) return Failure("Missing SQL processor input.");
        if (!input->closed || !input->line_count) return Failure("Unclosed SQL processor input.");
        // The count that closed the input is the value to be proved: against the protected source
        // for the first processor, and against the previous output's computed extent for later
        // ones.
        const auto n = *input->line_count;
        if (k > 0) {
            const auto* prior = file_with_id(chain[k - 1], chain[k - 1].output_file_id);
            if (!prior) return Failure("Missing prior SQL output.");
            // Differing names are accepted only through the special bridge, and the extents must
            // agree in either case. If the previous step computed 14 output lines, this input must
            // have closed with 14.
            if ((!same_file_name(input->name, prior->name) && !proves_processor_bridge(chain[k - 1], p)) ||
                chain[k - 1].output_extent != n)
                return Failure("Unproved SQL processor identity or extent bridge.");
        } else {
            // A temporary file is refused even if its name and line count match the selected
            // member.
            auto name = parse_member_name(input->name);
            if (!name || *name != selected || n != protected_line_count || input->temporary)
                return Failure("The SQL pipeline input is not the protected selected source.");
        }
        // An output may have neither the name of the selected source nor that of an earlier
        // output. Otherwise one name would stand for two different texts and could not tell which
        // step a file belongs to.
        if (const auto* output = file_with_id(p, p.output_file_id)) {
            bool reused = same_file_name(output->name, selected_name);
            for (std::size_t j = 0; j < k && !reused; ++j)
                if (const auto* earlier = file_with_id(chain[j], chain[j].output_file_id))
                    reused = same_file_name(output->name, earlier->name);
            if (reused) return Failure("Reused SQL processor output identity.");
        }
    }
    return {};
}

std::expected<CompileDiagnostic, std::string> chain_diagnostic(const std::vector<SqlProcessor>& chain, std::size_t k,
                                                               const SqlErrorRecord& d,
                                                               const std::string& selected_name,
                                                               std::uint64_t protected_line_count) {
    const auto& p = chain[k];
    const auto* file = file_with_id(p, d.source_id);
    // Starts as an unlocated record with the reported line and file name. This is also what
    // remains if the span cannot be traced to a source line.
    CompileDiagnostic out{
        false, d.start_line, d.message_id, d.message_text, file ? std::optional(file->name) : std::nullopt, d.severity};
    if (d.annotation_class != 1 || d.start_line == 0) return out;
    if (!file) return Failure("Unattributed SQL diagnostic span.");
    if (file->file_id == kInputFileId && !file->closed) return Failure("Unclosed SQL diagnostic input.");
    // An input is limited by the line count that closed it, an output by the extent computed from
    // the expansion map.
    const auto extent = file->file_id == kInputFileId ? file->line_count.value_or(0) : p.output_extent;
    if (d.start_line > d.end_line || d.end_line > extent)
        return Failure("SQL diagnostic exceeds its proved source extent.");
    // An error means that the mapping contradicts the protected source, and it ends the report. An
    // empty result only means that no single source position is proved, so the record stays
    // unlocated. A mapped span is reported by its first line.
    auto mapped = map_span_to_source(chain, k, d.source_id, d.start_line, d.end_line, protected_line_count);
    if (!mapped) return Failure(mapped.error());
    if (*mapped) {
        out.located = true;
        out.line = **mapped;
        out.source_identity = selected_name;
    }
    return out;
}

}  // namespace

// Expects the text after the keyword and version. Both the event chain and the collected
// precompiler part use it, so they accept the same ERROR records.
std::expected<SqlErrorRecord, std::string> parse_error_record(std::string_view rest) {
    auto numbers = eventf::read_numbers<7>(rest);
    if (!numbers) return Failure(numbers.error());
    const auto& n = *numbers;
    auto identifier = eventf::read_field(rest);
    if (!identifier) return Failure(identifier.error());
    auto type = eventf::read_field(rest);
    if (!type) return Failure(type.error());
    auto m = eventf::read_numbers<2>(rest);
    if (!m) return Failure(m.error());
    const auto [severity, length] = *m;
    // The declared length is checked before it is used to read the message. The size test further
    // down applies to the bytes actually read.
    if (n[1] > 2 || severity > 99 || !eventf::is_message_identifier(*identifier) || type->size() != 1 ||
        (*type)[0] < 'A' || (*type)[0] > 'Z' || length < 1 || length > 4096)
        return Failure("Unsupported SQL compiler diagnostic.");
    auto text = eventf::read_counted_text(rest, length);
    if (!text) return Failure(text.error());
    if (auto end = eventf::expect_end(rest); !end) return Failure(end.error());
    if (text->size() > 4096 || has_control_character(*text)) return Failure("Unsupported SQL compiler message text.");
    // Of the seven leading numbers, n[0] is the file id, n[1] the annotation class, n[3] the first
    // line and n[5] the last. The others must be readable but are not kept. A severity of 10 is
    // stored as "warning" and 30 as "error".
    return SqlErrorRecord{
        std::string(*identifier), std::string(*text), std::string(severity_name(severity)), n[0], n[1], n[3], n[5]};
}

DiagnosticsResult read_sql_event_chain(std::string_view text, const MemberIdentity& selected, std::string digest,
                                       std::uint64_t protected_line_count) {
    if (text.empty() || text.size() > kMaxEventBytes || text.back() != '\n')
        return Failure("Missing, oversized or truncated SQL compiler event data.");
    if (protected_line_count > kMaxProtectedLines || !selected.is_native())
        return Failure("Unsupported protected SQL compiler input.");
    ChainReader reader;
    EventLines lines(text);
    std::size_t index = 0;
    // The index counts records from 0, so the limit allows exactly kMaxEventLines of them.
    for (std::string_view line; lines.next(line); ++index) {
        if (index >= kMaxEventLines || character_count(line) > kMaxEventLineCharacters)
            return Failure("SQL compiler event record limit exceeded.");
        std::string_view rest = line;
        auto keyword = eventf::read_field(rest);
        if (!keyword) return Failure(keyword.error());
        if (auto v = eventf::read_version(rest, 0); !v) return Failure(v.error());
        // The first record must be the timestamp. It is checked and then skipped, since it belongs
        // to no processor.
        if (index == 0) {
            auto stamp = eventf::read_field(rest);
            if (*keyword != "TIMESTAMP" || !stamp || !eventf::is_timestamp(*stamp))
                return Failure("Malformed SQL compiler event timestamp.");
            if (auto end = eventf::expect_end(rest); !end) return Failure(end.error());
            continue;
        }
        if (auto ok = reader.record(*keyword, rest); !ok) return Failure(ok.error());
    }
    auto& chain = reader.chain();
    if (chain.empty()) return Failure("Missing SQL processor.");
    // The reader checks a processor when the next one starts, which leaves the last one to be
    // checked here. This must precede the diagnostics, whose output spans are compared with
    // output_extent.
    if (auto ok = check_expansion_map(chain.back()); !ok) return Failure(ok.error());
    if (auto ok = prove_chain(chain, selected, protected_line_count); !ok) return Failure(ok.error());
    const std::string selected_name = selected.display();
    std::vector<CompileDiagnostic> records;
    // Records come out processor by processor, in the order in which they were read, and not
    // sorted by source line.
    for (std::size_t k = 0; k < chain.size(); ++k)
        for (const auto& d : chain[k].diagnostics) {
            auto r = chain_diagnostic(chain, k, d, selected_name, protected_line_count);
            if (!r) return Failure(r.error());
            records.push_back(std::move(*r));
        }
    return CompileDiagnosticReport{selected_name, std::move(digest), std::move(records)};
}

}  // namespace rudiv::compile_diagnostics::sql
