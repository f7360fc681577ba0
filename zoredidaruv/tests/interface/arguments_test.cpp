// Launch parameters and their native encoding (against Python's code pages
// where Python has them), the declared-argument rendering, and the launch
// and attach argument contracts.

#include "zoredidaruv/tests/interface/fixtures.hpp"

#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/discovered.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace arguments_test {
namespace {

namespace json = boost::json;
using namespace zoredidaruv::debugger::dap::arguments;
using namespace interface_fixtures;

// One manual parameter of the given definition members and value.
std::string manual(std::string_view members, std::string_view value) {
    // members is spliced in as raw JSON behind the usage field, so it must be a non-empty run of
    // key/value pairs with no comma at either end. value goes through a JSON value and json_text
    // instead, so quotes or a newline in it cannot break the document.
    return R"({"mode":"manual","definitions":[{"position":1,"passing":"reference","usage":"input",)" +
           std::string(members) + R"(}],"values":[{"position":1,"value":)" + json_text(json::value(value)) + "}]}";
}

// The encoded bytes in hexadecimal, or the error's text.
std::string encoding_of(std::string_view members, std::string_view value, bool allow_deferred = false) {
    // The document built by manual holds one definition and one value, so index 0 of deferred and
    // encoded is the parameter under test. Callers pass allow_deferred to decide whether a char
    // without a CCSID is an error or is put off.
    auto parsed = parse_launch_parameters(parse_json(manual(members, value)), allow_deferred);
    if (!parsed) return parsed.error().display();
    // Deferral is looked at before the bytes, because a deferred char has no CCSID yet and so no
    // final encoding to print. The plain word lets a caller compare it like the hexadecimal and
    // error outcomes.
    if (parsed->deferred[0]) return "deferred";
    return hex(parsed->encoded[0].span());
}

// The bytes Python's codecs give for each text padded with blanks to
// `width`, one line per codec and text (codecs outer), in one run of python3.
std::optional<std::vector<std::string>> python_encodings(const std::vector<std::string_view>& codecs,
                                                         const std::vector<std::string_view>& texts,
                                                         std::size_t width) {
    std::string list;
    for (auto text : texts) {
        list += "b'";
        // The unsigned type matters: %02x prints an int, and a signed 0xC3 would be widened to
        // ffffffc3. Escaping byte by byte also keeps quotes, backslashes and UTF-8 sequences from
        // disturbing the Python literal.
        for (unsigned char c : text) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            list += buffer;
        }
        // The comma after the last literal is harmless, since Python accepts a trailing comma in a
        // list; the codec list relies on the same rule.
        list += "',";
    }
    std::string codec_list;
    for (auto codec : codecs) codec_list += "'" + std::string(codec) + "',";
    // Padding comes before encoding, so the blanks turn into the blank of the target code page,
    // 0x40 in EBCDIC. ljust counts characters, which equals the byte width only for single-byte
    // codecs. The digits are upper-cased because the expected strings in these tests are written
    // that way.
    const std::string script = "for c in [" + codec_list + "]:\n    for t in [" + list +
                               "]:\n        print(t.decode('utf-8').ljust(" + std::to_string(width) +
                               ").encode(c).hex().upper())\n";
    return python_lines(script, "codepages");
}

