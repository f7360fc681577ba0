// The event-file reader locates diagnostics only on what the event file
// proves about the locked member, and refuses everything else with its reason.

#include "rudiv/tests/compile_diagnostics_unit/event_builders.hpp"

#include "rudiv/src/compile_diagnostics/event_reader.hpp"
#include "rudiv/src/compile_diagnostics/eventf.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv::compile_diagnostics;
using namespace compile_diagnostics_test;
using K = CompilerKind;

// Passed to the reader as the locked member, with 10 as its number of lines in the table of cases.
const MemberIdentity kPayroll{"MYLIB", "QRPGLESRC", "PAYROLL"};
// Lower case on purpose. The expected results show the same member in upper case, so the cases
// also prove that the primary input is matched without regard to case.
const std::string kPrimary = "mylib/qrpglesrc(payroll)";
// A different member, used for includes and for a primary input that must be refused.
const std::string kCopy = "MYLIB/QRPGLESRC(COPYBK)";
const std::string kSelected = "MYLIB/QRPGLESRC(PAYROLL)";

// One event file and the full string that outcome must give for it. The compiler kind matters as
// much as the lines: the same record can be accepted for one compiler and refused for another.
struct Case {
    const char* what;
    K kind;
    std::vector<std::string> lines;
    std::string expected;
};

