#pragma once
// The diagnostics of one compile read from its event text, and only when the
// event file proves that the compiler read exactly the member that was
// selected and locked: the primary input is that member, its extent matches
// the locked snapshot, every declared source is closed and every located line
// lies inside the locked source. Anything that cannot be proved ends the read
// with one fixed message; the caller then offers the compiler output without
// editor locations.

#include "rudiv/src/compile_diagnostics/classify.hpp"
#include "rudiv/src/compile_diagnostics/records.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace rudiv::compile_diagnostics {

using DiagnosticsResult = std::expected<CompileDiagnosticReport, std::string>;

// The entry of a located compile: accepts the two header records that a bound
// C or C++ compile writes when it reported nothing (only when the command was
// proved to compile the member and it ended without a severe message), and
// hands everything else to decode_event.
DiagnosticsResult parse_eventf_records(CompilerKind kind, std::string_view text, const MemberIdentity& selected,
                                       std::string digest, std::uint64_t locked_line_count, bool headers_only_allowed,
                                       bool no_severe_messages);

// The reader for the kind: the SQL event chain for the precompilers, the
// record-by-record reader for every other compiler.
DiagnosticsResult decode_event(CompilerKind kind, std::string_view text, const MemberIdentity& selected,
                               std::string digest, std::uint64_t locked_line_count);

DiagnosticsResult read_event_diagnostics(std::string_view text, const MemberIdentity& selected, std::string digest,
                                         std::uint64_t locked_line_count, CompilerKind kind);

}  // namespace rudiv::compile_diagnostics