TEST(ArgumentEncoding, FixedCharacterAgreesWithPythonsCodePages) {
    // Brackets, braces, the bar, $, # and @ sit at different code points in different EBCDIC code
    // pages, so a mix-up of 37 and 273 shows here, while plain letters such as ABC would encode
    // alike in both.
    const std::vector<std::string_view> texts = {"ABC", "hello, world", "Zürich ½ §", "[]{}|!^~", "ÆØÅ æøå", "$#@"};
    auto expected = python_encodings({"cp037", "cp273"}, texts, 16);
    // GTEST_SKIP returns from the test body, so nothing below it runs when Python is absent.
    if (!expected) GTEST_SKIP() << "python3 is not available as the code page oracle";
    // This has to be an ASSERT, because the loop below indexes expected without a bounds check.
    // Two codecs times six texts give twelve lines.
    ASSERT_EQ(expected->size(), 2 * texts.size());
    std::size_t line = 0;
    for (int ccsid : {37, 273}) {
        for (auto text : texts) {
            // byteLength must equal the width handed to python_encodings, otherwise the two sides
            // pad to different lengths. The null scale is written out because a char definition
            // without that key is refused.
            const std::string members =
                R"("type":"char","byteLength":16,"scale":null,"ccsid":)" + std::to_string(ccsid);
            EXPECT_EQ(encoding_of(members, text), (*expected)[line++]) << ccsid << " " << text;
        }
    }
    // ASCII-based code pages pad with 0x20.
    EXPECT_EQ(encoding_of(R"("type":"char","byteLength":4,"scale":null,"ccsid":819)", "AB"), "41422020");
    // Worked by hand: A, B, C are C1, C2, C3 in code page 37, and seven blanks of 0x40 fill the
    // ten bytes.
    EXPECT_EQ(encoding_of(R"("type":"char","byteLength":10,"scale":null,"ccsid":37)", "ABC"), "C1C2C340404040404040");
}

