// The head of an SQL precompile's event file, the member names it uses, and
// the expansion maps through which generated lines are placed on user lines.

#include "rudiv/tests/compile_diagnostics_unit/event_builders.hpp"

#include "rudiv/src/compile_diagnostics/eventf.hpp"
#include "rudiv/src/compile_diagnostics/sql/sql.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv::compile_diagnostics;
using namespace rudiv::compile_diagnostics::sql;
using namespace compile_diagnostics_test;

// Separates three results: an error, a successful read that finds no descriptor ("none"), and a
// member name. The error test must come first, because the inner optional exists only in a
// successful result.
std::string descriptor_outcome(std::string_view text) {
    auto r = parse_collected_records(text);
    if (!r) return r.error();
    if (!*r) return "none";
    return (*r)->display();
}

TEST(CollectedSqlRecords, TheDescriptorNamesTheGeneratedMember) {
    // The defaults describe a valid output record, so a case needs to name only the identifier or
    // flag that it breaks.
    const auto output = [](const std::string& name, int id = 999, int flags = 1) {
        return file_id(0, id, 0, name, flags);
    };
    const auto head = [&](const std::string& name) { return text_of({timestamp(), processor(0, 999), output(name)}); };
    // Names are folded to upper case, and the path form is turned into the library form. Reading
    // ends after the third record, which is why "anything at all" behind it does no harm, and CRLF
    // line ends are accepted. A first processor that simply isn't an SQL precompile gives "none",
    // while damaged records give an error. The last row has a timestamp but no line end, so it
    // doesn't count as a record.
    const std::pair<std::string, std::string> cases[] = {
        {head("qtemp/qsqltemp1(prog)"), "QTEMP/QSQLTEMP1(PROG)"},
        {head("/QSYS.LIB/QTEMP.LIB/QSQLT00042.FILE/PROG.MBR"), "QTEMP/QSQLT00042(PROG)"},
        {head("QTEMP/QSQLTEMP(PROG)") + "anything at all\n", "QTEMP/QSQLTEMP(PROG)"},
        {timestamp() + "\r\n" + processor(0, 999) + "\r\n" + output("QTEMP/QSQLTEMP1(P)") + "\r\n",
         "QTEMP/QSQLTEMP1(P)"},
        {head("QTEMP/QSQLT0042(PROG)"), "SQL output is outside the finite compiler QTEMP profile."},
        {head("MYLIB/QSQLTEMP1(PROG)"), "SQL output is outside the finite compiler QTEMP profile."},
        {head("x y"), "Unsupported SQL output name."},
        {text_of({timestamp(), processor(0, 1), output("QTEMP/QSQLTEMP1(P)")}), "none"},
        {text_of({timestamp(), processor(0, 999, 0), output("QTEMP/QSQLTEMP1(P)")}), "none"},
        {text_of({timestamp(), "COMMENT 0", output("QTEMP/QSQLTEMP1(P)")}), "none"},
        {text_of({timestamp(), processor(1, 999), output("QTEMP/QSQLTEMP1(P)")}), "Unsupported EVENTF version."},
        {text_of({timestamp()}), "Missing SQL processor."},
        {text_of({timestamp(), processor(0, 999)}), "Missing SQL output."},
        {text_of({timestamp() + std::string(390, ' '), processor(0, 999), output("QTEMP/QSQLTEMP1(P)")}),
         "Oversized SQL descriptor record."},
        {text_of({processor(0, 999), processor(0, 999), output("QTEMP/QSQLTEMP1(P)")}),
         "Missing collected SQL timestamp."},
        {text_of({"TIMESTAMP 0 2026", processor(0, 999), output("QTEMP/QSQLTEMP1(P)")}),
         "Malformed collected SQL timestamp."},
        {text_of({timestamp() + " x", processor(0, 999), output("QTEMP/QSQLTEMP1(P)")}), "Unexpected EVENTF fields."},
        {text_of({timestamp(), processor(0, 999), processor(0, 999)}), "Missing collected SQL file identity."},
        {text_of({timestamp(), processor(0, 999), output("QTEMP/QSQLTEMP1(P)", 1)}),
         "Unsupported collected SQL file identity."},
        {text_of({timestamp(), processor(0, 999), output("QTEMP/QSQLTEMP1(P)", 999, 2)}),
         "Malformed collected SQL file identity."},
        {"", "Missing or oversized collected SQL records."},
        {timestamp(), "Missing or oversized collected SQL records."},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(descriptor_outcome(text), expected) << text;

    // The bound is on the whole text, before any line is looked at.
    auto largest = head("QTEMP/QSQLTEMP1(P)");
    // The subtraction leaves room for the line end, so the text is exactly `kMaxEventBytes` long.
    // The filler line is far longer than a descriptor record may be, but it follows the third
    // record and is never read.
    largest += std::string(kMaxEventBytes - largest.size() - 1, 'x') + "\n";
    EXPECT_EQ(descriptor_outcome(largest), "QTEMP/QSQLTEMP1(P)");
    // The added byte also spoils the TIMESTAMP record, yet the size message is the one returned.
    EXPECT_EQ(descriptor_outcome("x" + largest), "Missing or oversized collected SQL records.");
}

TEST(CollectedSqlRecords, MemberNames) {
    // A name parses only when library, file and member are all present, without a trailing slash
    // or a dot in the member. LIBRARYNAME has 11 characters, one more than a name may have.
    const std::pair<const char*, const char*> names[] = {
        {"qtemp/qsqltemp1(prog)", "QTEMP/QSQLTEMP1(PROG)"},
        {"/qsys.lib/mylib.lib/qcsrc.file/m.mbr", "MYLIB/QCSRC(M)"},
        {"/QSYS.LIB/MYLIB.LIB/QCSRC.FILE/M.MBR/", "-"},
        {"/QSYS.LIB/MYLIB.LIB/QCSRC.FILE", "-"},
        {"/QSYS.LIB/.LIB/QCSRC.FILE/M.MBR", "-"},
        {"MYLIB/QCSRC", "-"},
        {"MYLIB/QCSRC(M", "-"},
        {"MYLIB/(M)", "-"},
        {"MYLIB/QCSRC(M.X)", "-"},
        {"LIBRARYNAME/QCSRC(M)", "-"},
    };
    for (auto [text, expected] : names) {
        auto m = parse_member_name(text);
        EXPECT_EQ(m ? m->display() : "-", expected) << text;
    }
    // Two spellings of one member are equal once parsed. Text that doesn't parse is compared
    // exactly, so "x y" and "X Y" differ.
    EXPECT_TRUE(same_file_name("qtemp/a(b)", "/QSYS.LIB/QTEMP.LIB/A.FILE/B.MBR"));
    EXPECT_FALSE(same_file_name("x y", "X Y"));
    EXPECT_TRUE(same_file_name("x y", "x y"));
    // Besides the two fixed names, only QSQLT followed by exactly five digits is accepted: 1234A
    // ends in a letter and 0042 is one digit short.
    for (auto [file, output] : std::initializer_list<std::pair<const char*, bool>>{{"QSQLTEMP", true},
                                                                                   {"QSQLTEMP1", true},
                                                                                   {"QSQLT00042", true},
                                                                                   {"QSQLT1234A", false},
                                                                                   {"QSQLTEMP2", false},
                                                                                   {"QSQLT0042", false}})
        EXPECT_EQ(is_precompiler_output_file(file), output) << file;
}

// Builds a precompiler whose input is closed at `input_lines`. Without `output_lines` the output
// stays open, and the check then has to derive the extent from the map alone. Tests rely on the
// output being at index 0 and the input at index 1.
SqlProcessor processor_of(std::uint64_t input_lines, std::vector<SqlExpansion> expansions,
                          std::optional<std::uint64_t> output_lines = std::nullopt) {
    SqlProcessor p;
    p.output_file_id = 999;
    p.files.push_back({output_lines ? 1u : 0u, output_lines, "QTEMP/QSQLTEMP1(P)", kStamp, 999, false});
    p.files.push_back({1, input_lines, "MYLIB/QCSRC(P)", kStamp, 1, false});
    p.expansions = std::move(expansions);
    return p;
}

TEST(SqlExpansionMap, MapsAreCheckedAgainstTheirFiles) {
    struct Case {
        std::uint64_t input_lines;
        std::vector<SqlExpansion> expansions;
        std::optional<std::uint64_t> output_lines;
        std::string expected;  // the output extent, or the message
    };
    const Case cases[] = {
        {10, {{3, 4, 8}, {7, 13, 14}}, 17, "17"},
        {10, {{3, 4, 8}, {7, 13, 14}}, 16, "SQL output extent does not match its expansion map."},
        {10, {{3, 4, 8}, {7, 13, 14}}, std::nullopt, "17"},
        {10, {}, std::nullopt, "10"},
        {10, {{0, 4, 6}}, std::nullopt, "13"},
        {10, {{5, 4, 6}}, std::nullopt, "Ambiguous SQL expansion position."},
        {10, {{4, 4, 6}}, std::nullopt, "13"},
        {10, {{3, 4, 6}}, std::nullopt, "13"},
        {10, {{11, 12, 12}}, std::nullopt, "Ambiguous SQL expansion position."},
        {30, {{19, 20, 20}, {19, 20, 21}}, std::nullopt, "Ambiguous SQL expansion position."},
        {30, {{3, 4, 8}, {3, 4, 8}}, std::nullopt, "Invalid SQL expansion gap."},
        {30, {{0, 0, 1}}, std::nullopt, "Invalid SQL expansion gap."},
        {30, {{3, 5, 4}}, std::nullopt, "Ambiguous SQL expansion position."},
        {3, {{0, 5, 5}}, std::nullopt, "Ambiguous SQL expansion position."},
    };
    for (const auto& c : cases) {
        // A copy that can be written to, because the check stores the extent it works out. That
        // extent is read only when the check succeeds.
        auto p = processor_of(c.input_lines, c.expansions, c.output_lines);
        auto r = check_expansion_map(p);
        EXPECT_EQ(r ? std::to_string(p.output_extent) : r.error(), c.expected)
            << c.input_lines << " lines, " << c.expansions.size() << " expansions";
    }
    auto open_input = processor_of(10, {});
    // The line count is still there, but without a file end it doesn't count.
    open_input.files[1].closed = 0;
    EXPECT_EQ(check_expansion_map(open_input).error(), "Unclosed SQL processor input.");
    auto no_output = processor_of(10, {});
    // Removes the output and keeps the input. Once the list is empty as well, the missing input is
    // the one reported.
    no_output.files.erase(no_output.files.begin());
    EXPECT_EQ(check_expansion_map(no_output).error(), "Missing SQL processor output identity.");
    no_output.files.clear();
    EXPECT_EQ(check_expansion_map(no_output).error(), "Missing SQL processor input.");
}

TEST(SqlExpansionMap, SpansMapBackToTheUserSource) {
    auto precompiler = processor_of(10, {{3, 4, 8}, {7, 13, 14}}, 17);
    // Must run before the chain is built, since the chain takes a copy and the extent written here
    // has to be part of it.
    ASSERT_TRUE(check_expansion_map(precompiler));
    SqlProcessor compiler;
    compiler.files.push_back({1, 17, "QTEMP/EVFTEMPF01(P)", kStamp, 1, true});
    const std::vector<SqlProcessor> chain{precompiler, compiler};
    struct Case {
        std::size_t index;
        std::uint64_t source, start, end;
        std::string expected;
    };
    const Case cases[] = {
        {1, 1, 12, 12, "7"}, {1, 1, 5, 5, "3"},
        {1, 1, 3, 3, "3"},   {1, 1, 8, 9, "-"},
        {1, 1, 18, 18, "-"}, {0, 999, 12, 12, "7"},
        {0, 1, 7, 7, "7"},   {0, 1, 11, 11, "SQL diagnostic maps outside the protected source."},
    };
    for (const auto& c : cases) {
        auto r = map_span_to_source(chain, c.index, c.source, c.start, c.end, 10);
        // Keeps a span without a source line ("-") apart from a failed mapping, which shows its
        // message.
        EXPECT_EQ(r ? (*r ? std::to_string(**r) : "-") : r.error(), c.expected) << c.start << ".." << c.end;
    }
    auto unowned = processor_of(10, {{0, 4, 6}}, 13);
    ASSERT_TRUE(check_expansion_map(unowned));
    EXPECT_EQ(map_span_to_source({unowned, compiler}, 1, 1, 5, 5, 10).value(), std::nullopt);
}

TEST(SqlExpansionMap, TheCompilerInputBridgesThePrecompilerOutput) {
    auto precompiler = processor_of(10, {}, 10);
    SqlProcessor compiler;
    // The file name differs from the precompiler's output, so the proof has to rest on the rest:
    // the same member P, the temporary flag, the same timestamp and a matching extent of 10 lines.
    compiler.files.push_back({1, 10, "QTEMP/EVFTEMPF01(P)", kStamp, 1, true});
    EXPECT_TRUE(proves_processor_bridge(precompiler, compiler));
    // Each copy below breaks one property and keeps the others, which shows that every one of them
    // is needed. Even EVFTEMPF02 with the right member is refused.
    auto other_member = compiler;
    other_member.files[0].name = "QTEMP/EVFTEMPF01(Q)";
    auto not_temporary = compiler;
    not_temporary.files[0].temporary = false;
    auto other_time = compiler;
    other_time.files[0].timestamp = "20270101000000";
    auto other_file = compiler;
    other_file.files[0].name = "QTEMP/EVFTEMPF02(P)";
    for (const auto& c : {other_member, not_temporary, other_time, other_file})
        EXPECT_FALSE(proves_processor_bridge(precompiler, c)) << c.files[0].name;
}

}  // namespace