TEST(EventReader, RecordsAreLocatedOnlyWhereTheFileProvesIt) {
    // Starts a valid file: timestamp, processor, then the primary input with identifier 1. The C
    // compilers need version 1 on the processor and the input, while the timestamp stays at
    // version 0.
    const auto head = [](K kind = K::CrtBndRpg) {
        const int v = is_c_compiler(kind) ? 1 : 0;
        return std::vector<std::string>{timestamp(), processor(v), file_id(v, 1, 0, kPrimary)};
    };
    // Adds records to a valid start, so that a case fails on its own records and not on the start.
    // A C or C++ case must name its kind here as well as in the Case; otherwise the start is
    // written with version 0 and the reader stops at the processor.
    const auto with = [&](std::vector<std::string> tail, K kind = K::CrtBndRpg) {
        auto lines = head(kind);
        lines.insert(lines.end(), tail.begin(), tail.end());
        return lines;
    };
    const Case cases[] = {
        {"two messages on the selected member", K::CrtBndRpg,
         with({error(0, 1, 1, 3, 3), error(0, 1, 0, 0, 0, "RNF0001", 10), file_end(0, 1, 10)}),
         "ok: 3@" + kSelected + "/error/RNF7030; -@" + kSelected + "/warning/RNF0001"},
        {"an extent one short", K::CrtBndRpg, with({file_end(0, 1, 9)}),
         "EVENTF input extent differs from the locked source."},
        {"CL may end with extent 0", K::CrtBndCl, with({file_end(0, 1, 0)}), "ok: "},
        {"RPG may not", K::CrtBndRpg, with({file_end(0, 1, 0)}), "EVENTF input extent differs from the locked source."},
        {"OPM RPG counts one line more", K::CrtRpgPgm,
         with({file_end(0, 1, 11), "ERROR 0 0 0 0 0 0 0 0 QRG0004 S 30 005 ended"}), "ok: -@none/error/QRG0004"},
        {"OPM RPG with the member's count", K::CrtRpgPgm, with({file_end(0, 1, 10)}),
         "EVENTF input extent differs from the locked source."},
        {"OPM RPG terminal record", K::CrtRpgPgm, with({file_end(0, 1, 11), file_id(0, 2, 1, kCopy)}),
         "Unsupported terminal compiler event record."},
        {"OPM RPG terminal position", K::CrtRpgPgm, with({file_end(0, 1, 11), error(0, 1, 1, 2, 2)}),
         "Unsupported terminal compiler diagnostic position."},
        {"a record after the primary's end", K::CrtBndRpg, with({file_end(0, 1, 10), error(0, 0, 0, 0, 0)}),
         "Unexpected or oversized EVENTF record sequence."},
        {"an include never ended", K::CrtBndRpg, with({file_id(0, 2, 4, kCopy), file_end(0, 1, 10)}),
         "Incomplete or unattributed EVENTF input."},
        {"an include located on its own lines", K::CrtBndRpg,
         with({file_id(0, 2, 4, kCopy), error(0, 2, 1, 40, 40), file_end(0, 2, 50), file_end(0, 1, 10)}),
         "ok: 40@" + kCopy + "/error/RNF7030"},
        {"no end at all", K::CrtBndRpg, with({}), "Incomplete or unattributed EVENTF input."},
        {"an unknown source at line 0", K::CrtBndRpg, with({error(0, 7, 1, 0, 0), file_end(0, 1, 10)}),
         "ok: -@none/error/RNF7030"},
        {"an unknown source at line 5", K::CrtBndRpg, with({error(0, 7, 1, 5, 5), file_end(0, 1, 10)}),
         "Unattributed or reversed EVENTF physical span."},
        {"a reversed span", K::CrtBndRpg, with({error(0, 1, 1, 5, 4), file_end(0, 1, 10)}),
         "Unattributed or reversed EVENTF physical span."},
        {"class 2 locates for C++", K::CrtCppMod, with({error(1, 1, 2, 4, 4), file_end(1, 1, 10)}, K::CrtCppMod),
         "ok: 4@" + kSelected + "/error/RNF7030"},
        {"class 2 does not for C", K::CrtCMod, with({error(1, 1, 2, 4, 4), file_end(1, 1, 10)}, K::CrtCMod),
         "ok: -@" + kSelected + "/error/RNF7030"},
        {"an end line past the locked source", K::CrtBndRpg, with({error(0, 1, 1, 0, 11), file_end(0, 1, 10)}),
         "EVENTF end line exceeds the protected source."},
        {"C records carry version 1", K::CrtCMod, {timestamp(), processor(0)}, "Unsupported EVENTF version."},
        {"another primary input",
         K::CrtBndRpg,
         {timestamp(), processor(), file_id(0, 1, 0, kCopy)},
         "The primary EVENTF input is not the selected source."},
        {"a primary that is included",
         K::CrtBndRpg,
         {timestamp(), processor(), file_id(0, 1, 3, kPrimary)},
         "The primary EVENTF input is not the selected source."},
        {"a second primary", K::CrtBndRpg, with({file_id(0, 2, 0, kCopy)}),
         "Multiple primary EVENTF inputs are unsupported."},
        {"the selected member included", K::CrtBndRpg, with({file_id(0, 2, 3, kSelected)}),
         "Ambiguous selected EVENTF input."},
        {"a repeated identifier", K::CrtBndRpg, with({file_id(0, 1, 3, kCopy)}), "Duplicate EVENTF source identity."},
        {"identifier 0", K::CrtBndRpg, with({file_id(0, 0, 3, kCopy)}), "Unsupported EVENTF source identity."},
        {"source flags", K::CrtBndRpg, with({file_id(0, 2, 3, kCopy, 1)}), "Unsupported EVENTF source flags."},
        {"an unknown end", K::CrtBndRpg, with({file_end(0, 4, 10)}), "Unknown EVENTF source end."},
        {"a second end", K::CrtBndRpg, with({file_id(0, 2, 3, kCopy), file_end(0, 2, 5), file_end(0, 2, 5)}),
         "Duplicate EVENTF source end."},
        {"fields after an end", K::CrtBndRpg, with({file_end(0, 1, 10) + " 5"}), "Unexpected EVENTF fields."},
        {"a FILEID before the processor",
         K::CrtBndRpg,
         {timestamp(), file_id(0, 1, 0, kPrimary)},
         "Unsupported or out-of-order EVENTF record."},
        {"a second timestamp", K::CrtBndRpg, with({timestamp()}), "Unsupported or out-of-order EVENTF record."},
        {"an unknown record", K::CrtBndRpg, with({"EXPANSION 0 1 1 1 999 2 3"}),
         "Unsupported or out-of-order EVENTF record."},
        {"a bare name", K::CrtBndRpg, {"TIMESTAMP"}, "Malformed EVENTF field."},
        {"an empty line", K::CrtBndRpg, {timestamp(), ""}, "Malformed EVENTF field."},
        {"a bad timestamp", K::CrtBndRpg, {"TIMESTAMP 0 2026010112"}, "Malformed EVENTF timestamp."},
        {"an expanded processor",
         K::CrtBndRpg,
         {timestamp(), processor(0, 999)},
         "Unsupported or expanded EVENTF processor."},
        {"two blanks before a name",
         K::CrtBndRpg,
         {timestamp(), processor(), "FILEID 0 1 0 24  MYLIB/QRPGLESRC(PAYROLL) 20260101120000 0"},
         "Malformed EVENTF source timestamp."},
        {"a name directly followed by its timestamp",
         K::CrtBndRpg,
         {timestamp(), processor(), "FILEID 0 1 0 24 MYLIB/QRPGLESRC(PAYROLL)20260101120000 0", file_end(0, 1, 10)},
         "ok: "},
        {"a message longer than the line", K::CrtBndRpg, with({"ERROR 0 1 1 1 1 1 1 1 RNF7030 S 30 050 short"}),
         "Truncated EVENTF text."},
        {"a message with a tab", K::CrtBndRpg, with({"ERROR 0 1 1 1 1 1 1 1 RNF7030 S 30 003 a\tb"}),
         "Unsupported EVENTF message text."},
        {"a lower-case type", K::CrtBndRpg, with({"ERROR 0 1 1 1 1 1 1 1 RNF7030 s 30 001 a"}),
         "Unsupported EVENTF diagnostic type."},
        {"severity 100", K::CrtBndRpg, with({"ERROR 0 1 1 1 1 1 1 1 RNF7030 S 100 001 a"}),
         "Unsupported EVENTF diagnostic severity."},
        {"an identifier with a hyphen", K::CrtBndRpg, with({"ERROR 0 1 1 1 1 1 1 1 RNF-30 S 30 001 a"}),
         "Unsupported EVENTF diagnostic identifier."},
        {"annotation class 3", K::CrtBndRpg, with({"ERROR 0 1 3 1 1 1 1 1 RNF7030 S 30 001 a"}),
         "Unsupported EVENTF diagnostic annotation."},
        {"message length 0", K::CrtBndRpg, with({"ERROR 0 1 1 1 1 1 1 1 RNF7030 S 30 0 a"}),
         "Unsupported or oversized EVENTF diagnostic message length."},
        {"non-ASCII letters in a message", K::CrtBndRpg,
         with({"ERROR 0 1 1 2 2 1 2 1 RNF7030 S 30 004 f\xC3\xB8r\xC3\xA6", file_end(0, 1, 10)}),
         "ok: 2@" + kSelected + "/error/RNF7030"},
    };
    for (const auto& c : cases) {
        // The whole string is compared, so a refusal must come with the right reason. A case that
        // fails for another reason than the one it was written for does not pass.
        EXPECT_EQ(outcome(read_event_diagnostics(text_of(c.lines), kPayroll, "d", 10, c.kind)), c.expected) << c.what;
    }
}