// One table covers both sides of the parser: descriptors that encode, and descriptors or values
// that must be refused with an exact message. Changing the wording of an error therefore fails
// this test just as a changed byte does.
TEST(ArgumentEncoding, TypesAndTheirDescriptors) {
    struct Case {
        // A missing key and a null are different things here. char with "scale":null is valid but
        // without scale is refused; int32 takes "ccsid":null but not "ccsid":37. Lengths must also
        // agree with the type: VARCHAR needs byteLength to be capacity plus prefix, so 10 + 2 = 12
        // passes, while 6 with capacity 3 and prefix 2 does not.
        std::string_view members;
        // Numbers must be in one canonical spelling: "+5", "007" and "-0" are refused for int32,
        // and "012", "1." and ".5" for zoned decimal. Missing fraction digits are filled in,
        // though, so "1.5" at scale 2 becomes 150.
        std::string_view value;
        // Holds either upper-case hexadecimal or an error text, so a single string comparison
        // serves both kinds of case. The empty string and "5x" report the range message for int32,
        // not the canonical one.
        std::string_view outcome;
    };
    // Packed decimal puts two digits in a byte and the sign in the last half byte: -1.5 with 5
    // digits and scale 2 is 00150 plus D, so 00 15 0D. Four digits still need three bytes, which
    // is why length 2 is refused. Zoned decimal spends one byte per digit and carries the sign in
    // the zone of the last: -12 in three digits is F0 F1 D2. With 2 digits and scale 2, 0.5 fits
    // as 50, but 1.5 would need 150.
    const Case cases[] = {
        // int16 / int32: canonical signed decimal, big-endian two's complement.
        {R"("type":"int16","byteLength":2,"scale":0)", "32767", "7FFF"},
        {R"("type":"int16","byteLength":2,"scale":0)", "-2", "FFFE"},
        {R"("type":"int16","byteLength":2,"scale":0)", "32768", "parameter value is outside int16 range"},
        {R"("type":"int32","byteLength":4,"scale":0,"ccsid":null)", "-2147483648", "80000000"},
        {R"("type":"int32","byteLength":4,"scale":0)", "2147483648",
         "parameter value is outside canonical signed integer range"},
        {R"("type":"int32","byteLength":4,"scale":0)", "+5", "parameter value must be canonical signed decimal"},
        {R"("type":"int32","byteLength":4,"scale":0)", "007", "parameter value must be canonical signed decimal"},
        {R"("type":"int32","byteLength":4,"scale":0)", "-0", "parameter value must be canonical signed decimal"},
        {R"("type":"int32","byteLength":4,"scale":0)", "", "parameter value is outside canonical signed integer range"},
        {R"("type":"int32","byteLength":4,"scale":0)", "5x", "parameter value is outside canonical signed integer range"},
        {R"("type":"int32","byteLength":2,"scale":0)", "5", "invalid integer parameter descriptor"},
        {R"("type":"int32","byteLength":4,"scale":0,"ccsid":37)", "5", "invalid integer parameter descriptor"},
        // Packed and zoned decimal, worked by hand.
        {R"("type":"packedDecimal","byteLength":3,"digits":5,"scale":2)", "123.45", "12345F"},
        {R"("type":"packedDecimal","byteLength":3,"digits":5,"scale":2)", "-1.5", "00150D"},
        {R"("type":"packedDecimal","byteLength":3,"digits":4,"scale":0)", "12", "00012F"},
        {R"("type":"packedDecimal","byteLength":2,"digits":4,"scale":0)", "12", "invalid decimal parameter descriptor"},
        {R"("type":"zonedDecimal","byteLength":3,"digits":3,"scale":0)", "-12", "F0F1D2"},
        {R"("type":"zonedDecimal","byteLength":2,"digits":2,"scale":2)", "0.5", "F5F0"},
        {R"("type":"zonedDecimal","byteLength":2,"digits":2,"scale":2)", "1.5",
         "decimal value is not an exact canonical value for its digits and scale"},
        {R"("type":"zonedDecimal","byteLength":3,"digits":3,"scale":2)", "1.5", "F1F5F0"},
        {R"("type":"zonedDecimal","byteLength":3,"digits":3,"scale":2)", "-0.00",
         "negative zero is not a canonical decimal value"},
        {R"("type":"zonedDecimal","byteLength":3,"digits":3,"scale":0)", "1.", "decimal value requires digits after its decimal point"},
        {R"("type":"zonedDecimal","byteLength":3,"digits":3,"scale":0)", "012",
         "decimal value is not an exact canonical value for its digits and scale"},
        {R"("type":"zonedDecimal","byteLength":3,"digits":3,"scale":1)", ".5",
         "decimal value is not an exact canonical value for its digits and scale"},
        {R"("type":"zonedDecimal","byteLength":3,"digits":3,"scale":0)", "1234567", "decimal value exceeds its declared digits or scale"},
        {R"("type":"zonedDecimal","byteLength":3,"digits":3)", "1", "decimal parameters require explicit digits and scale"},
        {R"("type":"zonedDecimal","byteLength":64,"digits":64,"scale":0)", "1", "invalid decimal shape"},
        // VARCHAR: a length prefix, the bytes, zeros to the capacity.
        {R"("type":"varchar","byteLength":12,"capacityBytes":10,"lengthPrefixBytes":2,"scale":null,"ccsid":37)", "AB",
         "0002C1C20000000000000000"},
        {R"("type":"varchar","byteLength":7,"capacityBytes":3,"lengthPrefixBytes":4,"scale":null,"ccsid":37)", "A",
         "00000001C10000"},
        {R"("type":"varchar","byteLength":5,"capacityBytes":3,"lengthPrefixBytes":2,"scale":null,"ccsid":37)", "ABCD",
         "VARCHAR argument exceeds its declared byte capacity"},
        {R"("type":"varchar","byteLength":6,"capacityBytes":3,"lengthPrefixBytes":3,"scale":null,"ccsid":37)", "A",
         "unsupported VARCHAR capacity or prefix"},
        {R"("type":"varchar","byteLength":5,"capacityBytes":3,"scale":null,"ccsid":37)", "A",
         "VARCHAR requires explicit byte capacity and prefix width"},
        {R"("type":"varchar","byteLength":6,"capacityBytes":3,"lengthPrefixBytes":2,"scale":null,"ccsid":37)", "A",
         "invalid VARCHAR parameter descriptor"},
        {R"("type":"varchar","byteLength":5,"capacityBytes":3,"lengthPrefixBytes":2,"scale":null,"ccsid":1200)", "A",
         "VARCHAR CCSID is unsupported"},
        {R"("type":"varchar","byteLength":5,"capacityBytes":3,"lengthPrefixBytes":2,"scale":null,"ccsid":37)", "€",
         "VARCHAR argument is not representable in its CCSID"},
        // Fixed character: width, CCSID, representability, deferral.
        {R"("type":"char","byteLength":3,"scale":null,"ccsid":37)", "ABCD",
         "fixed character argument exceeds its declared byte width"},
        {R"("type":"char","byteLength":3,"scale":null,"ccsid":1208)", "\xC3\xA4\xC3\xA4",
         "fixed character argument exceeds its declared byte width"},
        {R"("type":"char","byteLength":3,"scale":null,"ccsid":37)", "€",
         "fixed character argument is not representable in its CCSID"},
        {R"("type":"char","byteLength":3,"scale":0,"ccsid":37)", "A", "invalid fixed character width or scale"},
        {R"("type":"char","byteLength":3,"ccsid":37)", "A", "invalid fixed character width or scale"},
        {R"("type":"char","byteLength":3,"scale":null)", "A",
         "fixed character parameters require a resolved numeric CCSID"},
        {R"("type":"char","byteLength":3,"scale":null,"ccsid":1200)", "A", "fixed character CCSID is unsupported"},
        {R"("type":"real","byteLength":3)", "A", "unsupported parameter type"},
        {R"("type":"char","byteLength":-1)", "A", "invalid native parameter byte length"},
        {R"("type":"char","byteLength":3,"scale":null,"supported":true)", "A",
         "only ordered reference input parameter definitions are supported"},
    };
    // Deferral stays off here, so a char without a CCSID is an error in this table. The members
    // and value are printed on failure because the outcome alone would not tell which entry broke.
    for (const auto& c : cases) EXPECT_EQ(encoding_of(c.members, c.value), c.outcome) << c.members << " " << c.value;
    // The same descriptor without a CCSID that the table refuses is put off once deferral is
    // allowed.
    EXPECT_EQ(encoding_of(R"("type":"char","byteLength":3,"scale":null)", "A", true), "deferred");
    // Deferral does not postpone the checks that need no CCSID. "A\n" has two characters for a
    // width of three, so it is the newline that gets it refused.
    EXPECT_EQ(encoding_of(R"("type":"char","byteLength":3,"scale":null)", "A\n", true),
              "character value exceeds its declared width or contains unsupported control characters");
}

