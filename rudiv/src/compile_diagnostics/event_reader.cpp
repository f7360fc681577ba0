/*
 * Turns the event text of one compile into a CompileDiagnosticReport or a single failure message.
 * parse_eventf_records can end a C or C++ compile with a report that holds no records and passes
 * everything else to decode_event, which picks the SQL chain or read_event_diagnostics. The latter
 * feeds the lines to one EventDiagnosticsReader and then calls finish. The reader is a small state
 * machine: its flags, source table and selected id decide which record may come next, so lines
 * must arrive in file order. The shortest stream it accepts is TIMESTAMP, PROCESSOR, FILEID,
 * FILEEND.
 */
#include "rudiv/src/compile_diagnostics/event_reader.hpp"

#include "rudiv/src/compile_diagnostics/eventf.hpp"
#include "rudiv/src/compile_diagnostics/sql/sql.hpp"

#include <limits>
#include <map>

namespace rudiv::compile_diagnostics {
namespace {

using K = CompilerKind;
using Failure = std::unexpected<std::string>;

// The primary input counts too, so at most 127 further sources fit beside it.
constexpr std::size_t kMaxSources = 128;
// Applied only to a headers-only result, where no FILEEND extent exists to compare the line count
// with.
constexpr std::uint64_t kMaxLockedLines = 262144;

std::string_view empty_event_file_message(K kind) {
    switch (kind) {
        case K::CrtRpgMod:
        case K::CrtBndRpg:
            return "The private compiler event file is empty. Check that the configured RPG command includes "
                   "OPTION(*EVENTF).";
        case K::CrtClMod:
        case K::CrtBndCl:
            return "The private compiler event file is empty. Check that the configured ILE CL command includes "
                   "OPTION(*EVENTF).";
        case K::CrtClPgm:
            return "The private compiler event file is empty. Check that the configured CRTCLPGM command includes "
                   "OPTION(*SRCDBG) or OPTION(*LSTDBG).";
        case K::CrtCblPgm:
        case K::CrtRpgPgm:
            return "The private compiler event file is empty. Check that the configured OPM compiler command "
                   "includes OPTION(*SRCDBG) or OPTION(*LSTDBG).";
        case K::CrtSqlRpgI:
        case K::CrtSqlCI:
        case K::CrtSqlCppI:
        case K::CrtSqlCblI:
            return "The private compiler event file is empty. Check the configured SQL precompiler's "
                   "event-generation options.";
        // Kinds without a case of their own, such as CrtBndCpp, get the general ILE text.
        default:
            return "The private compiler event file is empty. Check that the configured ILE compiler command "
                   "includes OPTION(*EVENTF).";
    }
}

// A CL or C/C++ compiler may end its primary input with extent 0.
bool may_report_no_extent(K kind) {
    return kind == K::CrtClMod || kind == K::CrtBndCl || kind == K::CrtClPgm || is_c_compiler(kind);
}

// One declared input, stored under its id. The name keeps the event file's spelling, so its letter
// case may differ from the selected member's until finish aligns the records.
struct Source {
    std::string name;
    bool ended = false;
};

// One pass over the records of a compile; every rule ends it with its message.
class EventDiagnosticsReader {
public:
    EventDiagnosticsReader(const MemberIdentity& selected, std::uint64_t locked, K kind)
        : selected_name_(selected.display()), locked_(locked), kind_(kind) {}

    // Tests the limits, the record name and the version, then whether the record fits the current
    // state. The handlers receive only what follows name and version.
    std::expected<void, std::string> line(std::string_view line) {
        // The count is tested before it goes up, so 4096 records pass and the next one fails.
        // After the primary input has ended, only CrtRpgPgm may send more. For the other kinds,
        // each include must therefore end before the primary input does.
        if (lines_read_ == kMaxEventLines || character_count(line) > kMaxEventLineCharacters ||
            (selected_ended_ && kind_ != K::CrtRpgPgm))
            return Failure("Unexpected or oversized EVENTF record sequence.");
        ++lines_read_;
        std::string_view rest = line;
        auto name = eventf::read_field(rest);
        if (!name) return Failure(name.error());
        // C and C++ kinds must carry version 1 on all records but TIMESTAMP; the other kinds must
        // carry 0 throughout.
        const std::uint64_t version = is_c_compiler(kind_) && *name != "TIMESTAMP" ? 1 : 0;
        if (auto v = eventf::read_version(rest, version); !v) return Failure(v.error());
        // Only CrtRpgPgm gets here with the flag set. An include that ends this late fails as
        // well, since only ERROR is let through.
        if (selected_ended_ && *name != "ERROR") return Failure("Unsupported terminal compiler event record.");
        // A TIMESTAMP on a later line falls through to the out-of-order failure, as does a second
        // PROCESSOR.
        if (*name == "TIMESTAMP" && lines_read_ == 1) return timestamp(rest);
        if (*name == "PROCESSOR" && timestamp_seen_ && !processor_seen_ && sources_.empty()) return processor(rest);
        // Only the headers are required here, so an ERROR may precede the FILEID of its source.
        // Such a record has no known source and fails if it claims a physical line.
        if (processor_seen_) {
            if (*name == "FILEID") return file_id(rest);
            if (*name == "FILEEND") return file_end(rest);
            if (*name == "ERROR") return error(rest);
        }
        return Failure("Unsupported or out-of-order EVENTF record.");
    }

