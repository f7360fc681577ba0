// SQL precompile diagnostics: the processor chain of one event file, and the
// C and C++ precompiles read from the collected generated source.

#include "rudiv/tests/compile_diagnostics_unit/event_builders.hpp"

#include "rudiv/src/compile_diagnostics/sql/sql.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv::compile_diagnostics;
using namespace rudiv::compile_diagnostics::sql;
using namespace compile_diagnostics_test;
using K = CompilerKind;

// The member that the events must name as the pipeline's input. Its name is expected in upper
// case: the same identity with "srclib" is refused below.
const MemberIdentity kOrders{"SRCLIB", "QRPGLESRC", "ORDERS"};
const std::string kOrdersName = "SRCLIB/QRPGLESRC(ORDERS)";
// The precompiler writes this member and the compiler reads `kCompilerInput`. The two names differ
// in file but share the member ORDERS, which the bridge between the processors depends on.
const std::string kGenerated = "QTEMP/QSQLTEMP1(ORDERS)";
const std::string kCompilerInput = "QTEMP/EVFTEMPF01(ORDERS)";

// A 7-line member whose statements on lines 3 and 5 are each followed by two
// generated lines, compiled from the copy of the generated member.
std::vector<std::string> orders_chain() {
    // The cases below edit this list by index, so its order is fixed: 2 and 3 are the
    // precompiler's output and input, 4 and 5 the expansions, 7 and 8 the file ends, 9 the second
    // processor, 10 its input and 11 its first error. Adding a record here means renumbering them.
    // The extents agree because 7 member lines and 2 + 2 generated lines make 11.
    return {timestamp(),
            processor(0, 999),
            file_id(0, 999, 0, kGenerated, 1),
            file_id(0, 1, 0, kOrdersName),
            expansion(1, 3, 4, 5),
            expansion(1, 5, 8, 9),
            error(0, 1, 1, 3, 3, "SQL0312", 10),
            file_end(0, 1, 7),
            file_end(0, 999, 11),
            processor(0, 0),
            file_id(0, 1, 0, kCompilerInput, 1),
            error(0, 1, 1, 10, 10, "RNF7030"),
            error(0, 1, 1, 9, 9, "RNF5377", 10),
            error(0, 1, 1, 4, 5, "RNF5378", 10),
            error(0, 1, 1, 3, 4, "RNF5379", 10),
            error(0, 1, 0, 0, 0, "RNF0100", 0),
            file_end(0, 1, 11)};
}

// Takes the list by value, so the shared chain is never changed. The index isn't checked and must
// be below the size.
std::vector<std::string> replaced(std::vector<std::string> lines, std::size_t at, std::string line) {
    lines[at] = std::move(line);
    return lines;
}
// The new record goes in front of the one now at `at`, and later records move up by one. An index
// equal to the size appends, which the case inserting at 17 relies on.
std::vector<std::string> inserted(std::vector<std::string> lines, std::size_t at, std::string line) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
    return lines;
}