std::string confirmation_error(std::string_view confirmation) {
    // Deferral is off, so a char definition passed through this helper must name its CCSID, as the
    // one in many does.
    auto parsed = parse_launch_parameters(parse_json(confirmation), false);
    return parsed ? "accepted" : parsed.error().display();
}

// The messages also pin down the order of the checks. With neither array usable the definitions
// are blamed before the values, and counts are compared before the entries are read.
TEST(LaunchParametersParse, ConfirmationShapes) {
    const std::string int32 = R"({"position":1,"passing":"reference","usage":"input","type":"int32","byteLength":4,"scale":0})";
    const std::string value = R"({"position":1,"value":"5"})";
    struct Case {
        // Owns its text, because several cases are built by concatenation and a view of such a
        // temporary would dangle. The outcomes are literals, so a view is enough for them.
        std::string confirmation;
        std::string_view outcome;
    };
    // confirmedNone tolerates no further field, not even an empty values array. Positions must be
    // JSON integers: 1.0 is refused although it equals 1 in value. Two definitions against one
    // value count as a wrong parameter count, not as a missing value.
    const Case cases[] = {
        {R"({"mode":"confirmedNone"})", "accepted"},
        {R"({"mode":"confirmedNone","values":[]})", "unsupported parameter mode or fields"},
        {R"([])", "invalid parameter confirmation"},
        {R"({"mode":"manual","values":[]})", "ordered parameter definitions required"},
        {R"({"mode":"manual","definitions":[]})", "ordered parameter values required"},
        {R"({"mode":"manual","definitions":[],"values":[]})", "invalid parameter count"},
        {R"({"mode":"manual","definitions":[)" + int32 + "," + int32 + R"(],"values":[)" + value + "]}",
         "invalid parameter count"},
        {R"({"mode":"manual","definitions":[5],"values":[5]})", "invalid parameter definition"},
        {R"({"mode":"manual","definitions":[)" + int32 + R"(],"values":[5]})", "invalid parameter value"},
        {R"({"mode":"manual","definitions":[)" + int32 + R"(],"values":[{"position":2,"value":"5"}]})",
         "parameter value position mismatch"},
        {R"({"mode":"manual","definitions":[)" + int32 + R"(],"values":[{"position":1,"value":5}]})",
         "parameter values must be strings"},
        {R"({"mode":"manual","definitions":[{"position":1.0,"passing":"reference","usage":"input","type":"int32","byteLength":4,"scale":0}],"values":[)" +
             value + "]}",
         "only ordered reference input parameter definitions are supported"},
    };
    for (const auto& c : cases) EXPECT_EQ(confirmation_error(c.confirmation), c.outcome) << c.confirmation;

    // Names: display names, unique after ASCII upper-casing.
    auto named = [](std::string_view a, std::string_view b) {
        // Both definitions are valid and differ in position and name, so the names alone decide
        // the outcome. They are passed through json_text because one of them contains non-ASCII
        // letters.
        return R"({"mode":"manual","definitions":[{"position":1,"passing":"reference","usage":"input","type":"int32","byteLength":4,"scale":0,"name":)" +
               json_text(json::value(a)) +
               R"(},{"position":2,"passing":"reference","usage":"input","type":"int32","byteLength":4,"scale":0,"name":)" +
               json_text(json::value(b)) + R"(}],"values":[{"position":1,"value":"1"},{"position":2,"value":"2"}]})";
    };
    // The comparison ignores ASCII case, so Total and TOTAL collide although their spelling
    // differs.
    EXPECT_EQ(confirmation_error(named("Total", "TOTAL")), "duplicate parameter display name");
    // Letters beyond ASCII, the ampersand, the underscore and digits are allowed in a name; the
    // next case shows that a blank is not.
    EXPECT_EQ(confirmation_error(named("Größe", "&CUST_1")), "accepted");
    EXPECT_EQ(confirmation_error(named("a b", "c")), "invalid parameter display name");

    // 16 parameters and 8,192 bytes are the limits.
    auto many = [](std::size_t count, std::size_t width) {
        // width is the byte total over the parameters, not the width of one. It has to exceed 512
        // * (count - 1), or the unsigned subtraction below wraps or leaves the first parameter
        // without bytes.
        std::string defs, vals;
        for (std::size_t i = 1; i <= count; ++i) {
            const auto p = std::to_string(i);
            defs += (i > 1 ? "," : "") + std::string(R"({"position":)") + p +
                    R"(,"passing":"reference","usage":"input","type":"char","scale":null,"ccsid":37,"byteLength":)" +
                    std::to_string(i == 1 ? width - 512 * (count - 1) : 512) + "}";
            vals += (i > 1 ? "," : "") + std::string(R"({"position":)") + p + R"(,"value":"A"})";
        }
        return R"({"mode":"manual","definitions":[)" + defs + R"(],"values":[)" + vals + "]}";
    };
    EXPECT_EQ(confirmation_error(many(16, 16 * 512)), "accepted");
    // 17 * 512 = 8704 bytes break the byte limit as well, so this also shows that the count is
    // checked first.
    EXPECT_EQ(confirmation_error(many(17, 17 * 512)), "invalid parameter count");
    std::string over = many(16, 16 * 512);
    // The searched text is 16 characters long, and find returns its first occurrence, so just
    // parameter 1 grows by a byte: 513 + 15 * 512 = 8193.
    over.replace(over.find("\"byteLength\":512"), 16, "\"byteLength\":513");
    EXPECT_EQ(confirmation_error(over), "native argument byte budget exceeded");

    // declared: 0 when every parameter is int32.
    auto parsed = parse_launch_parameters(parse_json(R"({"mode":"manual","definitions":[)" + int32 +
                                                     R"(],"values":[)" + value + "]}"),
                                          false);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->declared, 0);
    // An int32 is rendered as its four big-endian bytes in a hexadecimal literal, two digits to a
    // byte.
    EXPECT_EQ(render_declared_arguments(*parsed).view(), "X'00000005'");
}