    // Call it once, after the last line, because it moves the records out of the reader.
    DiagnosticsResult finish(std::string digest) {
        // Starting from selected_ended_ makes a text without sources fail; the loop alone would
        // accept an empty table.
        bool all_ended = selected_ended_;
        for (const auto& [id, source] : sources_) all_ended = all_ended && source.ended;
        if (!all_ended) return Failure("Incomplete or unattributed EVENTF input.");
        for (const auto& r : records_)
            if (r.located && r.source_identity && ascii_iequals(*r.source_identity, selected_name_) && r.line > locked_)
                return Failure("EVENTF line exceeds the locked source.");
        // Names were matched without regard to ASCII case. Writing the selected spelling into the
        // records lets them be compared exactly with the member name in the report.
        for (auto& r : records_)
            if (r.source_identity && ascii_iequals(*r.source_identity, selected_name_))
                r.source_identity = selected_name_;
        return CompileDiagnosticReport{selected_name_, std::move(digest), std::move(records_)};
    }

private:
    std::expected<void, std::string> timestamp(std::string_view rest) {
        auto field = eventf::read_field(rest);
        if (!field) return Failure(field.error());
        if (!eventf::is_timestamp(*field)) return Failure("Malformed EVENTF timestamp.");
        timestamp_seen_ = true;
        return eventf::expect_end(rest);
    }

    std::expected<void, std::string> processor(std::string_view rest) {
        // After the version come exactly 0 and 1, so a C kind needs PROCESSOR 1 0 1 and a kind
        // with version 0 needs PROCESSOR 0 0 1.
        for (std::uint64_t expected : {0, 1}) {
            auto n = eventf::read_number(rest);
            if (!n) return Failure(n.error());
            if (*n != expected) return Failure("Unsupported or expanded EVENTF processor.");
        }
        processor_seen_ = true;
        return eventf::expect_end(rest);
    }

    std::expected<void, std::string> file_id(std::string_view rest) {
        auto n = eventf::read_numbers<3>(rest);
        if (!n) return Failure(n.error());
        const auto [id, include_line, name_length] = *n;
        // The table size is tested before the insert, so the 128th source is still accepted.
        // Refusing id 0 keeps that value free for errors that have no source.
        if (id == 0 || name_length < 1 || name_length > 256 || sources_.size() >= kMaxSources)
            return Failure("Unsupported EVENTF source identity.");
        // Read by count and not as a field, because the name may contain spaces.
        auto name = eventf::read_counted_text(rest, name_length);
        if (!name) return Failure(name.error());
        auto stamp = eventf::read_field(rest);
        if (!stamp) return Failure(stamp.error());
        if (!eventf::is_timestamp(*stamp)) return Failure("Malformed EVENTF source timestamp.");
        auto flags = eventf::read_number(rest);
        if (!flags) return Failure(flags.error());
        if (*flags != 0) return Failure("Unsupported EVENTF source flags.");
        if (auto end = eventf::expect_end(rest); !end) return end;
        const bool names_selected = ascii_iequals(*name, selected_name_);
        if (sources_.empty()) {
            if (include_line != 0 || !names_selected)
                return Failure("The primary EVENTF input is not the selected source.");
            // From here on FILEEND and ERROR records are tied to the member by this id, not by
            // name.
            selected_id_ = id;
        } else if (include_line == 0) {
            return Failure("Multiple primary EVENTF inputs are unsupported.");
        } else if (names_selected) {
            return Failure("Ambiguous selected EVENTF input.");
        }
        // try_emplace leaves an existing entry untouched, so a repeated id is reported and cannot
        // rename a source.
        if (!sources_.try_emplace(id, Source{std::string(*name)}).second)
            return Failure("Duplicate EVENTF source identity.");
        return {};
    }