// Changes the first occurrence only. When `from` isn't found the text comes back unchanged, so a
// case built on a stale pattern would run with the unmodified input.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(SqlEventChain, DiagnosticsAreMappedThroughEveryProcessor) {
    const auto chain = orders_chain();
    const auto expected = [](const std::string& compiler_input) {
        return "ok: 3@" + kOrdersName + "/warning/SQL0312; 6@" + kOrdersName + "/error/RNF7030; 5@" + kOrdersName +
               "/warning/RNF5377; 3@" + kOrdersName + "/warning/RNF5378; -@" + compiler_input + "/warning/RNF5379; -@" +
               compiler_input + "/information/RNF0100";
    };
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {chain, expected(kCompilerInput)},
        {{timestamp()}, "Missing SQL processor."},
        {{timestamp(), file_id(0, 1, 0, kOrdersName)}, "SQL event precedes its processor."},
        {replaced(chain, 0, processor()), "Malformed SQL compiler event timestamp."},
        {inserted(chain, 2, timestamp()), "Unsupported SQL compiler event record."},
        {replaced(chain, 3, file_id(0, 1, 5, kOrdersName)), "Unsupported or ambiguous SQL file lifecycle."},
        {replaced(replaced(chain, 2, file_id(0, 1, 0, kOrdersName)), 3, file_id(0, 999, 0, kGenerated, 1)),
         "Unsupported or ambiguous SQL file lifecycle."},
        {inserted(chain, 7, file_id(0, 1, 0, kOrdersName)), "Unsupported or ambiguous SQL file lifecycle."},
        {replaced(chain, 10, file_id(0, 1, 0, "QTEMP/EVFTEMPF01(OTHER)", 1)),
         "Unproved SQL processor identity or extent bridge."},
        {replaced(chain, 10, file_id(0, 1, 0, kCompilerInput, 0)), "Unproved SQL processor identity or extent bridge."},
        // The compiler reading the output under its own name needs no bridge.
        {replaced(chain, 10, file_id(0, 1, 0, kGenerated)), expected(kGenerated)},
        {replaced(chain, 3, file_id(0, 1, 0, "SRCLIB/QRPGLESRC(OTHER)")),
         "The SQL pipeline input is not the protected selected source."},
        {replaced(chain, 7, file_end(0, 1, 6)), "SQL output extent does not match its expansion map."},
        {replaced(chain, 8, file_end(0, 999, 12)), "SQL output extent does not match its expansion map."},
        {replaced(chain, 2, file_id(0, 999, 0, kOrdersName, 1)), "Reused SQL processor output identity."},
        {replaced(chain, 4, expansion(1, 2, 4, 5)), "Ambiguous SQL expansion position."},
        {replaced(chain, 4, "EXPANSION 0 1 3 4 999 4 5"), "Unsupported SQL expansion range."},
        {inserted(chain, 10, expansion(1, 3, 4, 5)), "Unsupported SQL expansion range."},
        {replaced(chain, 9, processor(0, 5)), "Unsupported SQL processor chain."},
        {inserted(chain, 17, processor(0, 0)), "Unsupported SQL processor chain."},
        {replaced(chain, 11, "ERROR 0 1 1 10 10 1 10 5 RNF7030 s 30 001 x"), "Unsupported SQL compiler diagnostic."},
        {replaced(chain, 11, "ERROR 0 1 1 10 10 1 10 5 RNF7030 S 100 001 x"), "Unsupported SQL compiler diagnostic."},
        {replaced(chain, 11, "ERROR 0 1 1 10 10 1 10 5 rnf7030 S 30 001 x"),
         replace_once(expected(kCompilerInput), "RNF7030", "rnf7030")},
        {replaced(chain, 11, "ERROR 0 1 1 10 10 1 10 5 RNF7030 S 30 001 x y"), "Unexpected EVENTF fields."},
        {replaced(chain, 11, "ERROR 0 1 1 10 10 1 10 5 RNF7030 S 30 003 x\ty"),
         "Unsupported SQL compiler message text."},
        {replaced(chain, 11, error(0, 1, 1, 12, 12)), "SQL diagnostic exceeds its proved source extent."},
        {replaced(chain, 11, error(0, 5, 1, 2, 2)), "Unattributed SQL diagnostic span."},
        {replaced(chain, 7, file_end(0, 999, 11)), "Duplicate SQL file end."},
        {replaced(chain, 7, file_end(0, 4, 11)), "Unknown SQL file end."},
        {replaced(chain, 0, "TIMESTAMP 1 20260101120000"), "Unsupported EVENTF version."},
    };
    // Many rows share one message, so the event text is printed to tell which row failed.
    for (const auto& [lines, expected] : cases)
        EXPECT_EQ(outcome(read_sql_event_chain(text_of(lines), kOrders, "d", 7)), expected) << text_of(lines);
    // The chain is unchanged, but its FILEEND gives the member 7 lines and the caller says 6, so
    // the input isn't accepted as the selected source.
    EXPECT_EQ(read_sql_event_chain(text_of(chain), kOrders, "d", 6).error(),
              "The SQL pipeline input is not the protected selected source.");
    EXPECT_EQ(read_sql_event_chain(text_of(chain), MemberIdentity{"srclib", "QRPGLESRC", "ORDERS"}, "d", 7).error(),
              "Unsupported protected SQL compiler input.");
    EXPECT_EQ(read_sql_event_chain("", kOrders, "d", 7).error(),
              "Missing, oversized or truncated SQL compiler event data.");
}

