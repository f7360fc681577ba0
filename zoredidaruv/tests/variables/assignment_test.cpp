// Assignment grammar, scalar literals and the read-back check; decimal
// arithmetic checked against Python's decimal module.

#include "zoredidaruv/src/debugger/dap/native/encoding.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/parser.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/scalar.hpp"

#include "zoredidaruv/tests/interface/fixtures.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace assignment_test {
namespace {

namespace ra = zoredidaruv::debugger::dap::native::runtime::assignment;
namespace sc = ra::scalar;
using zoredidaruv::debugger::dap::native::encoding::AssignmentLanguage;
using zoredidaruv::debugger::protocol::VariableNode;
using L = AssignmentLanguage;

// Success gives an empty string, which the caller replaces with the parsed form; a refusal is
// compared by its exact text.
std::string error_of(const zoredidaruv::debugger::Result<ra::ConsoleAssignment>& r) {
    return r ? std::string() : r.error().display();
}

TEST(ConsoleAssignment, TargetsValuesAndRefusals) {
    struct Case {
        L language;
        std::string text;
        std::string outcome;  // "L target|value", "R target|value", or the refusal
    };
    // RPG and CL names are folded to upper case, while C text stays as typed. `true` is a literal
    // in C but an ordinary name in RPG. A sign is accepted on a lone literal, as in `i = -1`, but
    // not inside an expression, as in `j + -1`. The last two rows bracket the length limit: 4092
    // blanks plus 5 characters make 4097 and are refused, while 4091 plus 3 make 4094 and pass.
    const std::vector<Case> cases = {
        {L::C, "x=5", "L x|5"},
        {L::C, "  total\t=  total + 1 ", "R total|total + 1"},
        {L::C, "flag = true", "L flag|true"},
        {L::C, "name = \"a\\\"b\"", "L name|\"a\\\"b\""},
        {L::Rpg, "x = y", "R X|Y"},
        {L::Rpg, "x = true", "R X|TRUE"},
        {L::Rpg, "qty = -12.50", "L QTY|-12.50"},
        {L::Rpg, "name = 'it''s'", "L NAME|'it''s'"},
        {L::Cl, "&a = &b", "R &A|&B"},
        {L::Cl, "&count = 3", "L &COUNT|3"},
        {L::Cl, "count = 3", "unsupported console assignment syntax"},
        {L::C, "rec.item[3] = 7", "L rec.item[3]|7"},
        {L::Cpp, "rec.item = 7", "unsupported console assignment syntax"},
        {L::C, "a == b", "unsupported assignment operand"},
        {L::C, "i = i++", "increment and decrement are unsupported"},
        {L::C, "i = i -- 1", "increment and decrement are unsupported"},
        {L::C, "i = -1", "L i|-1"},
        {L::C, "i = j + -1", "unsupported assignment operand"},
        {L::Rpg, "x = 1x", "this language requires a literal or identifier RHS"},
        {L::C, "x", "missing assignment"},
        {L::C, "x = ", "unsupported console assignment syntax"},
        {L::C, "x = 1\r", "unsupported console assignment syntax"},
        {L::C, "x = \xC2\x85", "unsupported console assignment syntax"},
        {L::C, std::string(4092, ' ') + "x = 1", "unsupported console assignment syntax"},
        {L::C, std::string(4091, ' ') + "x=1", "L x|1"},
    };
    for (const auto& c : cases) {
        auto parsed = ra::parse_console_assignment(c.language, c.text);
        std::string outcome = error_of(parsed);
        // The prefix tells a literal from a right side that has to be read from the program first,
        // so a row fails if the text is right but its kind is wrong.
        if (parsed)
            outcome = std::string(parsed->value_kind == ra::ValueKind::Literal ? "L " : "R ") + parsed->target + "|" +
                      parsed->value;
        // Only the first 40 characters are printed, as some inputs are thousands of blanks long.
        EXPECT_EQ(outcome, c.outcome) << c.text.substr(0, 40);
    }
}

TEST(AssignmentExpression, BoundsOfTheGrammar) {
    const auto nested = [](int depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
    // One name plus 31 pairs of "+" and a name make 1 + 62 = 63 tokens. The text is 180 characters
    // long, below the input limit, so the row that appends " + x" for 65 tokens really fails on
    // the token count.
    std::string tokens63 = "a1";
    for (int i = 2; i <= 32; ++i) tokens63 += " + a" + std::to_string(i);
    struct Case {
        L language;
        std::string text;
        std::string outcome;  // the operands joined by ",", or the refusal
    };
    // Operands are listed once, in the order first seen, and literals are not listed, so `7 + 0`
    // gives an empty list. The C++ limit counts distinct names: ten operands with `a` repeated are
    // nine names and pass, while a tenth name `j` is refused. C accepts the same ten. The largest
    // integer accepted is 18446744073709551615, and a leading zero as in `007` is refused.
    const std::vector<Case> cases = {
        {L::C, "a + b * (c - a) % 2", "a,b,c"},
        {L::C, nested(8), "a"},
        {L::C, nested(9), "assignment expression exceeds nesting limit"},
        {L::C, tokens63, "a1,a2,a3,a4,a5,a6,a7,a8,a9,a10,a11,a12,a13,a14,a15,a16,a17,a18,a19,a20,a21,a22,a23,a24,"
                         "a25,a26,a27,a28,a29,a30,a31,a32"},
        {L::C, tokens63 + " + x", "assignment expression exceeds token limit"},
        {L::Cpp, "a+b+c+d+e+f+g+h+i+a", "a,b,c,d,e,f,g,h,i"},
        {L::Cpp, "a+b+c+d+e+f+g+h+i+j", "assignment exceeds operand limit"},
        {L::C, "a+b+c+d+e+f+g+h+i+j", "a,b,c,d,e,f,g,h,i,j"},
        {L::C, "007", "unsupported integer literal"},
        {L::C, "7 + 0", ""},
        {L::C, "18446744073709551615", ""},
        {L::C, "18446744073709551616", "unsupported integer literal"},
        {L::C, "(a", "unclosed assignment expression"},
        {L::C, "a b", "unsupported assignment expression"},
        {L::C, "a.", "unsupported assignment path"},
        {L::C, "a\xC3\xA9", "assignment expression exceeds input limit"},
        {L::C, std::string(257, 'a'), "assignment expression exceeds input limit"},
    };
    for (const auto& c : cases) {
        auto parsed = ra::parser::parse_assignment_expression(c.language, c.text);
        std::string outcome;
        if (!parsed) {
            outcome = parsed.error().display();
        } else {
            // The comma is added only once something has been written, so an empty operand list
            // stays an empty string.
            for (const auto& operand : *parsed) outcome += (outcome.empty() ? "" : ",") + operand;
        }
        EXPECT_EQ(outcome, c.outcome) << c.text.substr(0, 60);
    }
}

TEST(NameRules, LanguagesAndClNames) {
    using zoredidaruv::debugger::dap::native::encoding::is_cl_variable_name;
    using zoredidaruv::debugger::dap::native::encoding::is_language_name;
    using zoredidaruv::debugger::dap::native::encoding::is_plain_name;
    EXPECT_TRUE(is_language_name(L::Rpg, "#TOTAL"));
    EXPECT_FALSE(is_language_name(L::Rpg, "&X"));
    EXPECT_FALSE(is_language_name(L::Cpp, "#TOTAL"));
    // The general CL check accepts an underscore right after the ampersand, but
    // `is_cl_variable_name` below refuses it. The two are not interchangeable.
    EXPECT_TRUE(is_language_name(L::Cl, "&_X"));
    EXPECT_FALSE(is_language_name(L::Cl, "&"));
    EXPECT_TRUE(is_language_name(L::C, "a.b[12].c"));
    EXPECT_TRUE(is_language_name(L::Rpg, std::string(128, 'A')));
    EXPECT_FALSE(is_language_name(L::Rpg, std::string(129, 'A')));
    EXPECT_TRUE(is_cl_variable_name("&COUNT"));
    // The ampersand is optional for this check, while an assignment typed in the console must have
    // it.
    EXPECT_TRUE(is_cl_variable_name("count"));
    EXPECT_FALSE(is_cl_variable_name("&1ABC"));
    EXPECT_FALSE(is_cl_variable_name("&_ABC"));
    // Eleven characters follow the ampersand, one more than the ten a CL name may have.
    EXPECT_FALSE(is_cl_variable_name("&ABCDEFGHIJK"));
    EXPECT_TRUE(is_plain_name("@A_1"));
    EXPECT_FALSE(is_plain_name("&A"));
}

// The node has no children, which keeps it a scalar; a test that needs an aggregate adds one
// itself.
VariableNode variable(std::uint32_t type, std::string value = {}) {
    VariableNode node;
    node.descriptor_text = "V";
    node.name = "X";
    node.expression = "X";
    node.type_code = type;
    node.value = std::move(value);
    return node;
}

// What comes back is the normalized text to be written, not the literal as typed: "+007" becomes
// "7". Refusals share the same string, so one table column covers both.
std::string literal_outcome(L language, std::uint32_t type, std::string_view literal) {
    auto value = sc::parse_scalar_literal(language, variable(type), literal);
    if (!value) return value.error().display();
    return value->text;
}

TEST(ScalarLiteral, TypesRangesAndNotations) {
    struct Case {
        L language;
        std::uint32_t type;
        std::string literal;
        std::string outcome;
    };
    // Integers are judged by value, not notation: 2.55e2 is 255 and fits, while 2.555e2 is 255.5
    // and gets the range refusal. Type 17 refuses an exponent that type 8 accepts. Trailing zeros
    // and the sign of zero are dropped, so -0.50 gives -0.5 and -0 gives 0. Text keeps its quotes
    // and escapes. Type 30 shows that support depends on the language too: CL takes it, C does
    // not.
    const std::vector<Case> cases = {
        {L::C, 6, "-32768", "-32768"},
        {L::C, 6, "32768", "integer assignment is outside native range"},
        {L::C, 37, "2.55e2", "255"},
        {L::C, 37, "2.555e2", "integer assignment is outside native range"},
        {L::C, 7, "+007", "7"},
        {L::C, 7, "-0", "0"},
        {L::C, 36, "18446744073709551615", "18446744073709551615"},
        {L::C, 36, "-1", "integer assignment is outside native range"},
        {L::C, 34, "-9223372036854775808", "-9223372036854775808"},
        {L::Rpg, 17, "1e3", "decimal assignment requires plain decimal notation"},
        {L::Rpg, 17, "1000", "1000"},
        {L::Rpg, 17, "-0.50", "-0.5"},
        {L::C, 8, "1e3", "1000"},
        {L::Rpg, 18, "abc", "unsupported numeric literal"},
        {L::Rpg, 1, "''", "''"},
        {L::Rpg, 1, "'it''s'", "'it''s'"},
        {L::Rpg, 1, "abc", "text assignments require a supported quoted literal"},
        {L::C, 1, "\"a\\qb\"", "text assignments require a supported quoted literal"},
        {L::C, 1, "'a\\'b'", "'a\\'b'"},
        {L::Rpg, 26, "1", "'1'"},
        {L::C, 3, "true", "1"},
        {L::C, 3, "2", "logical assignment requires zero or one"},
        {L::C, 30, "'x'", "unsupported native scalar type"},
        {L::Cl, 30, "'x'", "'x'"},
        {L::C, 13, "1", "unsupported native scalar type"},
        {L::C, 10, "1", "unsupported native scalar type"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(literal_outcome(c.language, c.type, c.literal), c.outcome) << c.type << " " << c.literal;

    // Type 7 is accepted in the table above, so it is the child alone that makes this variable
    // unassignable.
    auto aggregate = variable(7);
    aggregate.children.push_back(variable(7));
    EXPECT_FALSE(sc::is_assignable_scalar(L::C, aggregate));
    auto long_text = variable(1);
    // The length of the value already held counts here, before any new literal is looked at.
    long_text.value = std::string(4097, ' ');
    EXPECT_FALSE(sc::is_assignable_scalar(L::C, long_text));
}

TEST(ScalarLiteral, CopiesOfAnotherVariable) {
    // The source's displayed text is turned into a literal of the language and then fitted to the
    // target's type. The target itself holds no value.
    const auto copy = [](L language, std::uint32_t target, VariableNode source) {
        auto value = sc::scalar_from_variable(language, variable(target), source);
        return value ? value->text : value.error().display();
    };
    // The inner apostrophe is doubled and the two trailing blanks are kept, since they belong to
    // the source's value.
    EXPECT_EQ(copy(L::Rpg, 1, variable(1, "AB'C  ")), "'AB''C  '");
    EXPECT_EQ(copy(L::C, 16, variable(1, "a\"b")), "\"a\\\"b\"");
    // An exponent in the source's display is fine for a decimal target, though the same notation
    // typed as a literal for type 17 is refused.
    EXPECT_EQ(copy(L::Rpg, 17, variable(8, "1.250000E+00")), "1.25");
    EXPECT_EQ(copy(L::Rpg, 7, variable(17, "12.00")), "12");
    EXPECT_EQ(copy(L::Rpg, 26, variable(26, "1")), "'1'");
    // Categories are compared before content: the text "1" would read as a number, but the copy is
    // refused in both directions.
    EXPECT_EQ(copy(L::Rpg, 1, variable(7, "1")), "native scalar categories do not match");
    EXPECT_EQ(copy(L::Rpg, 7, variable(1, "1")), "native scalar categories do not match");
    EXPECT_EQ(copy(L::Rpg, 30, variable(1, "A")), "unsupported native RHS scalar");
    EXPECT_EQ(copy(L::Rpg, 1, variable(30, "A")), "unsupported native RHS scalar");
    // A control character such as the tab cannot be carried over in an RPG literal, so the copy is
    // refused instead of altered.
    EXPECT_EQ(copy(L::Rpg, 1, variable(1, "a\tb")), "unsupported native RHS scalar");
}

TEST(ReadBack, WrittenValueAgainstWhatTheHostShows) {
    struct Case {
        L language;
        std::uint32_t type;
        std::string literal;
        std::string shown;
        bool verified;
    };
    // Decimals are cut, not rounded: 1.005 shown with two places must read 1.00, and 1.01 fails.
    // Floats are rounded to the digits shown, so 1.23456789 matches 1.234568E+00. Text may be
    // padded or cut, so 'ABCDEF' matches "ABC" in a shorter field, but an empty display does not
    // pass as a cut 'AB'.
    const std::vector<Case> cases = {
        // Packed decimals at the scale of the display, the written value cut to it.
        {L::Rpg, 17, "5.5", "5.50", true},
        {L::Rpg, 17, "5.5", "0.00", false},
        {L::Rpg, 17, "1.005", "1.00", true},
        {L::Rpg, 17, "1.005", "1.01", false},
        {L::Rpg, 17, "-12.5", "-12.50", true},
        {L::Rpg, 17, "-12.5", "12.50", false},
        {L::Rpg, 18, "7", "7", true},
        {L::Rpg, 17, "5", "not a number", false},
        // Floats at the significant digits of the display.
        {L::C, 8, "1.1", "1.100000E+00", true},
        {L::C, 9, "1.1", "1.100000000000000E+00", true},
        {L::C, 9, "1.1", "1.200000000000000E+00", false},
        {L::C, 8, "1.23456789", "1.234568E+00", true},
        // Integers and logicals by value.
        {L::C, 7, "42", "42", true},
        {L::C, 7, "42", "41", false},
        {L::Rpg, 26, "1", "1", true},
        {L::Rpg, 26, "1", "0", false},
        // Text padded with blanks or cut to the field.
        {L::Rpg, 1, "'AB'", "AB   ", true},
        {L::Rpg, 1, "'ABCDEF'", "ABC", true},
        {L::Rpg, 1, "'AB'", "AC   ", false},
        {L::Rpg, 1, "'AB'", "OLD  ", false},
        {L::Rpg, 1, "'AB'", "", false},
        {L::Rpg, 1, "'it''s'", "it's", true},
        {L::C, 16, "\"a\\tb\"", "a\tb", true},
    };
    for (const auto& c : cases) {
        // The literal is parsed against a variable with no value, so what the host shows cannot
        // influence the expected side.
        auto expected = sc::parse_scalar_literal(c.language, variable(c.type), c.literal);
        ASSERT_TRUE(expected) << c.literal;
        // The second argument is the variable as read back, so the answer depends on its value and
        // not just its type: 42 shown as 41 fails with the type unchanged.
        EXPECT_EQ(ra::literal_fits_type(*expected, variable(c.type, c.shown)), c.verified)
            << c.type << " " << c.literal << " shown " << c.shown;
    }
}

// ---- decimal arithmetic against Python's decimal module ---------------------------------

// One line per text: "reject", or "digits exponent negative plain integer"
// ("-" for no integer), computed by Python from the text alone.
std::optional<std::vector<std::string>> python_decimals(const std::vector<std::string>& texts) {
    std::string list;
    // Each text goes between Python quotes without escaping, so inputs added to this test must not
    // hold an apostrophe, a backslash or a line break.
    for (const auto& text : texts) list += "'" + text + "',";
    // A precision of 400 lies far above the 128 digits allowed, so `normalize` never rounds. The
    // exponent may have five characters with its sign, so 1E00001 passes and 1e000001 does not.
    // Plain text gives way to digits and exponent when it grows too long: 1e2046 is written out in
    // 2047 characters, 1e2047 stays as it is. An integer is given only within the signed 128-bit
    // range.
    const std::string script = R"PY(
import re
from decimal import Decimal, getcontext
getcontext().prec = 400
shape = re.compile(r'^[+-]?(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$')
for t in [)PY" + list + R"PY(]:
    m = shape.match(t)
    ok = m is not None and 1 <= len(t) <= 256 and t.count('.') <= 1
    if ok:
        whole, frac, exp = m.group(1), m.group(2) or '', m.group(3)
        mant = t.split('e')[0].split('E')[0].lstrip('+-')
        if (whole == '' and frac == '') or len(whole) + len(frac) > 128: ok = False
        if exp is not None:
            ep = t[t.lower().index('e') + 1:]
            if not (1 <= len(ep) <= 5) or abs(int(exp)) > 4096: ok = False
    if not ok:
        print('reject'); continue
    d = Decimal(t)
    sign, digits, exponent = d.normalize().as_tuple()
    ds = ''.join(map(str, digits))
    if ds.strip('0') == '': ds, exponent, sign = '0', 0, 0
    plain = format(abs(d.normalize()), 'f')
    if '.' in plain: plain = plain.rstrip('0').rstrip('.')
    p = len(ds) + exponent
    if (p <= 0 and len(ds) - p + 2 > 2048) or (p > 0 and max(len(ds), p) > 2047):
        plain = ds + 'e' + str(exponent)
    if sign and ds != '0': plain = '-' + plain
    integer = '-'
    if exponent >= 0 and len(ds) + exponent < 40:
        v = int(d)
        if -(2**127) <= v < 2**127: integer = str(v)
    print(ds, exponent, 1 if sign else 0, plain, integer)
)PY";
    return interface_fixtures::python_lines(script, "decimals");
}

// The fields and their order must equal the Python `print`. For example, "-0.50" gives "5 -1 1
// -0.5 -": digits 5, exponent -1, negative, the plain text, and no integer.
std::string ours(const std::string& text) {
    const auto value = sc::parse_decimal_literal(text);
    if (!value) return "reject";
    const auto integer = sc::decimal_to_integer(*value);
    return value->digits + " " + std::to_string(value->exponent) + " " + (value->negative ? "1" : "0") + " " +
           sc::decimal_to_plain_text(*value) + " " + (integer ? sc::integer_text(*integer) : "-");
}

TEST(DecimalLiteral, AgreesWithPythonsDecimal) {
    // The fixed texts sit on both sides of each limit. 1 with 127 zeros has the 128 digits allowed
    // and one more zero is refused; "0." with 127 zeros and a 1 has 129, as leading zeros count.
    // The 39-digit values lie around 2^127, where the positive one is out of range but its
    // negative still fits.
    std::vector<std::string> texts = {
        "0",      "-0",        "+007",     "1.0",       "1e2",      "1.5",       "-0.50",     "0.000",
        ".5",     "5.",        ".",        "",          "e5",       "1e",        "1e+",       "1e4096",
        "1e4097", "1e-4096",   "1E00001",  "1e000001",  "12.34e-3", "--1",       "1.2.3",     "1e2e3",
        "+",      "1 ",        "0.0001e4", "100e-2",    "-123456789012345678901234567890123456789",
        "170141183460469231731687303715884105727",    "170141183460469231731687303715884105728",
        "-170141183460469231731687303715884105728",   "1" + std::string(127, '0'), "1" + std::string(128, '0'),
        "0." + std::string(127, '0') + "1",           "1e2047", "1e2046", "1e-2046", "1e-2047",
    };
    // The seed is fixed and the standard defines this generator's output. With `%` instead of a
    // library distribution, the same texts appear on each platform and a failure can be repeated.
    std::mt19937 random(20261219);
    // Drawing only from characters that occur in numbers yields both valid and nearly valid texts,
    // so refusals are compared as well as values.
    const std::string alphabet = "0123456789.eE+-";
    for (int i = 0; i < 400; ++i) {
        std::string text;
        const auto length = 1 + random() % 12;
        for (std::size_t k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
        texts.push_back(text);
    }
    // All texts go to Python in one run, and its answers come back in the same order.
    const auto expected = python_decimals(texts);
    if (!expected) GTEST_SKIP() << "python3 is not available as the decimal oracle";
    // Lines are matched to texts by index, so a missing line would shift the answers or read past
    // the end; the test stops here instead.
    ASSERT_EQ(expected->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(ours(texts[i]), (*expected)[i]) << "'" << texts[i] << "'";
}

}  // namespace
}  // namespace assignment_test
