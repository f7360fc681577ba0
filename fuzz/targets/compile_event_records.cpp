// A compile's event file as the host hands it back (rudiv): the records the
// compiler wrote, read for the diagnostics of the member that was compiled.
// The first byte picks the compiler and the reader (the event-file reader,
// the SQL precompilers' collected records and diagnostics), the second the
// locked source's line count and the caller's flags; the rest is the event
// text or, with the flag, the host's fixed 400-byte records. For the
// collected diagnostics, the text after the first NUL is the locked source
// and after the next the generated source.
// Checked: fixed records become one line of 400 characters each; a report
// is of the selected member with the caller's digest, holds at most the
// bound of records, each with a known severity, and a record located on the
// selected member lies within its locked lines. The collected diagnostics
// take the digest of the locked source given.

#include "fuzz/support/check.hpp"
#include "rudiv/src/compile_diagnostics/event_reader.hpp"
#include "rudiv/src/compile_diagnostics/eventf.hpp"
#include "rudiv/src/compile_diagnostics/sql/sql.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace diagnostics = rudiv::compile_diagnostics;

namespace {

using Kind = diagnostics::CompileCommandKind;
constexpr std::array kKinds = {
    Kind::CrtRpgMod, Kind::CrtBndRpg,  Kind::CrtClMod, Kind::CrtBndCl,   Kind::CrtClPgm,   Kind::CrtCblMod,
    Kind::CrtBndCbl, Kind::CrtCblPgm,  Kind::CrtCMod,  Kind::CrtBndC,    Kind::CrtCppMod,  Kind::CrtBndCpp,
    Kind::CrtRpgPgm, Kind::CrtSqlRpgI, Kind::CrtSqlCI, Kind::CrtSqlCppI, Kind::CrtSqlCblI,
};

const diagnostics::MemberIdentity kSelected{"MYLIB", "QRPGLESRC", "PAYROLL"};
constexpr std::string_view kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void check_report(const diagnostics::DiagnosticsResult& report, std::uint64_t locked_lines,
                  std::string_view digest = kDigest) {
    if (!report) {
        FUZZ_CHECK(!report.error().empty(), "a refusal without its text");
        return;
    }
    FUZZ_CHECK(report->identity == kSelected.display(), "a report of another member: " + report->identity);
    FUZZ_CHECK(report->digest == digest, "a report with another digest");
    FUZZ_CHECK(report->records.size() <= diagnostics::kMaxDiagnostics, "more records than the bound");
    for (const auto& r : report->records) {
        FUZZ_CHECK(r.severity == "information" || r.severity == "warning" || r.severity == "error",
                   "an unknown severity: " + r.severity);
        if (r.located && r.source_identity && diagnostics::ascii_iequals(*r.source_identity, kSelected.display()))
            FUZZ_CHECK(r.line >= 1 && r.line <= locked_lines,
                       "a record located outside the locked source: line " + std::to_string(r.line));
    }
}

std::string_view next_part(std::string_view& rest) {
    const auto end = rest.find('\0');
    const std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end == rest.npos ? rest.size() : end + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const Kind kind = kKinds[data[0] % kKinds.size()];
    const int reader = (data[0] / kKinds.size()) % 3;
    const std::uint64_t locked_lines = data[1] >> 3;
    const bool names_member = data[1] & 1;
    const bool completed = data[1] & 2;
    const bool fixed = data[1] & 4;
    std::string_view rest = fuzz::as_text(data + 2, size - 2);

    std::string events;
    if (fixed) {
        const auto bytes = fuzz::as_bytes(data + 2, size - 2);
        auto decoded = diagnostics::decode_fixed_event_record(bytes, 277);
        if (!decoded) return 0;
        diagnostics::EventLines lines(*decoded);
        std::size_t count = 0;
        for (std::string_view line; lines.next(line); ++count)
            FUZZ_CHECK(diagnostics::character_count(line) == diagnostics::kEventRecordLength,
                       "a fixed record that is not one line of 400 characters");
        FUZZ_CHECK(count == bytes.size() / diagnostics::kEventRecordLength, "fixed records split otherwise");
        events = std::move(*decoded);
        rest = {};
    } else {
        events = std::string(reader == 2 ? next_part(rest) : rest);
    }

    switch (reader) {
        case 0:
            check_report(diagnostics::parse_eventf_records(kind, events, kSelected, std::string(kDigest), locked_lines,
                                                           names_member, completed),
                         locked_lines);
            break;
        case 1:
            (void)diagnostics::sql::parse_collected_records(events);
            check_report(diagnostics::sql::read_sql_event_chain(events, kSelected, std::string(kDigest), locked_lines),
                         locked_lines);
            break;
        default: {
            // The collected source is proved by the locked source's digest.
            const std::string_view locked = next_part(rest);
            std::optional<diagnostics::GeneratedInput> generated;
            if (!rest.empty())
                generated = diagnostics::GeneratedInput{std::string(rest), "QTEMP/QSQLTEMP1(PAYROLL)", kind};
            const std::string digest = diagnostics::normalized_source_digest(locked);
            check_report(diagnostics::sql::collect_diagnostics(events, kSelected, digest, locked_lines, locked,
                                                               generated, completed),
                         locked_lines, digest);
            break;
        }
    }
    return 0;
}