TEST(SqlEventChain, LineLimit) {
    // A precompiler whose 4090 expansions each add one line of no input line.
    std::vector<std::string> lines{timestamp(), processor(0, 999), file_id(0, 999, 0, kGenerated, 1),
                                   file_id(0, 1, 0, kOrdersName)};
    for (int k = 1; k <= 4090; ++k) lines.push_back(expansion(0, 0, k, k));
    lines.push_back(file_end(0, 1, 7));
    // The extent is the 7 member lines plus one line for each expansion, 4097 in all. It may pass
    // 4096, since the limit under test counts records and not source lines.
    lines.push_back(file_end(0, 999, 7 + 4090));
    // Four opening records, 4090 expansions and two file ends make exactly 4096. If the builder
    // list changes, this stops the test before the boundary checks lose their meaning.
    ASSERT_EQ(lines.size(), 4096u);
    EXPECT_EQ(outcome(read_sql_event_chain(text_of(lines), kOrders, "d", 7)), "ok: ");
    // Record 4097 is refused with the limit's own message.
    lines.push_back(processor(0, 0));
    EXPECT_EQ(read_sql_event_chain(text_of(lines), kOrders, "d", 7).error(),
              "SQL compiler event record limit exceeded.");
}

// A C member whose only embedded SQL is the SQLCA include and the closing
// VALUES ... INTO statement, and the source the precompiler generated from it.
const std::string kProtected =
    "#include <stdio.h>\nlong rc;\nEXEC SQL INCLUDE SQLCA;\nint main(void) {\n  exec sql values 1 into :rc;\n"
    "  return rc;\n}\n";
const std::string kGeneratedText =
    "#include <stdio.h>\nlong rc;\n/***$$$\nEXEC SQL INCLUDE SQLCA\n$$$***/\nstruct sqlca sqlca;\nint main(void) "
    "{\n/***$$$\nexec sql values 1 into :rc\n$$$***/\n{\n  rc = 1;\n}\n  return rc;\n}\n";

// Both files are left open, with no line count, because the events of a collected compile carry no
// FILEEND for the precompiler. The extent has to come from the generated text instead.
SqlProcessor collected_processor(std::vector<SqlExpansion> expansions) {
    SqlProcessor p;
    p.output_file_id = 999;
    p.files.push_back({0, std::nullopt, "QTEMP/QSQLTEMP1(MAIN)", kStamp, 999, false});
    p.files.push_back({0, std::nullopt, "SRCLIB/QCSRC(MAIN)", kStamp, 1, false});
    p.expansions = std::move(expansions);
    return p;
}
const std::vector<SqlExpansion> kExpansions{{3, 3, 3}, {3, 5, 6}, {5, 8, 8}};

TEST(SqlSuffixAnchor, TheCopiedTailIsProvedByTheAnchorStatement) {
    // Not const, because anchoring also completes the processor's expansions and extent.
    auto p = collected_processor(kExpansions);
    auto anchor = anchor_generated_suffix(p, kProtected, kGeneratedText);
    ASSERT_TRUE(anchor) << anchor.error();
    EXPECT_EQ(anchor->protected_suffix_line, 6u);
    EXPECT_EQ(anchor->generated_suffix_line, 14u);
    EXPECT_EQ(anchor->generated_line_count, 15u);
    // The fourth expansion accounts for the lines that the events leave out, which brings the
    // extent to 7 + 4 + 4 = 15.
    EXPECT_EQ(p.expansions.size(), 4u);
    EXPECT_EQ(p.output_extent, 15u);

    struct Case {
        std::vector<SqlExpansion> expansions;
        std::string protected_text, generated_text, expected;
    };
    const Case cases[] = {
        {{}, kProtected, kGeneratedText, "Missing SQL anchor."},
        {{{3, 3, 3}, {3, 5, 6}, {5, 8, 9}}, kProtected, kGeneratedText, "Unsupported SQL suffix anchor."},
        {{{9, 10, 10}}, kProtected, kGeneratedText, "SQL anchor exceeds the protected source."},
        {kExpansions, replace_once(kProtected, ":rc;", ":2rc;"), kGeneratedText,
         "Unsupported original SQL suffix statement."},
        {kExpansions, replace_once(kProtected, "1 into", "x into"), kGeneratedText,
         "Unsupported original SQL suffix statement."},
        {{{3, 3, 3}, {3, 5, 6}, {7, 8, 8}}, kProtected, kGeneratedText, "Unsupported original SQL suffix statement."},
        {kExpansions, replace_once(kProtected, "long rc;", "EXEC SQL SELECT 1;"), kGeneratedText,
         "Additional SQL statements are outside the finite suffix profile."},
        {kExpansions, replace_once(kProtected, "INCLUDE SQLCA;", "INCLUDE SQLCA; "), kGeneratedText,
         "Additional SQL statements are outside the finite suffix profile."},
        {kExpansions, kProtected, replace_once(kGeneratedText, "  return rc;\n}\n", "  return 0;\n}\n"),
         "The original SQL suffix was not copied exactly."},
        {kExpansions, replace_once(kProtected, "  return rc;", "  exec sql commit;"), kGeneratedText,
         "The original SQL suffix was not copied exactly."},
        {kExpansions, kProtected, replace_once(kGeneratedText, "  rc = 1;\n}\n", "  return rc;\n}\n}\n"),
         "Ambiguous SQL suffix occurrence."},
        {kExpansions, kProtected, replace_once(kGeneratedText, "exec sql values 1 into :rc\n", "exec sql values\n"),
         "The native SQL comment does not match the protected statement."},
        {kExpansions, kProtected, replace_once(kGeneratedText, "{\n  rc = 1;\n}\n", "{\n  rc = 1;\n"),
         "Unclosed or unsupported generated SQL call block."},
        {kExpansions, kProtected, replace_once(kGeneratedText, "  rc = 1;\n", "  rc = 1;\n  puts(\"}\");\n"), "ok"},
    };
    for (const auto& c : cases) {
        // Built afresh for each row, since a successful call adds an expansion that would
        // otherwise carry over into the next row.
        auto processor = collected_processor(c.expansions);
        auto r = anchor_generated_suffix(processor, c.protected_text, c.generated_text);
        EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.protected_text << "\n--\n" << c.generated_text;
    }
}

