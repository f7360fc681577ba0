// The PCML reader: its bounds before and while the XML is read, the choice of
// the entry program element, and the definition made from each data element.

#include "zoredidaruv/tests/interface/fixtures.hpp"

#include "zoredidaruv/src/debugger/dap/interface/pcml.hpp"

#include <gtest/gtest.h>

namespace pcml_test {
namespace {

namespace json = boost::json;
using zoredidaruv::debugger::dap::interface::discovery::parse_pcml;
using namespace interface_fixtures;

// Attributes and body go in unescaped, so a test can pass malformed XML or markup of its own. The
// wrapper contributes two nodes, the root and one program element, and the node-limit test below
// counts on that number.
std::string document(std::string_view program_attributes, std::string_view body) {
    return "<pcml version=\"6.0\"><program " + std::string(program_attributes) + ">" + std::string(body) +
           "</program></pcml>";
}

// With no path and no entrypoint attribute, this single program element is taken as the entry for
// MYLIB/PAYROLL, so a test can vary the body alone.
std::string entry(std::string_view body) { return document("name=\"PAYROLL\"", body); }

// Here "accepted" means just that no error was raised. A document in which no entry program
// element was found gives it too, since the optional inside the result is not looked at.
std::string error_of(std::string_view text) {
    auto r = parse_pcml(text, "MYLIB", "PAYROLL");
    return r ? std::string("accepted") : r.error().display();
}

TEST(Pcml, BoundsComeBeforeAndDuringTheRead) {
    // A document of exactly 1 MiB is read; one byte more is refused unread.
    std::string exact = entry("");
    // The padding goes in front of the closing root tag, so the document stays well formed and the
    // program element stays empty. The bare entry has 61 characters, so 1,048,515 spaces are
    // inserted at offset 54.
    exact.insert(exact.size() - std::string_view("</pcml>").size(), std::string(1048576 - exact.size(), ' '));
    ASSERT_EQ(exact.size(), 1048576u);
    EXPECT_EQ(error_of(exact), "accepted");
    // A space after the root element is legal XML, so this refusal comes from the length of
    // 1,048,577 bytes and not from the syntax.
    EXPECT_EQ(error_of(exact + " "), "PCML exceeds budget or declares a DTD");

    // Any DOCTYPE, even inside a comment, and the entity expansion it would carry.
    EXPECT_EQ(error_of("<!-- <!DOCTYPE x> -->" + entry("")), "PCML exceeds budget or declares a DTD");
    // Two levels of tenfold references would turn "lol" into 300 characters inside the name
    // attribute. The text itself is far below 1 MiB, so the expected message is due to its DOCTYPE
    // and not to its size.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
        "\"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\"><!ENTITY lol3 "
        "\"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]><pcml><program name=\"P\">"
        "<data name=\"&lol3;\" type=\"char\" length=\"1\"/></program></pcml>";
    EXPECT_EQ(error_of(laughs), "PCML exceeds budget or declares a DTD");
    // Other declarations the reader refuses.
    EXPECT_EQ(error_of("<!ENTITY x \"y\">" + entry("")), "invalid PCML XML");
    EXPECT_EQ(error_of(entry("<data>")), "invalid PCML XML");
    EXPECT_EQ(error_of("<pcml/><pcml/>"), "invalid PCML XML");
    // This text is well formed; a wrong root name has a message of its own, apart from the one for
    // broken XML.
    EXPECT_EQ(error_of("<other/>"), "PCML root required");
    // The root is matched by its local name, with the prefix left aside. It holds no program
    // element, which is not an error: the optional is empty and error_of still says "accepted".
    EXPECT_EQ(error_of("<x:pcml xmlns:x=\"urn:x\"/>"), "accepted");

    // 4,096 nodes are read, 4,097 refused: the root, the program element and comments.
    auto with_comments = [](std::size_t comments) {
        std::string body;
        for (std::size_t i = 0; i < comments; ++i) body += "<!--c-->";
        return entry(body);
    };
    // 4,094 comments and the two wrapper elements make 4,096 nodes. One comment more crosses the
    // bound, and the refusal carries the same message as broken XML.
    EXPECT_EQ(error_of(with_comments(4094)), "accepted");
    EXPECT_EQ(error_of(with_comments(4095)), "invalid PCML XML");
    // Deep nesting is only counted, not walked recursively.
    std::string deep = "<pcml>";
    // With the root this makes 4,001 elements, which is under the node bound, so the depth is what
    // is put to the test.
    for (int i = 0; i < 4000; ++i) deep += "<a>";
    for (int i = 0; i < 4000; ++i) deep += "</a>";
    EXPECT_EQ(error_of(deep + "</pcml>"), "accepted");

    // At most 16 parameters, and nothing but data elements under the entry.
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += "<data type=\"int\" length=\"4\" usage=\"input\"/>";
    EXPECT_EQ(parse_pcml(entry(sixteen), "MYLIB", "PAYROLL").value()->size(), 16u);
    // One element past the limit refuses the whole document; the list is not cut to sixteen.
    EXPECT_EQ(error_of(entry(sixteen + "<data type=\"int\" length=\"4\"/>")),
              "unsupported PCML entry structure or parameter limit");
    EXPECT_EQ(error_of(entry("<struct name=\"S\"/>")), "unsupported PCML entry structure or parameter limit");
}

TEST(Pcml, SelectsTheOneEntryProgramElement) {
    struct Case {
        std::string_view what;
        std::string text;
        // False stands for a successful parse with an empty optional, not for an error.
        bool found;
    };
    // Where a path is given, it decides and not the name: "X" is accepted with the path of
    // MYLIB/PAYROLL, compared without regard to case. An entrypoint attribute or a missing name
    // rules an element out. Two equal candidates give no entry rather than the first of them.
    const Case cases[] = {
        {"no path", entry(""), true},
        {"matching path in lower case", document("name=\"X\" path=\"/qsys.lib/mylib.lib/payroll.pgm\"", ""), true},
        {"another program's path", document("name=\"X\" path=\"/QSYS.LIB/MYLIB.LIB/OTHER.PGM\"", ""), false},
        {"an entry point", document("name=\"X\" entrypoint=\"PROC\"", ""), false},
        {"no name", document("", ""), false},
        {"two without path", "<pcml><program name=\"A\"/><program name=\"B\"/></pcml>", false},
        {"a prefixed element", "<p:pcml xmlns:p=\"urn:p\"><p:program name=\"A\"/></p:pcml>", true},
    };
    for (const auto& c : cases) {
        auto r = parse_pcml(c.text, "MYLIB", "PAYROLL");
        ASSERT_TRUE(r) << c.what << ": " << r.error().display();
        EXPECT_EQ(r->has_value(), c.found) << c.what;
        if (c.found) {
            // The chosen program elements have no children. An entry without parameters is an
            // empty list, which stays distinct from no entry at all.
            EXPECT_TRUE((*r)->empty()) << c.what;
        }
    }
}

TEST(Pcml, DataElementsBecomeDefinitions) {
    struct Case {
        std::string_view data;
        // The whole JSON text is compared, with its keys in alphabetical order, so an added or
        // missing key breaks the case. The key digits belongs to the decimal types, capacityBytes
        // and lengthPrefixBytes to varchar.
        std::string_view definition;
    };
    // Packed length 7 means seven digits and a sign nibble, eight nibbles or 4 bytes; zoned length
    // 5 takes one byte per digit; varchar 100 adds its 2-byte prefix and makes 102. An unsupported
    // declaration keeps what is known and lists the reason: int with precision 32 keeps byteLength
    // 4 but has the plain type "int". Two reasons can appear together, as for the char that has no
    // length and CCSID 1200.
    const Case cases[] = {
        {R"(type="int" length="4" usage="input")",
         R"({"byteLength":4,"ccsid":null,"issueCodes":[],"name":"P","passing":"reference","position":1,"scale":0,)"
         R"("supported":true,"type":"int32","usage":"input"})"},
        {R"(type="int" length="2" precision="15" usage="input")",
         R"({"byteLength":2,"ccsid":null,"issueCodes":[],"name":"P","passing":"reference","position":1,"scale":0,)"
         R"("supported":true,"type":"int16","usage":"input"})"},
        {R"(type="int" length="4" precision="32" usage="input")",
         R"({"byteLength":4,"ccsid":null,"issueCodes":["parameter_abi_unsupported"],"name":"P","passing":"reference",)"
         R"("position":1,"scale":null,"supported":false,"type":"int","usage":"input"})"},
        {R"(type="char" length="10" usage="input" ccsid="37")",
         R"({"byteLength":10,"ccsid":37,"issueCodes":[],"name":"P","passing":"reference","position":1,"scale":null,)"
         R"("supported":true,"type":"char","usage":"input"})"},
        {R"(type="char" length="10" usage="input")",
         R"({"byteLength":10,"ccsid":null,"issueCodes":["parameter_encoding_unresolved"],"name":"P",)"
         R"("passing":"reference","position":1,"scale":null,"supported":false,"type":"char","usage":"input"})"},
        {R"(type="char" length="10" usage="input" ccsid="0")",
         R"({"byteLength":10,"ccsid":null,"issueCodes":["parameter_encoding_unresolved"],"name":"P",)"
         R"("passing":"reference","position":1,"scale":null,"supported":false,"type":"char","usage":"input"})"},
        {R"(type="char" usage="input" ccsid="1200")",
         R"({"byteLength":null,"ccsid":1200,"issueCodes":["parameter_byte_length_unresolved",)"
         R"("parameter_encoding_unsupported"],"name":"P","passing":"reference","position":1,"scale":null,)"
         R"("supported":false,"type":"char","usage":"input"})"},
        {R"(type="char" length="10" usage="inherit" ccsid="37")",
         R"({"byteLength":10,"ccsid":37,"issueCodes":["parameter_abi_unsupported"],"name":"P","passing":"reference",)"
         R"("position":1,"scale":null,"supported":false,"type":"char","usage":"inputoutput"})"},
        {R"(type="packed" length="7" precision="2" usage="input")",
         R"({"byteLength":4,"ccsid":null,"digits":7,"issueCodes":[],"name":"P","passing":"reference","position":1,)"
         R"("scale":2,"supported":true,"type":"packedDecimal","usage":"input"})"},
        {R"(type="packed" length="64" precision="2" usage="input")",
         R"({"byteLength":null,"ccsid":null,"digits":64,"issueCodes":["parameter_abi_unsupported"],"name":"P",)"
         R"("passing":"reference","position":1,"scale":2,"supported":false,"type":"packedDecimal","usage":"input"})"},
        {R"(type="zoned" length="5" precision="0" usage="input")",
         R"({"byteLength":5,"ccsid":null,"digits":5,"issueCodes":[],"name":"P","passing":"reference","position":1,)"
         R"("scale":0,"supported":true,"type":"zonedDecimal","usage":"input"})"},
        {R"(type="varchar" length="100" usage="input" ccsid="37")",
         R"({"byteLength":102,"capacityBytes":100,"ccsid":37,"issueCodes":[],"lengthPrefixBytes":2,"name":"P",)"
         R"("passing":"reference","position":1,"scale":null,"supported":true,"type":"varchar","usage":"input"})"},
        {R"(type="varchar" length="100" varlength="3" usage="input" ccsid="37")",
         R"({"byteLength":null,"capacityBytes":100,"ccsid":37,"issueCodes":["parameter_abi_unsupported"],)"
         R"("lengthPrefixBytes":3,"name":"P","passing":"reference","position":1,"scale":null,"supported":false,)"
         R"("type":"varchar","usage":"input"})"},
    };
    for (const auto& c : cases) {
        auto r = parse_pcml(entry("<data name=\"P\" " + std::string(c.data) + "/>"), "MYLIB", "PAYROLL");
        // The order matters: the optional is read once the result is known to be good, and the
        // list once the optional is known to be filled.
        ASSERT_TRUE(r && *r && (*r)->size() == 1) << c.data;
        EXPECT_EQ(json_text((*r)->front()), c.definition) << c.data;
    }
}

TEST(Pcml, DocumentLevelJudgementNamesOneIssue) {
    struct Case {
        std::string_view data;
        // The sole code expected, even where several would fit. The first case has both a count
        // and an init and lacks a CCSID, yet the shape code alone is reported; an init without a
        // shape problem gives the declaration code.
        std::string_view issue;
    };
    // The second case closes its own element around a comment and opens another data element,
    // which the "/>" added by the loop then completes. The element judged is still the first one.
    const Case cases[] = {
        {R"(type="char" length="10" count="2" init="x" usage="input")", "parameter_shape_unsupported"},
        {R"(type="char" length="10" usage="input"><!-- c --></data><data type="int" length="4")",
         "parameter_shape_unsupported"},
        {R"(type="char" length="10" chartype="twobyte" usage="input")", "parameter_shape_unsupported"},
        {R"(type="char" length="10" init="x" usage="input" ccsid="37")", "parameter_declaration_unsupported"},
        {R"(type="zonedDecimal" length="5" precision="0" usage="input")", "parameter_declaration_unsupported"},
        {R"(type="char" length="10" usage="input" ccsid="OTHERFIELD")", "parameter_ccsid_dynamic_unsupported"},
        {R"(type="char" length="10" varlength="2" usage="input" ccsid="37")", "parameter_declaration_unsupported"},
        {R"(type="int" length="4" usage="input" ccsid="37")", "parameter_declaration_unsupported"},
        {R"(type="char" length="LEN" usage="input" ccsid="37")", "parameter_declaration_unsupported"},
        {R"(type="char" length="10" precision="2" usage="input" ccsid="37")", "parameter_declaration_unsupported"},
        {R"(type="char" length="10" chartype="onebyte" usage="input" ccsid="1208")",
         "parameter_declaration_unsupported"},
        {R"(type="int" length="4" chartype="onebyte" usage="input")", "parameter_declaration_unsupported"},
    };
    for (const auto& c : cases) {
        auto r = parse_pcml(entry("<data name=\"P\" " + std::string(c.data) + "/>"), "MYLIB", "PAYROLL");
        // This does not ask for exactly one definition, because the case with the comment child
        // puts two data elements into the document.
        ASSERT_TRUE(r && *r && !(*r)->empty()) << c.data;
        const auto& d = (*r)->front();
        EXPECT_EQ(json_text(d.at("issueCodes")), "[\"" + std::string(c.issue) + "\"]") << c.data;
        EXPECT_EQ(d.at("supported"), json::value(false)) << c.data;
    }
}

TEST(Pcml, UsageIsInheritedFromTheProgram) {
    // The first element asks for the program's usage and the second leaves its own out; both come
    // out as input. Without a usage on the program, "inherit" gives inputoutput and an unsupported
    // definition, as the table in DataElementsBecomeDefinitions shows.
    auto r = parse_pcml(document("name=\"PAYROLL\" usage=\"input\"",
                                 "<data type=\"int\" length=\"4\" usage=\"inherit\"/><data type=\"int\" length=\"2\"/>"),
                        "MYLIB", "PAYROLL");
    ASSERT_TRUE(r && *r);
    for (const auto& d : **r) {
        EXPECT_EQ(d.at("usage"), json::value("input"));
        EXPECT_EQ(d.at("supported"), json::value(true));
    }
}

}  // namespace
}  // namespace pcml_test
