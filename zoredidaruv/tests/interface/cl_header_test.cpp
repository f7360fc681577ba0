// The CL header reader: the advisory profile of parse_cl_header, the names of
// cl_declarations, and the statement reader under both.

#include "zoredidaruv/tests/interface/fixtures.hpp"

#include "zoredidaruv/src/debugger/dap/interface/cl_header.hpp"

#include <gtest/gtest.h>

namespace cl_header_test {
namespace {

using namespace zoredidaruv::debugger::dap::interface::cl_header;
using namespace interface_fixtures;

// "&NAME:length ..." or the error's text.
std::string header_of(std::string_view text, std::optional<std::uint32_t> minimum = std::nullopt,
                      std::optional<std::uint32_t> maximum = std::nullopt) {
    // The optional bounds stand for the parameter counts known from the program itself; nullopt
    // leaves that side unchecked.
    auto definitions = parse_cl_header(text, minimum, maximum);
    if (!definitions) return definitions.error().display();
    std::string out;
    for (const auto& d : *definitions) {
        // A header without parameters yields the empty string, which stays distinct from a refusal
        // because a refusal returns its message.
        if (!out.empty()) out += " ";
        out += std::string(d.at("name").as_string()) + ":" + std::to_string(d.at("byteLength").to_number<int>());
    }
    return out;
}

// The refusals in these tables share this one message, so a failing case can be told apart only by
// its label and text, not by the error.
constexpr std::string_view kOutside = "CL header is outside the bounded advisory profile";

// A parameter's declaration is held to a narrow form: *CHAR, a length that is present and neither
// 0 nor 4097, no keyword such as STG, and just one DCL. VALUE is tolerated. Variables that are not
// parameters may be declared more freely, for example as *DEC or with STG.
TEST(ClHeader, ReadsTheAdvisoryProfile) {
    struct Case {
        // Printed on failure, since the texts span several lines and many outcomes are equal.
        std::string_view what;
        std::string_view text;
        std::string_view outcome;
    };
    const Case cases[] = {
        {"keyword and positional", "PGM PARM(&CUST &QTY)\nDCL VAR(&CUST) TYPE(*CHAR) LEN(10)\nDCL &QTY *CHAR 5\n",
         "&CUST:10 &QTY:5"},
        {"lower case", "pgm parm(&cust)\ndcl var(&cust) type(*char) len(10)\n", "&CUST:10"},
        {"positional PGM", "PGM (&A)\nDCL &A *CHAR 1\nCHGVAR &A 'X'\n", "&A:1"},
        {"no parameters", "PGM\nDCL &X *DEC 5\nSNDPGMMSG MSG('hi')\n", ""},
        {"other variables declared freely", "PGM &A\nDCL VAR(&X) TYPE(*CHAR) LEN(10) STG(*AUTO)\nDCL &A *CHAR 2\n",
         "&A:2"},
        {"a comment before PGM", "/* header\n   comment */\nPGM PARM(&A) /* entry */\nDCL &A *CHAR 3\n", "&A:3"},
        {"VALUE ignored", "PGM PARM(&A)\nDCL &A *CHAR 3 VALUE('ABC')\n", "&A:3"},
        {"+ continuation drops the next line's blanks", "PGM PARM(&A +\n        &B)\nDCL &A *CHAR 1\nDCL &B *CHAR 2\n",
         "&A:1 &B:2"},
        {"- continuation keeps them", "PGM PARM(&A -\n &B)\nDCL &A *CHAR 1\nDCL &B *CHAR 2\n", "&A:1 &B:2"},
        {"a header of sixteen", "PGM PARM(&A1 &A2 &A3 &A4 &A5 &A6 &A7 &A8 &A9 &B1 &B2 &B3 &B4 &B5 &B6 &B7)\n", kOutside},
        {"TYPE(*DEC)", "PGM PARM(&A)\nDCL &A *DEC 5\n", kOutside},
        {"no LEN", "PGM PARM(&A)\nDCL &A *CHAR\n", kOutside},
        {"LEN(0)", "PGM PARM(&A)\nDCL &A *CHAR 0\n", kOutside},
        {"LEN(4097)", "PGM PARM(&A)\nDCL &A *CHAR 4097\n", kOutside},
        {"declared twice", "PGM PARM(&A)\nDCL &A *CHAR 1\nDCL &A *CHAR 1\n", kOutside},
        {"not declared", "PGM PARM(&A)\nCHGVAR &A 'X'\n", kOutside},
        {"an unknown keyword", "PGM PARM(&A)\nDCL VAR(&A) TYPE(*CHAR) LEN(10) STG(*AUTO)\n", kOutside},
        {"DCLF", "PGM\nDCLF FILE(X)\n", kOutside},
        {"COPYRIGHT", "PGM\nCOPYRIGHT TEXT('x')\n", kOutside},
        {"INCLUDE", "PGM\nINCLUDE SRCMBR(X)\n", kOutside},
        {"a second PGM", "PGM\nPGM\n", kOutside},
        {"+ before a comment", "PGM PARM(&A + /* c */\n &B)\n", kOutside},
        {"an open quote", "PGM\nDCL &X *CHAR 1 VALUE('A)\n", kOutside},
        {"nested comment", "/* a /* b */\nPGM\n", kOutside},
        {"a semicolon", "PGM;\n", kOutside},
        {"a variable twice", "PGM PARM(&A &A)\nDCL &A *CHAR 1\n", kOutside},
        {"not a CL variable", "PGM PARM(A)\n", kOutside},
        {"no PGM", "DCL &A *CHAR 1\n", kOutside},
        {"empty", "", kOutside},
    };
    for (const auto& c : cases) EXPECT_EQ(header_of(c.text), c.outcome) << c.what;
    std::string seventeen = "PGM PARM(";
    for (int i = 0; i < 17; ++i) seventeen += "&P" + std::to_string(i) + " ";
    EXPECT_EQ(header_of(seventeen + ")\n"), kOutside);
}

TEST(ClHeader, CountsAndBounds) {
    const std::string two = "PGM PARM(&A &B)\nDCL &A *CHAR 10\nDCL &B *CHAR 5\n";
    // Two parameters are read, which is below a minimum of 3, and in the next check above a
    // maximum of 1. Either bound is enough to refuse the header.
    EXPECT_EQ(header_of(two, 3, std::nullopt), "CL advisory arguments contradict native counts");
    EXPECT_EQ(header_of(two, std::nullopt, 1), "CL advisory arguments contradict native counts");
    EXPECT_EQ(header_of(two, 2, 2), "&A:10 &B:5");
    auto definitions = parse_cl_header(two, std::nullopt, std::nullopt).value();
    // The whole object is compared as text, so an added, removed or renamed member shows up. A CL
    // declaration says nothing about the encoding, hence the null ccsid, the issue code and
    // supported being false.
    EXPECT_EQ(json_text(definitions[1]),
              R"({"byteLength":5,"ccsid":null,"issueCodes":["parameter_encoding_unresolved"],"name":"&B",)"
              R"("passing":"reference","position":2,"scale":null,"supported":false,"type":"char","usage":"input"})");
    // 63 declarations after PGM are read; a 64th is refused.
    std::string many = "PGM\n";
    for (int i = 0; i < 63; ++i) many += "DCL &V" + std::to_string(i) + " *CHAR 1\n";
    // Empty means accepted here: PGM names no parameters, but the declarations still count towards
    // the limit.
    EXPECT_EQ(header_of(many), "");
    EXPECT_EQ(header_of(many + "DCL &W *CHAR 1\n"), kOutside);
    // 512 lines are read, a 513th is refused; so is a 1 MiB text with a NUL.
    std::string lines = "PGM\n" + std::string(510, '\n') + "DCL &A *CHAR 1\n";
    EXPECT_EQ(header_of(lines), "");
    EXPECT_EQ(header_of("PGM\n" + std::string(511, '\n') + "DCL &A *CHAR 1\n"), kOutside);
    // The explicit length of 5 keeps the NUL; without it the string would end after the newline
    // and the header would be accepted.
    EXPECT_EQ(header_of(std::string("PGM\n\0", 5)), kOutside);
    // An executable statement ends the header: what follows is never read.
    EXPECT_EQ(header_of("PGM\nCHGVAR &A 1\n" + std::string(40000, 'x') + "\n"), "");
}

// Unlike parse_cl_header this takes declarations of other types and lists a repeated name once.
// CHGVAR ends the header, so &C behind it is left out.
TEST(ClDeclarations, ListsTheDeclaredNames) {
    EXPECT_EQ(cl_declarations("PGM\nDCL &A *CHAR 1\nDCL &A *DEC 5\nDCL &B *LGL\nCHGVAR &A 'X'\nDCL &C *CHAR 1\n").value(),
              (std::vector<std::string>{"&A", "&B"}));
    EXPECT_EQ(cl_declarations("PGM\nDCLF FILE(X)\nCOPYRIGHT TEXT('c')\nDCL VAR(&K) TYPE(*CHAR)\n").value(),
              (std::vector<std::string>{"&K"}));
    // An INCLUDE makes the whole list unavailable instead of giving a partial one.
    EXPECT_EQ(cl_declarations("PGM\nINCLUDE SRCMBR(X)\n").error().display(), kDeclarationsUnavailable);
    EXPECT_EQ(cl_declarations("PGM\nDCL &A *CHAR 1\nPGM\n").error().display(), kDeclarationsUnavailable);
    std::string many = "PGM\n";
    for (int i = 0; i < 63; ++i) many += "DCL &V" + std::to_string(i) + " *CHAR 1\n";
    // The same bound as for parse_cl_header: 63 declarations after PGM pass, and one more loses
    // the list altogether.
    EXPECT_EQ(cl_declarations(many).value().size(), 63u);
    EXPECT_EQ(cl_declarations(many + "DCL &W *CHAR 1\n").error().display(), kDeclarationsUnavailable);
}

}  // namespace
}  // namespace cl_header_test