TEST(EventReader, BoundsOfTheText) {
    // The record itself is valid; only the line end is missing, because timestamp() returns none
    // and text_of is not used.
    EXPECT_EQ(read_event_diagnostics(timestamp(), kPayroll, "d", 10, K::CrtBndRpg).error(),
              "Compiler event data is missing its final record separator.");
    // One byte over the limit. The text consists of empty lines, which would be refused as
    // malformed fields, so this message also shows that the size is checked before any line is
    // read.
    EXPECT_EQ(read_event_diagnostics(std::string(kMaxEventBytes, '\n') + "\n", kPayroll, "d", 10, K::CrtBndRpg).error(),
              "Compiler event data exceeds the supported size limit.");
    // Trailing blanks are allowed after the last field, so only the length of the line, 26 + 400 =
    // 426 characters, can cause this refusal.
    EXPECT_EQ(
        read_event_diagnostics(timestamp() + std::string(400, ' ') + "\n", kPayroll, "d", 10, K::CrtBndRpg).error(),
        "Unexpected or oversized EVENTF record sequence.");

    std::vector<std::string> lines{timestamp(), processor(), file_id(0, 1, 0, kPrimary)};
    // The same message 2048 times. All of them must come back, which shows that equal diagnostics
    // are neither merged nor dropped.
    for (int i = 0; i < 2048; ++i) lines.push_back(error(0, 1, 1, 1, 1));
    lines.push_back(file_end(0, 1, 10));
    // Exactly at the limit, so this must still be a report.
    auto many = read_event_diagnostics(text_of(lines), kPayroll, "d", 10, K::CrtBndRpg);
    ASSERT_TRUE(many) << many.error();
    EXPECT_EQ(many->records.size(), 2048u);
    // The extra message goes in before the end record. Placed after it, the file would be refused
    // for a record behind the primary's end, and the limit would not be reached.
    lines.insert(lines.end() - 1, error(0, 1, 1, 1, 1));
    EXPECT_EQ(read_event_diagnostics(text_of(lines), kPayroll, "d", 10, K::CrtBndRpg).error(),
              "Compiler event data exceeds the 2048-diagnostic limit.");

    // Starts over with a short file, because the messages above would already exceed the
    // diagnostic limit.
    lines = {timestamp(), processor(), file_id(0, 1, 0, kPrimary)};
    // Identifiers 2 to 128 all carry the same name and are accepted, so a source is told apart by
    // its identifier and an include may appear more than once.
    for (int id = 2; id <= 128; ++id) lines.push_back(file_id(0, id, 1, kCopy));
    // 129 is the first identifier past the range. No end records are needed, because the reader
    // refuses the file at this one.
    lines.push_back(file_id(0, 129, 1, kCopy));
    EXPECT_EQ(read_event_diagnostics(text_of(lines), kPayroll, "d", 10, K::CrtBndRpg).error(),
              "Unsupported EVENTF source identity.");
}

