#pragma once
// The diagnostics of the SQL precompiles. A precompile runs a chain of
// processors: the precompiler reads the user's member and writes a generated
// member into QTEMP, the compiler reads that. Each reports against its own
// input or output, so a line is placed on the user's source only through the
// expansion maps that the chain proves. The C and C++ precompiles are read
// from the collected generated source instead, whose copied tail is proved by
// the anchor statement that ends the embedded SQL.

#include "rudiv/src/compile_diagnostics/classify.hpp"
#include "rudiv/src/compile_diagnostics/event_reader.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudiv::compile_diagnostics {

// The generated source a precompiler left in QTEMP, as the caller copied it.
struct GeneratedInput {
    std::string text;
    std::string qualified_name;
    CompileCommandKind kind = CompileCommandKind::None;
};

}  // namespace rudiv::compile_diagnostics

namespace rudiv::compile_diagnostics::sql {

inline constexpr std::uint64_t kInputFileId = 1;
inline constexpr std::uint64_t kOutputFileId = 999;

// One FILEID record as the SQL path keeps it.
struct SqlFileRecord {
    std::uint64_t closed = 0;  // 1 once its FILEEND was read
    std::optional<std::uint64_t> line_count;
    std::string name;  // as the compiler wrote it
    std::string timestamp;
    std::uint64_t file_id = 0;  // 1: a processor's input, 999: its output
    bool temporary = false;
};

// Output lines first..last were generated after or before input line `input_line` (0: of none).
struct SqlExpansion {
    std::uint64_t input_line = 0;
    std::uint64_t first_output_line = 0;
    std::uint64_t last_output_line = 0;
};

struct SqlErrorRecord {
    std::string message_id;
    std::string message_text;
    std::string severity;
    std::uint64_t source_id = 0;
    std::uint64_t annotation_class = 0;
    std::uint64_t start_line = 0;
    std::uint64_t end_line = 0;
};

struct SqlProcessor {
    std::vector<SqlFileRecord> files;
    std::vector<SqlExpansion> expansions;
    std::vector<SqlErrorRecord> diagnostics;
    std::uint64_t output_file_id = 0;  // 999 when it writes an output, 0 for the compiler
    std::uint64_t output_extent = 0;   // set by check_expansion_map
};

// The first file of a processor with that source identifier, or null.
inline const SqlFileRecord* file_with_id(const SqlProcessor& p, std::uint64_t id) {
    for (const auto& f : p.files)
        if (f.file_id == id) return &f;
    return nullptr;
}
inline SqlFileRecord* file_with_id(SqlProcessor& p, std::uint64_t id) {
    return const_cast<SqlFileRecord*>(file_with_id(std::as_const(p), id));
}

// The head of a precompile's event file names its generated QTEMP member;
// nothing when the text is not the event file of a precompiler with an output.
std::expected<std::optional<MemberIdentity>, std::string> parse_collected_records(std::string_view text);
std::expected<SqlFileRecord, std::string> parse_collected_file_identity(std::string_view line,
                                                                        std::uint64_t expected_id);
// LIB/FILE(MEMBER) or /QSYS.LIB/LIB.LIB/FILE.FILE/MEMBER.MBR, upper-cased, native names only.
std::optional<MemberIdentity> parse_member_name(std::string_view text);
bool same_file_name(std::string_view a, std::string_view b);
// QSQLTEMP, QSQLTEMP1 or QSQLT and five digits.
bool is_precompiler_output_file(std::string_view file);

std::expected<void, std::string> check_expansion_map(SqlProcessor& processor);
bool proves_processor_bridge(const SqlProcessor& previous, const SqlProcessor& current);
// A span reported by chain[index] against its file `source_id`, mapped back to
// a line of the user's source: the line, nothing when it cannot be located, or
// the failure when it maps outside the protected source.
std::expected<std::optional<std::uint64_t>, std::string> map_span_to_source(const std::vector<SqlProcessor>& chain,
                                                                            std::size_t index, std::uint64_t source_id,
                                                                            std::uint64_t start_line,
                                                                            std::uint64_t end_line,
                                                                            std::uint64_t protected_line_count);

DiagnosticsResult read_sql_event_chain(std::string_view text, const MemberIdentity& selected, std::string digest,
                                       std::uint64_t protected_line_count);
// The fields of an ERROR record after its version.
std::expected<SqlErrorRecord, std::string> parse_error_record(std::string_view rest);

struct SuffixAnchor {
    std::uint64_t protected_suffix_line = 0;
    std::uint64_t generated_suffix_line = 0;
    std::uint64_t generated_line_count = 0;
};
std::expected<SuffixAnchor, std::string> anchor_generated_suffix(SqlProcessor& processor,
                                                                 std::string_view protected_text,
                                                                 std::string_view generated_text);
bool is_closed_call_block(std::string_view text);

DiagnosticsResult collect_diagnostics(std::string_view text, const MemberIdentity& selected, std::string digest,
                                      std::uint64_t protected_line_count, std::string_view protected_snapshot,
                                      const std::optional<GeneratedInput>& generated, bool no_severe_messages);

}  // namespace rudiv::compile_diagnostics::sql