TEST(SqlSuffixAnchor, CallBlocks) {
    // The text must open with a brace, after blanks at most, and the matching brace must end it.
    // Braces in strings, character literals and comments don't count. Constructs that would make
    // this count unreliable are refused outright: raw strings, line continuations, strings broken
    // across lines and unclosed comments. Nesting is accepted to depth 32 and refused at 33.
    const std::pair<std::string, bool> cases[] = {
        {"{\n  x = 1;\n}\n", true},
        {"  {\n  puts(\"}\");\n}\n", true},
        {"{ /* } */ x(); // }\n}\n", true},
        {"{\n  c = '\\'';\n}\n", true},
        {"x {\n}\n", false},
        {"{\n", false},
        {"{\n}\n}\n", false},
        {"{\n}\nx\n", false},
        {"{\n  s = \"a\n\";\n}\n", false},
        {"{\n  s = R\"(a)\";\n}\n", false},
        {"{\n  x = a \\\n b;\n}\n", false},
        {"{ /* open\n", false},
        {std::string(32, '{') + std::string(32, '}'), true},
        {std::string(33, '{') + std::string(33, '}'), false},
        {"", false},
    };
    for (const auto& [text, closed] : cases) EXPECT_EQ(is_closed_call_block(text), closed) << text;
}

const MemberIdentity kMain{"SRCLIB", "QCSRC", "MAIN"};
const std::string kMainName = "SRCLIB/QCSRC(MAIN)";
// The events and the `GeneratedInput` must both give this name. The row with QSQLTEMP1(X) shows
// that a differing snapshot name is refused.
const std::string kMainGenerated = "QTEMP/QSQLTEMP1(MAIN)";

// The precompiler's part takes indexes 0 to 7, with the first expansion at 4 and its only error at
// 7, and the compiler's part starts at 8. The cases edit by these indexes. There is no FILEEND
// here on purpose, and a row that inserts one is refused.
std::vector<std::string> collected_events(std::vector<std::string> compiler_part) {
    std::vector<std::string> lines{timestamp(),
                                   processor(0, 999),
                                   file_id(0, 999, 0, kMainGenerated),
                                   file_id(0, 1, 0, kMainName),
                                   expansion(1, 3, 3, 3),
                                   expansion(1, 3, 5, 6),
                                   expansion(1, 5, 8, 8),
                                   error(0, 1, 1, 2, 2, "SQL0312", 10)};
    lines.insert(lines.end(), compiler_part.begin(), compiler_part.end());
    return lines;
}