// Covers the choice made before the records are read: a file that may consist of headers only, an
// empty file, and the SQL precompilers, which have their own way in.
TEST(EventReader, EntriesChooseTheReader) {
    const MemberIdentity main{"SRCLIB", "QCSRC", "MAIN"};
    // A timestamp and a C processor but no input at all. The ordinary reader would call this
    // incomplete.
    const auto headers = text_of({timestamp(), processor(1)});
    // With the last argument true, a bound C compile may end after its two headers and still give
    // a report.
    auto empty = parse_eventf_records(K::CrtBndC, headers, main, "digest", 3, true, true);
    ASSERT_TRUE(empty) << empty.error();
    // The report names the member in display form and carries the digest as it was passed in, with
    // no records.
    EXPECT_EQ(*empty, (CompileDiagnosticReport{"SRCLIB/QCSRC(MAIN)", "digest", {}}));
    // Same text as before, with only the last argument changed. Without it the ordinary rule
    // applies and the missing input is an error.
    EXPECT_EQ(parse_eventf_records(K::CrtBndC, headers, main, "d", 3, true, false).error(),
              "Incomplete or unattributed EVENTF input.");
    // One input record is enough to leave the header-only form. The file is then held to the
    // ordinary rules, and X/Y(Z) is not the selected member.
    EXPECT_EQ(
        parse_eventf_records(K::CrtBndC, headers + file_id(1, 1, 0, "X/Y(Z)") + "\n", main, "d", 3, true, true).error(),
        "The primary EVENTF input is not the selected source.");
    // The two headers stand in the right order, but the processor has line class 2 where the
    // accepted case above has 1.
    EXPECT_EQ(
        parse_eventf_records(K::CrtBndC, text_of({timestamp(), processor(1, 0, 2)}), main, "d", 3, true, true).error(),
        "Unsupported bound compiler processor.");
    // Two records, as in the accepted form, but the first is not a timestamp, so the count alone
    // is not enough.
    EXPECT_EQ(parse_eventf_records(K::CrtBndC, text_of({processor(1), processor(1)}), main, "d", 3, true, true).error(),
              "Unsupported bound compiler event headers.");
    // The RPG compilers never take the header-only form.
    EXPECT_EQ(
        parse_eventf_records(K::CrtBndRpg, text_of({timestamp(), processor()}), kPayroll, "d", 3, true, true).error(),
        "Incomplete or unattributed EVENTF input.");
    // An empty file is reported before any record is looked for, and the hint depends on the
    // compiler: CRTCLPGM names the options to check, the SQL precompiler points to its
    // event-generation options.
    EXPECT_EQ(decode_event(K::CrtClPgm, "", kPayroll, "d", 3).error(),
              "The private compiler event file is empty. Check that the configured CRTCLPGM command includes "
              "OPTION(*SRCDBG) or OPTION(*LSTDBG).");
    EXPECT_EQ(decode_event(K::CrtSqlRpgI, "", kPayroll, "d", 3).error(),
              "The private compiler event file is empty. Check the configured SQL precompiler's event-generation "
              "options.");
    // The precompilers are read as a chain of processors.
    EXPECT_EQ(decode_event(K::CrtSqlRpgI, text_of({timestamp()}), kPayroll, "d", 3).error(), "Missing SQL processor.");
}

}  // namespace
