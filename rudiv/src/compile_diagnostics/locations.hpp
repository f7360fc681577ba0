#pragma once
// What a located compile reports about its diagnostics: the records placed on
// lines of the compiled member (complete), or why they are not (incomplete
// from a decoder, unavailable from the compile job); the decoders of the
// compiler's event records that produce it; and the decoding of an event file
// exported as fixed records.

#include "rudiv/src/compile_diagnostics/classify.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace rudiv::compile_diagnostics {

inline constexpr std::size_t kEventRecordLength = 400;
inline constexpr std::size_t kMaxEventBytes = 262144;

struct CompileDiagnostic {
    bool located = false;
    std::uint64_t line = 0;
    std::string code;
    std::string message;
    std::optional<std::string> source_identity;
    std::string severity;  // "information", "warning" or "error"
    friend bool operator==(const CompileDiagnostic&, const CompileDiagnostic&) = default;
};

struct CompleteLocations {
    std::string identity;
    std::string digest;
    std::vector<CompileDiagnostic> records;
    friend bool operator==(const CompleteLocations&, const CompleteLocations&) = default;
};
struct IncompleteLocations {
    std::string reason;
    friend bool operator==(const IncompleteLocations&, const IncompleteLocations&) = default;
};
struct UnavailableLocations {
    std::string reason;
    friend bool operator==(const UnavailableLocations&, const UnavailableLocations&) = default;
};
using DiagnosticLocations = std::variant<CompleteLocations, IncompleteLocations, UnavailableLocations>;

// All three names 1-10 bytes of A-Z, #, $, @, _ (and digits after the first).
bool is_native(const MemberIdentity& member);
// "<library>/<file>(<member>)".
std::string member_qualified_name(const MemberIdentity& member);

// The event text of a file exported as unconverted fixed records: each
// 400-byte record decoded from `ccsid` (only 277 is accepted) into one line of
// 400 characters with a line feed after it.
std::expected<std::string, std::string> decode_fixed_event_record(std::span<const std::uint8_t> bytes,
                                                                  std::uint32_t ccsid);

// The compiler's generated SQL input handed to the SQL decoder.
struct GeneratedInput {
    std::string text;
    std::string qualified_name;
    CompileCommandKind kind = CompileCommandKind::None;
};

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

// The readers this build has: none of the event record formats is read yet,
// so each answers "Compiler event records cannot be decoded by this build.".
const EventDecoders& built_in_decoders();

}  // namespace rudiv::compile_diagnostics
