/*
 * Works out how a processor's output lines relate to its input lines and uses this to trace spans
 * back to the protected source. An output is the input with runs of generated lines inserted, as
 * the expansions describe. check_expansion_map proves that these runs are ordered and consistent
 * and stores the output extent. map_span_to_source depends on both results, so it must run after
 * the check.
 */
#include "rudiv/src/compile_diagnostics/sql/sql.hpp"

namespace rudiv::compile_diagnostics::sql {
namespace {

using Failure = std::unexpected<std::string>;

bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) { return __builtin_add_overflow(a, b, &sum); }

}  // namespace

std::expected<void, std::string> check_expansion_map(SqlProcessor& processor) {
    const auto* input = file_with_id(processor, kInputFileId);
    if (!input) return Failure("Missing SQL processor input.");
    if (input->closed != 1 || !input->line_count) return Failure("Unclosed SQL processor input.");
    const std::uint64_t n = *input->line_count;
    if (processor.output_file_id != 0 && !file_with_id(processor, processor.output_file_id))
        return Failure("Missing SQL processor output identity.");
    // generated counts the lines inserted so far, so f - 1 - generated is the number of input
    // lines copied ahead of this expansion. last keeps the runs ascending and apart.
    std::uint64_t generated = 0, last = 0;
    for (const auto& e : processor.expansions) {
        const auto f = e.first_output_line;
        if (f < 1 || f - 1 < generated) return Failure("Invalid SQL expansion gap.");
        if (f <= last || f - 1 - generated > n) return Failure("Ambiguous SQL expansion position.");
        if (e.last_output_line < f) return Failure("Ambiguous SQL expansion position.");
        const auto i = e.input_line;
        if (i > n || !(i == 0 || i == f - 1 - generated || i == f - generated))
            return Failure("Ambiguous SQL expansion position.");
        if (add_overflows(generated, e.last_output_line - f + 1, generated))
            return Failure("SQL expansion extent overflow.");
        last = e.last_output_line;
    }
    std::uint64_t extent = 0;
    // Each input line appears once in the output, plus the inserted lines: 10 input lines and a
    // run at 4 to 6 give 13.
    if (add_overflows(n, generated, extent)) return Failure("SQL expansion extent overflow.");
    if (last > extent) return Failure("SQL output extent does not match its expansion map.");
    if (const auto* output = file_with_id(processor, processor.output_file_id);
        output && output->closed == 1 && output->line_count != extent)
        return Failure("SQL output extent does not match its expansion map.");
    processor.output_extent = extent;
    return {};
}

// Covers a last processor that reads the generated member under another QTEMP file name. The same
// member name and timestamp and the temporary mark stand in for equal names. The caller compares
// the extents itself.
bool proves_processor_bridge(const SqlProcessor& previous, const SqlProcessor& current) {
    const auto* output = file_with_id(previous, previous.output_file_id);
    const auto* input = file_with_id(current, kInputFileId);
    if (!output || !input) return false;
    auto out_name = parse_member_name(output->name);
    auto in_name = parse_member_name(input->name);
    return out_name && in_name && is_precompiler_output_file(out_name->file) &&
           previous.output_file_id == kOutputFileId && current.output_file_id == 0 && out_name->library == "QTEMP" &&
           in_name->library == "QTEMP" && in_name->file == "EVFTEMPF01" && out_name->member == in_name->member &&
           input->temporary && output->timestamp == input->timestamp;
}

std::expected<std::optional<std::uint64_t>, std::string> map_span_to_source(const std::vector<SqlProcessor>& chain,
                                                                            std::size_t index, std::uint64_t source_id,
                                                                            std::uint64_t start, std::uint64_t end,
                                                                            std::uint64_t protected_line_count) {
    // A span in this processor's output must also pass back through its own map, hence the + 1. A
    // span in its input starts with the map of the processor before it, and for the first
    // processor the loop does not run.
    const std::size_t k0 = index + (source_id == chain[index].output_file_id && source_id != kInputFileId ? 1 : 0);
    for (std::size_t k = k0; k-- > 0;) {
        const auto& p = chain[k];
        if (start < 1 || start > end || end > p.output_extent) return std::nullopt;
        std::uint64_t shift = 0;
        bool mapped = false;
        for (const auto& e : p.expansions) {
            // The runs are ascending, so none of the later ones can touch the span.
            if (end < e.first_output_line) break;
            if (start <= e.last_output_line) {
                if (e.first_output_line <= start && end <= e.last_output_line && e.input_line != 0) {
                    start = end = e.input_line;
                    mapped = true;
                    break;
                }
                return std::nullopt;
            }
            if (add_overflows(shift, e.last_output_line - e.first_output_line + 1, shift)) return std::nullopt;
        }
        if (mapped) continue;
        if (start < shift || end < shift) return std::nullopt;
        start -= shift;
        end -= shift;
    }
    if (1 <= start && start <= end && end <= protected_line_count) return start;
    return Failure("SQL diagnostic maps outside the protected source.");
}

}  // namespace rudiv::compile_diagnostics::sql