TEST(CollectedSqlDiagnostics, CompilerLinesInTheCopiedTailMoveToTheMember) {
    const auto compiler = std::vector<std::string>{timestamp(),
                                                   processor(1),
                                                   file_id(1, 1, 0, kMainGenerated),
                                                   error(1, 1, 1, 14, 14, "CZM0045"),
                                                   error(1, 1, 1, 12, 12, "CZM0046"),
                                                   file_id(1, 2, 4, "QSYSINC/H(STDIO)"),
                                                   error(1, 2, 1, 100, 100, "CZM0047", 10),
                                                   file_end(1, 2, 400),
                                                   file_end(1, 1, 15)};
    const auto events = collected_events(compiler);
    // Taken from the member text itself, so the row that passes the digest of "x" breaks the link
    // between digest and snapshot.
    const auto digest = normalized_source_digest(kProtected);
    // The compiler kind matters as well as the text: with `CrtSqlRpgI` the same snapshots are
    // ignored and the events are read as a plain processor chain.
    const GeneratedInput generated{kGeneratedText, kMainGenerated, K::CrtSqlCI};
    struct Case {
        const char* what;
        std::vector<std::string> events;
        std::string digest;
        std::uint64_t lines;
        GeneratedInput generated;
        bool no_severe;
        std::string expected;
    };
    const Case cases[] = {
        {"the collected compile", events, digest, 7, generated, true,
         "ok: 2@" + kMainName + "/warning/SQL0312; 6@" + kMainName + "/error/CZM0045; -@" + kMainGenerated +
             "/error/CZM0046; 100@QSYSINC/H(STDIO)/warning/CZM0047"},
        {"headers only from the compiler", collected_events({timestamp(), processor(1)}), digest, 7, generated, true,
         "ok: 2@" + kMainName + "/warning/SQL0312"},
        {"headers only after a severe precompiler message",
         replaced(collected_events({timestamp(), processor(1)}), 7, error(0, 1, 1, 2, 2, "SQL0104", 30)), digest, 7,
         generated, true, "Incomplete or unattributed EVENTF input."},
        {"another digest", events, normalized_source_digest("x"), 7, generated, true,
         "Unproved or oversized collected SQL source snapshots."},
        {"another line count", events, digest, 6, generated, true,
         "Collected SQL source or event extent exceeds its proof."},
        {"another generated member", events, digest, 7,
         GeneratedInput{kGeneratedText, "QTEMP/QSQLTEMP1(X)", K::CrtSqlCI}, true,
         "The generated snapshot is not the native SQL output."},
        {"an RPG precompile ignores the snapshots", events, digest, 7,
         GeneratedInput{kGeneratedText, kMainGenerated, K::CrtSqlRpgI}, true, "Unsupported SQL compiler event record."},
        {"no compiler part", collected_events({}), digest, 7, generated, true, "Unclosed SQL processor input."},
        {"a precompiler FILEEND", inserted(events, 7, file_end(0, 1, 7)), digest, 7, generated, true,
         "Unsupported partial SQL precompiler record."},
        {"an expansion of a range", replaced(events, 4, "EXPANSION 0 1 3 4 999 3 3"), digest, 7, generated, true,
         "Unsupported collected SQL expansion."},
        {"a temporary input", replaced(events, 3, file_id(0, 1, 0, kMainName, 1)), digest, 7, generated, true,
         "Collected SQL input is not the protected selected source."},
        {"a precompiler span past the member", replaced(events, 7, error(0, 1, 1, 8, 8)), digest, 7, generated, true,
         "Unproved collected SQL diagnostic span."},
        {"an unanchored generated source", events, digest, 7,
         GeneratedInput{replace_once(kGeneratedText, "/***$$$\nexec", "/***$$\nexec"), kMainGenerated, K::CrtSqlCI},
         true, "The native SQL comment does not match the protected statement."},
    };
    for (const auto& c : cases) {
        auto r = collect_diagnostics(text_of(c.events), kMain, c.digest, c.lines, kProtected, c.generated, c.no_severe);
        EXPECT_EQ(outcome(r), c.expected) << c.what;
        // An error result has no value to dereference, so the digest is compared only on success.
        // The rows expected to succeed all pass this same digest.
        if (r) {
            EXPECT_EQ(r->digest, digest) << c.what;
        }
    }
    // Without a generated snapshot the events are read as a chain, where the compiler's second
    // TIMESTAMP isn't allowed.
    EXPECT_EQ(outcome(collect_diagnostics(text_of(events), kMain, digest, 7, kProtected, std::nullopt, true)),
              "Unsupported SQL compiler event record.");
}

}  // namespace