// A char without a CCSID has no bytes to show as hexadecimal, so it is rendered as quoted text
// with its type and length. Deferral must be allowed for such a definition to parse.
TEST(LaunchParametersParse, RenderingOfDeferredCharacters) {
    auto parsed = parse_launch_parameters(
        parse_json(R"({"mode":"manual","definitions":[)"
                   R"({"position":1,"passing":"reference","usage":"input","type":"char","byteLength":10,"scale":null},)"
                   R"({"position":2,"passing":"reference","usage":"input","type":"int16","byteLength":2,"scale":0}],)"
                   R"("values":[{"position":1,"value":"O'K"},{"position":2,"value":"5"}]})"),
        true);
    ASSERT_TRUE(parsed);
    // The quote inside O'K is doubled, since a single one would end the literal. Items appear in
    // position order with one blank between them.
    EXPECT_EQ(render_declared_arguments(*parsed).view(), "('O''K' (*CHAR 10)) X'0005'");
    // There are two parameters here, yet declared is 1: it is a flag for the launch and not a
    // count.
    EXPECT_EQ(parsed->declared, 1);
}

std::string launch_with(std::string_view zezuz_members, std::string_view arguments_extra = "") {
    // arguments_extra lands in front of the zezuz key, so when it is not empty it must end with
    // its own comma. zezuz_members is the whole inside of that object and must not.
    return R"({"seq":7,"type":"request","command":"launch","arguments":{)" + std::string(arguments_extra) +
           R"("zezuz":{)" + std::string(zezuz_members) + "}}}";
}

// The smallest request the parser accepts. Library and program name are in lower case on purpose,
// so that the upper-casing checked at the end of TheContract is visible. Cases extend it with a
// fragment that starts with a comma.
constexpr std::string_view kBase =
    R"("contractVersion":1,"stopOnEntry":true,"parameters":{"mode":"confirmedNone"},"program":{"library":"mylib","name":"pgm1","kind":"PGM"})";

std::string launch_error(const std::string& request) {
    auto parsed = parse_launch_arguments(parse_json(request).as_object());
    return parsed ? "accepted" : parsed.error().display();
}

TEST(LaunchArgumentsParse, TheContract) {
    // A std::string copy is needed because a string_view cannot be joined with a literal by +.
    const std::string base(kBase);
    struct Case {
        std::string request;
        std::string_view outcome;
    };
    // Unknown keys are refused: the case with "extra" also lacks the parameter confirmation, and
    // the contract error wins. contractVersion must be the integer 1, stopOnEntry must be present,
    // and sourceBindings may be given only empty. Under environment, an unknown field, a wrong
    // type and a repeated library each get their own message, while an empty object is fine.
    const Case cases[] = {
        {launch_with(base), "accepted"},
        {launch_with(base, R"("noDebug":false,)"), "accepted"},
        {launch_with(base, R"("noDebug":true,)"), "native entry launch options are unsupported"},
        {launch_with(base, R"("noDebug":"no",)"), "native entry launch options are unsupported"},
        {R"({"seq":1,"command":"attach","arguments":{}})", "native startup requires launch"},
        {R"({"seq":1,"command":"launch"})", "launch arguments are required"},
        {R"({"seq":1,"command":"launch","arguments":{}})", "ZEZUZ launch options are required"},
        {launch_with(R"("contractVersion":1.0,"stopOnEntry":true,"parameters":{"mode":"confirmedNone"},"program":{"library":"L","name":"P","kind":"PGM"})"),
         "invalid native entry launch contract"},
        {launch_with(R"("contractVersion":1,"parameters":{"mode":"confirmedNone"},"program":{"library":"L","name":"P","kind":"PGM"})"),
         "invalid native entry launch contract"},
        {launch_with(base + R"(,"viewKind":"listing")"), "invalid native entry launch contract"},
        {launch_with(base + R"(,"viewKind":"source","sourceBindings":[])"), "accepted"},
        {launch_with(base + R"(,"sourceBindings":[{}])"), "native entry launch options are unsupported"},
        {launch_with(R"("contractVersion":1,"stopOnEntry":true,"extra":1,"program":{"library":"L","name":"P","kind":"PGM"})"),
         "invalid native entry launch contract"},
        {launch_with(R"("contractVersion":1,"stopOnEntry":true,"program":{"library":"L","name":"P","kind":"PGM"})"),
         "explicit parameter confirmation is required before native startup"},
        {launch_with(base + R"(,"environment":{})"), "accepted"},
        {launch_with(base + R"(,"environment":[])"), "invalid launch environment"},
        {launch_with(base + R"(,"environment":{"x":1})"), "unsupported launch environment field"},
        {launch_with(base + R"(,"environment":{"currentLibrary":5})"), "invalid current library"},
        {launch_with(base + R"(,"environment":{"libraryList":"A"})"), "invalid user library list"},
        {launch_with(base + R"(,"environment":{"libraryList":["A",5]})"), "invalid library list entry"},
        {launch_with(base + R"(,"environment":{"libraryList":["A","A"]})"), "duplicate one-shot library list entry A"},
        {launch_with(R"("contractVersion":1,"stopOnEntry":true,"parameters":{"mode":"confirmedNone"})"),
         "explicit program identity is required"},
        {launch_with(R"("contractVersion":1,"stopOnEntry":true,"parameters":{"mode":"confirmedNone"},"program":{"library":"L","name":"P","kind":"SRVPGM"})"),
         "native entry launch options are unsupported"},
        {launch_with(R"("contractVersion":1,"stopOnEntry":true,"parameters":{"mode":"confirmedNone"},"program":{"library":"L","name":"P"})"),
         "native entry launch options are unsupported"},
        {launch_with(base + R"(,"module":5)"), "invalid native module name"},
        {launch_with(base + R"(,"module":"9X")"), "invalid explicit debugger program/library name"},
        {launch_with(R"("contractVersion":1,"stopOnEntry":true,"parameters":{"mode":"confirmedNone"},"program":{"name":"P","kind":"PGM"})"),
         "explicit program/library names are required"},
    };
    for (const auto& c : cases) EXPECT_EQ(launch_error(c.request), c.outcome) << c.request;
    // launch_error hides the parsed result, so the accepted request is parsed once more to look at
    // its fields.
    auto launch = parse_launch_arguments(parse_json(launch_with(base + R"(,"module":"mod1")")).as_object());
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->library, "MYLIB");
    EXPECT_EQ(launch->name, "PGM1");
    EXPECT_EQ(launch->module, "MOD1");
    // Taken from the seq that launch_with writes into the request.
    EXPECT_EQ(launch->request_seq, 7);
}