    std::expected<void, std::string> file_end(std::string_view rest) {
        auto numbers = eventf::read_numbers<2>(rest);
        if (!numbers) return Failure(numbers.error());
        const auto [id, extent] = *numbers;
        auto source = sources_.find(id);
        if (source == sources_.end()) return Failure("Unknown EVENTF source end.");
        if (source->second.ended) return Failure("Duplicate EVENTF source end.");
        if (auto end = eventf::expect_end(rest); !end) return end;
        source->second.ended = true;
        // The extent of an include is not compared, since the locked line count describes only the
        // member.
        if (id != selected_id_) return {};
        selected_ended_ = true;
        std::uint64_t expected = locked_;
        // CrtRpgPgm must report one line more than the member has: with 120 locked lines the
        // extent must be 121. The guard keeps the increment from wrapping to 0.
        if (kind_ == K::CrtRpgPgm) {
            if (expected == std::numeric_limits<std::uint64_t>::max())
                return Failure("Compiler source extent overflow.");
            ++expected;
        }
        // With 120 locked lines, CrtBndCl may report 120 or 0, while CrtBndRpg must report 120.
        // Any other extent means the compiler's input cannot be matched to the locked text.
        if (extent != expected && !(extent == 0 && may_report_no_extent(kind_)))
            return Failure("EVENTF input extent differs from the locked source.");
        return {};
    }

    // The fields before the message text are all parsed before their values are judged, so a
    // malformed number is reported ahead of an out-of-range one. Statement line, columns and type
    // are checked but do not enter the stored record.
    std::expected<void, std::string> error(std::string_view rest) {
        // source, annotation class, statement line, start line, start column, end line, end column
        auto n = eventf::read_numbers<7>(rest);
        if (!n) return Failure(n.error());
        const auto source_id = (*n)[0], annotation = (*n)[1], start_line = (*n)[3], end_line = (*n)[5];
        auto identifier = eventf::read_field(rest);
        if (!identifier) return Failure(identifier.error());
        auto type = eventf::read_field(rest);
        if (!type) return Failure(type.error());
        auto severity = eventf::read_number(rest);
        if (!severity) return Failure(severity.error());
        auto length = eventf::read_number(rest);
        if (!length) return Failure(length.error());
        // All seven numbers must be 0, the source id included. As file_id never admits id 0, such
        // a record finds no source and stays unlocated.
        if (selected_ended_)
            for (auto v : *n)
                if (v != 0) return Failure("Unsupported terminal compiler diagnostic position.");
        // A full list fails the whole read; diagnostics are not dropped silently.
        if (records_.size() == kMaxDiagnostics)
            return Failure("Compiler event data exceeds the 2048-diagnostic limit.");
        if (!eventf::is_message_identifier(*identifier)) return Failure("Unsupported EVENTF diagnostic identifier.");
        if (type->size() != 1 || (*type)[0] < 'A' || (*type)[0] > 'Z')
            return Failure("Unsupported EVENTF diagnostic type.");
        if (*severity > 99) return Failure("Unsupported EVENTF diagnostic severity.");
        if (annotation > 2) return Failure("Unsupported EVENTF diagnostic annotation.");
        // This length counts characters of the message, spaces included. A value that passes here
        // but exceeds the rest of the line fails in read_counted_text.
        if (*length < 1 || *length > 4096) return Failure("Unsupported or oversized EVENTF diagnostic message length.");
        auto text = eventf::read_counted_text(rest, *length);
        if (!text) return Failure(text.error());
        if (auto end = eventf::expect_end(rest); !end) return end;
        if (text->size() > 4096 || has_control_character(*text)) return Failure("Unsupported EVENTF message text.");

        const auto source = sources_.find(source_id);
        const bool known = source != sources_.end();
        // Annotation 2 counts as a physical position only for CrtCppMod and CrtBndCpp. Under other
        // kinds the diagnostic is kept, but without a location.
        const bool physical = annotation == 1 || (annotation == 2 && (kind_ == K::CrtCppMod || kind_ == K::CrtBndCpp));
        bool located = false;
        if (physical && start_line != 0) {
            if (end_line < start_line || !known) return Failure("Unattributed or reversed EVENTF physical span.");
            located = true;
        }
        // This also runs when start_line is 0, so an end line beyond the member fails even without
        // a start. With 120 locked lines, 120 is the last end line allowed. Lines in includes have
        // no such bound.
        if (physical && selected_id_ && source_id == *selected_id_ && end_line > locked_)
            return Failure("EVENTF end line exceeds the protected source.");
        // start_line is stored even when located is false, so test located before using the line.
        // The strings are copied because the parsed fields are views into the event text.
        records_.push_back(CompileDiagnostic{located, start_line, std::string(*identifier), std::string(*text),
                                             known ? std::optional(source->second.name) : std::nullopt,
                                             std::string(severity_name(*severity))});
        return {};
    }

