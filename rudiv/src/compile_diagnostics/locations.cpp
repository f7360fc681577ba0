/*
 * Adapts the event readers to the function table EventDecoders. Each entry unpacks a DecodeInput,
 * and those that report diagnostics add the digest of the snapshot text and wrap the result as
 * complete locations.
 */
#include "rudiv/src/compile_diagnostics/locations.hpp"

#include "rudiv/src/compile_diagnostics/event_reader.hpp"

namespace rudiv::compile_diagnostics {
namespace {

// A success becomes the CompleteLocations alternative; a failure stays an error text and is not
// turned into IncompleteLocations.
std::expected<DiagnosticLocations, std::string> as_locations(DiagnosticsResult report) {
    if (!report) return std::unexpected(std::move(report.error()));
    return DiagnosticLocations{std::move(*report)};
}

}  // namespace

const EventDecoders& built_in_decoders() {
    // Initialized by position, so the order must follow the fields of EventDecoders. The first two
    // entries have the same signature, and swapping them would still compile.
    static const EventDecoders decoders{
        [](const DecodeInput& in) {
            return as_locations(parse_eventf_records(in.kind, in.events, in.member,
                                                     normalized_source_digest(in.snapshot_text), in.snapshot_line_count,
                                                     in.command_names_member, in.command_completed));
        },
        [](const DecodeInput& in) {
            return as_locations(decode_event(in.kind, in.events, in.member, normalized_source_digest(in.snapshot_text),
                                             in.snapshot_line_count));
        },
        [](const std::string& events) -> std::expected<CollectedRecords, std::string> {
            auto generated = sql::parse_collected_records(events);
            if (!generated) return std::unexpected(std::move(generated.error()));
            // The parser can succeed without finding a generated input; that case becomes a
            // failure here, so CollectedRecords always holds an identity.
            if (!*generated) return std::unexpected("The event records name no generated SQL input.");
            return CollectedRecords{std::move(**generated)};
        },
        [](const DecodeInput& in, const std::optional<GeneratedInput>& generated) {
            return as_locations(
                sql::collect_diagnostics(in.events, in.member, normalized_source_digest(in.snapshot_text),
                                         in.snapshot_line_count, in.snapshot_text, generated, in.command_completed));
        },
    };
    return decoders;
}

}  // namespace rudiv::compile_diagnostics