TEST(LaunchArgumentsParse, DeclaredArgumentsFitTheLaunch) {
    // Each 16-byte char renders as X'' and 32 hex digits: 35 bytes, one space between.
    auto with_chars = [](std::size_t count, std::size_t last_width) {
        std::string defs, vals;
        for (std::size_t i = 1; i <= count; ++i) {
            const auto p = std::to_string(i);
            // Just the last parameter varies in width, which lets the caller move the rendered
            // total in steps of two hexadecimal digits.
            const auto w = std::to_string(i == count ? last_width : 16);
            defs += (i > 1 ? "," : "") + std::string(R"({"position":)") + p +
                    R"(,"passing":"reference","usage":"input","type":"char","scale":null,"ccsid":37,"byteLength":)" + w + "}";
            vals += (i > 1 ? "," : "") + std::string(R"({"position":)") + p + R"(,"value":"A"})";
        }
        // The request is spelled out instead of built on kBase, because kBase already carries a
        // parameters member with confirmedNone.
        return launch_with(R"("contractVersion":1,"stopOnEntry":true,"program":{"library":"L","name":"P","kind":"PGM"},"parameters":{"mode":"manual","definitions":[)" +
                           defs + R"(],"values":[)" + vals + "]}");
    };
    // 14 items of 35 bytes and 13 spaces are 503 bytes; a 15th of 3 bytes' width (X'' + 6 digits, 9) makes 512.
    EXPECT_EQ(launch_error(with_chars(15, 2)), "accepted");  // 503 + 1 + 7 = 511
    // One byte more in the last parameter adds two digits: 503 + 1 + 9 = 513.
    EXPECT_EQ(launch_error(with_chars(15, 3)), "combined declared arguments exceed the supported debugger launch size");
}