    const std::string selected_name_;
    const std::uint64_t locked_;
    const K kind_;
    std::size_t lines_read_ = 0;
    bool timestamp_seen_ = false;
    bool processor_seen_ = false;
    std::map<std::uint64_t, Source> sources_;
    // Empty until the first FILEID has been accepted.
    std::optional<std::uint64_t> selected_id_;
    bool selected_ended_ = false;
    std::vector<CompileDiagnostic> records_;
};

// The two header records of a bound C or C++ compile that reported nothing.
DiagnosticsResult read_bound_headers(std::string_view first, std::string_view second, const MemberIdentity& selected,
                                     std::string digest) {
    constexpr std::string_view kHeaders = "Unsupported bound compiler event headers.";
    constexpr std::string_view kProcessor = "Unsupported bound compiler processor.";
    auto name = eventf::read_field(first);
    if (!name) return Failure(name.error());
    if (*name != "TIMESTAMP") return Failure(std::string(kHeaders));
    if (auto v = eventf::read_version(first, 0); !v) return Failure(v.error());
    auto stamp = eventf::read_field(first);
    if (!stamp) return Failure(stamp.error());
    if (!eventf::is_timestamp(*stamp)) return Failure("Malformed EVENTF timestamp.");
    if (auto end = eventf::expect_end(first); !end) return Failure(end.error());
    name = eventf::read_field(second);
    if (!name) return Failure(name.error());
    if (*name != "PROCESSOR") return Failure(std::string(kProcessor));
    // The first 1 is the record's version, read here in the same loop as the 0 and 1 that follow
    // it.
    for (std::uint64_t expected : {1, 0, 1}) {
        auto n = eventf::read_number(second);
        if (!n) return Failure(n.error());
        if (*n != expected) return Failure(std::string(kProcessor));
    }
    if (auto end = eventf::expect_end(second); !end) return Failure(end.error());
    // The empty list states that the compile reported no diagnostics.
    return CompileDiagnosticReport{selected.display(), std::move(digest), {}};
}

}  // namespace

DiagnosticsResult parse_eventf_records(CompilerKind kind, std::string_view text, const MemberIdentity& selected,
                                       std::string digest, std::uint64_t locked_line_count, bool headers_only_allowed,
                                       bool no_severe_messages) {
    // All three conditions must hold before bare headers count as a result. Otherwise a C or C++
    // text goes to the full reader, which fails on two headers because no source was declared.
    if (!is_c_compiler(kind) || !headers_only_allowed || !no_severe_messages)
        return decode_event(kind, text, selected, std::move(digest), locked_line_count);
    EventLines lines(text);
    std::string_view first, second, third;
    // Exactly two lines are wanted, so the third call must fail. No complete stream is diverted,
    // as that needs at least four records. An empty text goes to decode_event for its option hint.
    if (!lines.next(first) || !lines.next(second) || lines.next(third))
        return decode_event(kind, text, selected, std::move(digest), locked_line_count);
    // Two lines were read, so the text is not empty and back() is valid. The size and line limits
    // are tested here because this path bypasses the reader.
    if (text.size() > kMaxEventBytes || text.back() != '\n' || !selected.is_native() ||
        locked_line_count > kMaxLockedLines || character_count(first) > kMaxEventLineCharacters ||
        character_count(second) > kMaxEventLineCharacters)
        return Failure("Unsupported bound compiler event headers.");
    return read_bound_headers(first, second, selected, std::move(digest));
}

DiagnosticsResult decode_event(CompilerKind kind, std::string_view text, const MemberIdentity& selected,
                               std::string digest, std::uint64_t locked_line_count) {
    // Tested first, so an empty text yields the hint for its kind and not the message about a
    // missing record separator.
    if (text.empty()) return Failure(std::string(empty_event_file_message(kind)));
    if (is_sql_precompiler(kind))
        return sql::read_sql_event_chain(text, selected, std::move(digest), locked_line_count);
    return read_event_diagnostics(text, selected, std::move(digest), locked_line_count, kind);
}

DiagnosticsResult read_event_diagnostics(std::string_view text, const MemberIdentity& selected, std::string digest,
                                         std::uint64_t locked_line_count, CompilerKind kind) {
    if (text.size() > kMaxEventBytes) return Failure("Compiler event data exceeds the supported size limit.");
    // Without the final LF, a text cut off inside its last record could pass as whole. The empty
    // test must come first, as back() needs at least one character.
    if (text.empty() || text.back() != '\n')
        return Failure("Compiler event data is missing its final record separator.");
    EventDiagnosticsReader reader(selected, locked_line_count, kind);
    EventLines lines(text);
    // The first failure discards the records collected so far, so a partial list is never
    // returned. A blank line fails too, because read_field finds no record name.
    for (std::string_view line; lines.next(line);)
        if (auto ok = reader.line(line); !ok) return Failure(ok.error());
    return reader.finish(std::move(digest));
}

}  // namespace rudiv::compile_diagnostics
