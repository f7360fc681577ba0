// The simulated compilers report what they found in the source they compiled:
// event records with the member's name, the matched lines and columns and its
// extent, and for the SQL precompilers the generated source and the expansion
// records that tie its lines to the user's lines.

#include "host-sim/src/cl/compiler_events.hpp"

#include <gtest/gtest.h>

namespace {

using hostsim::cl::compiler::compile_source;
using hostsim::cl::compiler::DiagnosticRule;
using hostsim::cl::compiler::SourceMember;

constexpr const char* kStamp = "20260101120000";

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(CompilerEvents, PlainCompilesReportTheirMember) {
    const SourceMember source{"LIB/QRPGLESRC(PGM)", {"**FREE", "x = y;", "return;"}};
    const std::vector<DiagnosticRule> rules{{"RNF7030", "Y is not defined.", 30, "y;", false},
                                            {"SQL0312", "Not for a plain compile.", 10, "x", true}};
    auto rpg = compile_source("CRTBNDRPG", source, rules, "", kStamp);
    EXPECT_EQ(joined(rpg.events),
              "TIMESTAMP 0 20260101120000\nPROCESSOR 0 000 1\nFILEID 0 001 000000 018 LIB/QRPGLESRC(PGM) "
              "20260101120000 0\nERROR 0 001 1 000002 000002 005 000002 006 RNF7030 S 30 017 Y is not defined.\n"
              "FILEEND 0 001 000003\n");
    EXPECT_EQ(rpg.highest_severity, 30);
    EXPECT_TRUE(rpg.generated.empty());
    // The OPM RPG compiler counts one line more; a C compile without findings writes its headers only.
    EXPECT_EQ(compile_source("CRTRPGPGM", source, {}, "", kStamp).events.back(), "FILEEND 0 001 000004");
    EXPECT_EQ(joined(compile_source("CRTBNDC", source, {}, "", kStamp).events),
              "TIMESTAMP 0 20260101120000\nPROCESSOR 1 000 1\n");
    EXPECT_TRUE(compile_source("CRTPGM", source, rules, "", kStamp).events.empty());
}

TEST(CompilerEvents, PrecompilersWriteTheGeneratedSourceAndItsExpansions) {
    const SourceMember rpg{"LIB/QRPGLESRC(ORD)", {"**FREE", "exec sql commit;", "return;"}};
    auto chain = compile_source("CRTSQLRPGI", rpg, {}, "QTEMP/QSQLTEMP1(ORD)", kStamp);
    EXPECT_EQ(joined(chain.generated), "**FREE\n// exec sql commit;\nSQLCOD = 0;\nSQLRUN(1);\nreturn;\n");
    EXPECT_EQ(joined(chain.events),
              "TIMESTAMP 0 20260101120000\nPROCESSOR 0 999 1\nFILEID 0 999 000000 020 QTEMP/QSQLTEMP1(ORD) "
              "20260101120000 1\nFILEID 0 001 000000 018 LIB/QRPGLESRC(ORD) 20260101120000 0\n"
              "EXPANSION 0 001 000002 000002 999 000003 000004\nFILEEND 0 001 000003\nFILEEND 0 999 000005\n"
              "PROCESSOR 0 000 1\nFILEID 0 001 000000 021 QTEMP/EVFTEMPF01(ORD) 20260101120000 1\n"
              "FILEEND 0 001 000005\n");

    const SourceMember c{"LIB/QCSRC(M)", {"EXEC SQL INCLUDE SQLCA;", "long rc;", "  EXEC SQL VALUES 7 INTO :rc;", "}"}};
    auto collected = compile_source("CRTSQLCI", c, {{"CZM0045", "Bad.", 30, "}", false}}, "QTEMP/QSQLTEMP1(M)", kStamp);
    EXPECT_EQ(joined(collected.generated),
              "/***$$$\nEXEC SQL INCLUDE SQLCA\n$$$***/\nstruct sqlca { long sqlcode; } sqlca;\nlong rc;\n/***$$$\n"
              "EXEC SQL VALUES 7 INTO :rc\n$$$***/\n{\n  rc = 7;\n  sqlca.sqlcode = 0;\n}\n}\n");
    // The statement's own code block is left out of the precompiler's records;
    // the compiler reports in a second part against the generated member.
    EXPECT_EQ(joined(collected.events),
              "TIMESTAMP 0 20260101120000\nPROCESSOR 0 999 1\nFILEID 0 999 000000 018 QTEMP/QSQLTEMP1(M) "
              "20260101120000 0\nFILEID 0 001 000000 012 LIB/QCSRC(M) 20260101120000 0\n"
              "EXPANSION 0 001 000001 000001 999 000001 000001\nEXPANSION 0 001 000001 000001 999 000003 000004\n"
              "EXPANSION 0 001 000003 000003 999 000006 000006\nTIMESTAMP 0 20260101120000\nPROCESSOR 1 000 1\n"
              "FILEID 1 001 000000 018 QTEMP/QSQLTEMP1(M) 20260101120000 0\n"
              "ERROR 1 001 1 000004 000004 030 000004 030 CZM0045 S 30 004 Bad.\n"
              "ERROR 1 001 1 000012 000012 001 000012 001 CZM0045 S 30 004 Bad.\n"
              "ERROR 1 001 1 000013 000013 001 000013 001 CZM0045 S 30 004 Bad.\nFILEEND 1 001 000013\n");
}

}  // namespace