std::string attach_error(std::string_view zezuz, std::string_view arguments_extra = "") {
    // As in launch_with, arguments_extra precedes the zezuz key and brings its own trailing comma.
    // The seq of 9 differs from the 7 used for launches.
    auto parsed = parse_attach_arguments(
        parse_json(R"({"seq":9,"command":"attach","arguments":{)" + std::string(arguments_extra) + R"("zezuz":{)" +
                   std::string(zezuz) + "}}}")
            .as_object());
    return parsed ? "accepted" : parsed.error().display();
}

TEST(AttachArgumentsParse, TheContract) {
    const std::string job = R"("job":{"number":"123456","user":"devuser","name":"qpadev0001"})";
    // SRVPGM is an accepted kind here, while the launch contract refuses it.
    const std::string program = R"("program":{"library":"mylib","name":"pgm1","kind":"SRVPGM"})";
    const std::string base = R"("contractVersion":1,)" + job + "," + program;
    struct Case {
        std::string zezuz;
        std::string_view extra;
        std::string_view outcome;
    };
    // Attach differs from launch in what it demands: stopOnEntry is refused and the program may be
    // a service program. The job must have exactly the number, user and name as strings, so the
    // number 123456 fails on its type and "12345" on its form. Names may be in lower case, but the
    // keywords may not be altered: kind "pgm" and viewKind "LISTING" are both refused.
    const Case cases[] = {
        {base, "", "accepted"},
        {base, R"("noDebug":true,)", "attach requires debugging"},
        {R"("stopOnEntry":true,)" + job, "", "unsupported attach contract version"},
        {base + R"(,"stopOnEntry":true)", "", "unsupported existing-job attach options"},
        {base + R"(,"sourceBindings":[1])", "", "unsupported existing-job attach options"},
        {R"("contractVersion":1,)" + job, "", "explicit attach program is required"},
        {R"("contractVersion":1,)" + job + R"(,"program":{"library":"L","name":"P","kind":"PGM","x":1})", "",
         "invalid attach program identity"},
        {R"("contractVersion":1,)" + job + R"(,"program":{"library":"L","name":"P"})", "",
         "explicit attach object kind is required"},
        {R"("contractVersion":1,)" + job + R"(,"program":{"library":"L","name":"P","kind":"pgm"})", "",
         "unsupported native object kind"},
        {R"("contractVersion":1,)" + program, "", "fully qualified attach job is required"},
        {R"("contractVersion":1,"job":{"number":"123456","user":"U","name":"N","x":"y"},)" + program, "",
         "invalid qualified attach job"},
        {R"("contractVersion":1,"job":{"number":123456,"user":"U","name":"N"},)" + program, "",
         "attach job components must be strings"},
        {R"("contractVersion":1,"job":{"number":"12345","user":"U","name":"N"},)" + program, "",
         "invalid qualified attach job"},
        {base + R"(,"module":7)", "", "explicit attach system name is required"},
        {base + R"(,"viewKind":"LISTING")", "", "unsupported compiled view preference"},
    };
    for (const auto& c : cases) EXPECT_EQ(attach_error(c.zezuz, c.extra), c.outcome) << c.zezuz;
    auto attach = parse_attach_arguments(
        parse_json(R"({"seq":9,"command":"attach","arguments":{"zezuz":{)" + base + R"(,"viewKind":"listing"}}})")
            .as_object());
    ASSERT_TRUE(attach);
    // The three job components are joined with slashes as number, user, name, and the letters are
    // upper-cased.
    EXPECT_EQ(attach->job, "123456/DEVUSER/QPADEV0001");
    EXPECT_EQ(attach->kind, zoredidaruv::debugger::dap::native::NativeObjectKind::ServiceProgram);
    // listing is a valid preference for attach, although a launch request with the same viewKind
    // is refused.
    EXPECT_EQ(attach->view, CompiledViewPreference::Listing);
    EXPECT_EQ(attach->library, "MYLIB");
    EXPECT_EQ(attach->request_seq, 9);
}

}  // namespace
}  // namespace arguments_test
