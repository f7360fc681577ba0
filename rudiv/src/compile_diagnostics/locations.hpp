#pragma once
// What a located compile reports about its diagnostics: the records placed on
// lines of the compiled member (complete), or why they are not (incomplete
// from a decoder, unavailable from the compile job); and the decoders of the
// compiler's event records that produce it.

#include "rudiv/src/compile_diagnostics/classify.hpp"
#include "rudiv/src/compile_diagnostics/eventf.hpp"
#include "rudiv/src/compile_diagnostics/records.hpp"
#include "rudiv/src/compile_diagnostics/sql/sql.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rudiv::compile_diagnostics {

using CompleteLocations = CompileDiagnosticReport;
struct IncompleteLocations {
    std::string reason;
    friend bool operator==(const IncompleteLocations&, const IncompleteLocations&) = default;
};
struct UnavailableLocations {
    std::string reason;
    friend bool operator==(const UnavailableLocations&, const UnavailableLocations&) = default;
};
using DiagnosticLocations = std::variant<CompleteLocations, IncompleteLocations, UnavailableLocations>;

// "<library>/<file>(<member>)".
inline std::string member_qualified_name(const MemberIdentity& member) { return member.display(); }

// What the event text says about the source the precompiler generated.
struct CollectedRecords {
    MemberIdentity generated;
};

// The inputs every decoder gets besides the event text.
struct DecodeInput {
    CompileCommandKind kind = CompileCommandKind::None;
    std::string events;
    MemberIdentity member;
    std::vector<std::string> snapshot_lines;  // the snapshot split at CR LF, CR and LF
    std::uint64_t snapshot_line_count = 0;
    std::string snapshot_text;
    bool command_names_member = false;
    bool command_completed = false;
};

// The readers of compiler event records. Each answers a DiagnosticLocations
// value or a failure text; the compile job decides what a failure means.
struct EventDecoders {
    std::function<std::expected<DiagnosticLocations, std::string>(const DecodeInput&)> parse_eventf_records;
    std::function<std::expected<DiagnosticLocations, std::string>(const DecodeInput&)> decode_event;
    std::function<std::expected<CollectedRecords, std::string>(const std::string& events)> parse_collected_records;
    std::function<std::expected<DiagnosticLocations, std::string>(const DecodeInput&,
                                                                  const std::optional<GeneratedInput>&)>
        collect_sql_diagnostics;
};

// The readers of this build, each over the locked snapshot's digest and line
// count: the event-file reader, the SQL event chain and the collected
// generated SQL source.
const EventDecoders& built_in_decoders();

}  // namespace rudiv::compile_diagnostics
