// The RPG source reader: tokens, the entry procedure's interface, the
// definitions of its declarations, and its bounds.

#include "zoredidaruv/tests/interface/fixtures.hpp"

#include "zoredidaruv/src/debugger/dap/interface/source.hpp"

#include <gtest/gtest.h>

namespace source_test {
namespace {

namespace json = boost::json;
using namespace zoredidaruv::debugger::dap::interface::source;
using namespace interface_fixtures;

// Joins the tokens with single spaces, so the expected strings show where one token ends and the
// next begins: "a/b" must come out as "a / b".
std::string tokens_of(std::string_view text) {
    auto tokens = source_tokens(text);
    if (!tokens) return tokens.error().display();
    std::string out;
    for (const auto& t : *tokens) out += (out.empty() ? "" : " ") + t;
    return out;
}

TEST(RpgTokens, WordsLiteralsAndComments) {
    struct Case {
        std::string_view text;
        std::string_view tokens;
    };
    // Words are folded to lower case, while the two bytes of the non-ASCII letter stay as they
    // are. A literal shrinks to #literal, so a doubled quote, a line break or "//" inside it
    // neither ends it nor starts a comment. Texts without **FREE on the first line are read by
    // columns: "12345" and "123456" leave nothing, and "123456x" leaves x.
    const Case cases[] = {
        {"**free\nx = a // comment", "x = a"},
        {"**FREE\na/b", "a / b"},
        {"**free\nDCL-PROC Entry;", "dcl-proc entry ;"},
        {"**free\nx = 'it''s';", "x = #literal ;"},
        {"**free\nx = 'open\ncontinued' + y;", "x = #literal + y ;"},
        {"**free\ns = '//not a comment';", "s = #literal ;"},
        {"**free\n\xC3\x84rger_1 #x", "\xC3\x84rger_1 #x"},
        // Column-bound: columns 1-5 and 6 dropped, a '*' in column 7 a comment line.
        {"000010dcl-s a;\n000020*comment\n000030 b\n", "dcl-s a ; b"},
        {"12345\n123456\n123456x", "x"},
        // A literal continued over a skipped comment line.
        {"000100 x = 'ab\n000200*note\n000300 cd';", "x = #literal ;"},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
    EXPECT_EQ(tokens_of("**free\nx = 'never closed"), "unterminated source literal");
    // Blanks would give no tokens at all, so it is the byte bound of 1 MiB that refuses them.
    EXPECT_EQ(tokens_of(std::string(1048577, ' ')), "source interface exceeds budget");
    std::string many = "**free\n";
    // Each repeat adds two tokens, 32,770 in all, in a text of some 32 KiB, so the token bound is
    // reached long before the byte bound.
    for (int i = 0; i < 16385; ++i) many += "a;";
    EXPECT_EQ(tokens_of(many), "source token budget exceeded");
}

// Here "none" is a source in which no entry interface could be settled, while "[]" is an entry
// that was found and has no parameters.
std::string entry_of(std::string_view text) {
    auto found = discover_source_parameters(text);
    if (!found) return found.error().display();
    if (!*found) return "none";
    std::string out = "[";
    for (const auto& d : **found) out += json_text(d);
    return out + "]";
}

// The names in main(Entry) and dcl-proc ENTRY differ in case, so the tests built on this also rely
// on names being compared without regard to it. The default header "*N" leaves the interface
// unnamed. The declarations bring their own semicolons.
std::string program(std::string_view declarations, std::string_view header = "*N") {
    return "**FREE\nctl-opt main(Entry);\ndcl-proc ENTRY;\n  dcl-pi " + std::string(header) + ";\n" +
           std::string(declarations) + "  end-pi;\n  return;\nend-proc;\n";
}

TEST(RpgSource, LocatesTheEntryInterface) {
    struct Case {
        std::string_view what;
        std::string text;
        std::string_view outcome;
    };
    // A procedure without dcl-pi is an entry with no parameters and gives "[]". An interface that
    // is doubled, unfinished or named for another procedure gives "none", not an error. So do the
    // conditional and copy directives, with which the effective text can no longer be told from
    // this source alone.
    const Case cases[] = {
        {"no dcl-pi", "**free\nctl-opt main(E);\ndcl-proc e;\nend-proc;", "[]"},
        {"header names the procedure", program("", "entry"), "[]"},
        {"header names another", program("", "other"), "none"},
        {"two main(", "**free\nctl-opt main(E);\nctl-opt main(E);\ndcl-proc e;\nend-proc;", "none"},
        {"no end-proc", "**free\nctl-opt main(E);\ndcl-proc e;\n", "none"},
        {"a conditional before", "**free\n/IF DEFINED(X)\nctl-opt main(E);\n/ENDIF\ndcl-proc e;\nend-proc;", "none"},
        {"a copy inside", "**free\nctl-opt main(E);\ndcl-proc e;\n/copy qrpglesrc,x\nend-proc;", "none"},
        {"two dcl-pi", "**free\nctl-opt main(E);\ndcl-proc e;\ndcl-pi *n;\nend-pi;\ndcl-pi *n;\nend-pi;\nend-proc;",
         "none"},
        {"no end-pi", "**free\nctl-opt main(E);\ndcl-proc e;\ndcl-pi *n;\nend-proc;", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_of(c.text), c.outcome) << c.what;
}

// CCSID keywords become numbers where they have one: *utf8 gives 1208 and *hex gives 65535, the
// latter unsupported. *jobrun depends on the job, so ccsid stays null and the encoding is
// unresolved. A declaration refused for its keywords can still show a length: with dim(5),
// byteLength 10 is that of one element.
TEST(RpgSource, DeclarationsBecomeDefinitions) {
    struct Case {
        std::string_view declaration;
        std::string_view definition;
    };
    // With const the usage is input, and with no keyword it is inputoutput, by reference; value is
    // recorded as the passing mode but is unsupported. The sizes of int count digits: int(10)
    // takes 4 bytes and int(5) takes 2. packed(7:2) needs seven digits and a sign nibble, 4 bytes,
    // and zoned(7) gets scale 0. varchar(100) has a 2-byte prefix and varchar(100:4) one of 4,
    // which gives 102 and 104.
    const Case cases[] = {
        {"name char(10) const;",
         R"({"byteLength":10,"ccsid":null,"issueCodes":["parameter_encoding_unresolved"],"name":"name",)"
         R"("passing":"reference","position":1,"scale":null,"supported":false,"type":"char","usage":"input"})"},
        {"t char(10) const ccsid(37);",
         R"({"byteLength":10,"ccsid":37,"issueCodes":[],"name":"t","passing":"reference","position":1,"scale":null,)"
         R"("supported":true,"type":"char","usage":"input"})"},
        {"t char(10) ccsid(*utf8) const;",
         R"({"byteLength":10,"ccsid":1208,"issueCodes":[],"name":"t","passing":"reference","position":1,)"
         R"("scale":null,"supported":true,"type":"char","usage":"input"})"},
        {"t char(10) ccsid(*hex);",
         R"({"byteLength":10,"ccsid":65535,"issueCodes":["parameter_abi_unsupported"],"name":"t",)"
         R"("passing":"reference","position":1,"scale":null,"supported":false,"type":"char","usage":"inputoutput"})"},
        {"t char(10) ccsid(*jobrun) const;",
         R"({"byteLength":10,"ccsid":null,"issueCodes":["parameter_encoding_unresolved"],"name":"t",)"
         R"("passing":"reference","position":1,"scale":null,"supported":false,"type":"char","usage":"input"})"},
        {"n int(10) value;",
         R"({"byteLength":4,"ccsid":null,"issueCodes":["parameter_abi_unsupported"],"name":"n","passing":"value",)"
         R"("position":1,"scale":0,"supported":false,"type":"int32","usage":"inputoutput"})"},
        {"n int(5) const;",
         R"({"byteLength":2,"ccsid":null,"issueCodes":[],"name":"n","passing":"reference","position":1,"scale":0,)"
         R"("supported":true,"type":"int16","usage":"input"})"},
        {"n int(3);",
         R"({"byteLength":null,"ccsid":null,"issueCodes":["parameter_abi_unsupported"],"name":"n",)"
         R"("passing":"reference","position":1,"scale":null,"supported":false,"type":"int","usage":"inputoutput"})"},
        {"p packed(7:2) const;",
         R"({"byteLength":4,"ccsid":null,"digits":7,"issueCodes":[],"name":"p","passing":"reference","position":1,)"
         R"("scale":2,"supported":true,"type":"packedDecimal","usage":"input"})"},
        {"z zoned(7) const;",
         R"({"byteLength":7,"ccsid":null,"digits":7,"issueCodes":[],"name":"z","passing":"reference","position":1,)"
         R"("scale":0,"supported":true,"type":"zonedDecimal","usage":"input"})"},
        {"s varchar(100) const ccsid(37);",
         R"({"byteLength":102,"capacityBytes":100,"ccsid":37,"issueCodes":[],"lengthPrefixBytes":2,"name":"s",)"
         R"("passing":"reference","position":1,"scale":null,"supported":true,"type":"varchar","usage":"input"})"},
        {"s varchar(100:4) const ccsid(37);",
         R"({"byteLength":104,"capacityBytes":100,"ccsid":37,"issueCodes":[],"lengthPrefixBytes":4,"name":"s",)"
         R"("passing":"reference","position":1,"scale":null,"supported":true,"type":"varchar","usage":"input"})"},
        {"a char(10) dim(5);",
         R"({"byteLength":10,"ccsid":null,"issueCodes":["parameter_declaration_unsupported"],"name":"a",)"
         R"("passing":"reference","position":1,"scale":null,"supported":false,"type":"array","usage":"inputoutput"})"},
        {"t char(10) ccsid(37) ccsid(37);",
         R"({"byteLength":10,"ccsid":37,"issueCodes":["parameter_declaration_unsupported"],"name":"t",)"
         R"("passing":"reference","position":1,"scale":null,"supported":false,"type":"char","usage":"inputoutput"})"},
        {"t char(10) options(*nopass);",
         R"({"byteLength":10,"ccsid":null,"issueCodes":["parameter_declaration_unsupported"],"name":"t",)"
         R"("passing":"reference","position":1,"scale":null,"supported":false,"type":"char","usage":"inputoutput"})"},
        {"r likeds(rec);",
         R"({"byteLength":null,"ccsid":null,"issueCodes":["parameter_abi_unsupported"],"name":"r",)"
         R"("passing":"reference","position":1,"scale":null,"supported":false,"type":"struct","usage":"inputoutput"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_of(program(c.declaration)), "[" + std::string(c.definition) + "]")
        << c.declaration;
}

TEST(RpgSource, ColumnBoundSourceAndTheParameterLimit) {
    // The specification letters H, P and D stand in column 6 and are dropped with the columns
    // before it. What is left has no ctl-opt and no dcl-proc, so no entry is found. The second
    // line has its "*" in column 7 and is a comment.
    const std::string column_bound =
        "     H main(Entry)\n"
        "      *  the entry procedure\n"
        "     P Entry           B\n"
        "     D dcl-pi *n;\n"
        "     D   total packed(5) const;\n"
        "     D end-pi;\n"
        "     P end-proc;\n";
    // Columns 1-6 hold "     H" and the like; the code starts in column 7.
    const std::string free_in_columns = "000100ctl-opt main(Entry);\n000200*\n000300dcl-proc entry;\n"
                                        "000400dcl-pi *n;\n000500 total packed(5) const;\n000600end-pi;\n000700end-proc;\n";
    // packed(5) takes five digits and a sign nibble, six nibbles or 3 bytes, and a missing scale
    // reads as 0.
    EXPECT_EQ(entry_of(free_in_columns),
              R"([{"byteLength":3,"ccsid":null,"digits":5,"issueCodes":[],"name":"total","passing":"reference",)"
              R"("position":1,"scale":0,"supported":true,"type":"packedDecimal","usage":"input"}])");
    EXPECT_EQ(entry_of(column_bound), "none");
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += "p" + std::to_string(i) + " int(10) const;\n";
    auto found = discover_source_parameters(program(sixteen));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->size(), 16u);
    // The seventeenth parameter turns the result into an error; the sixteen before it are not
    // returned, and the answer is not "none" either.
    EXPECT_EQ(entry_of(program(sixteen + "p16 int(10) const;\n")), "source parameter limit exceeded");
}

}  // namespace
}  // namespace source_test
