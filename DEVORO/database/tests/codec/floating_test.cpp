// Floating values typed by users: binary patterns against IEEE 754 bit
// patterns, decimal patterns against published decimal64/decimal128 encodings
// and densely packed decimal declets, and the one hexadecimal text form both ways.

#include "DEVORO/database/src/sql/floating/floating.hpp"
#include "DEVORO/database/tests/support/reply_bytes.hpp"

#include <gtest/gtest.h>

namespace devoro::sql::floating {
namespace {

using testing::error_text;

// The high half is widened to Pattern before the shift, because shifting a 64-bit value by 64
// places is undefined.
constexpr Pattern hi_lo(std::uint64_t hi, std::uint64_t lo) { return (Pattern{hi} << 64) | lo; }

enum class Class { Float32, Float64, Decfloat16, Decfloat34 };

// Turns the class into the two flags of parse_exact_float: the first is set for the decimal
// classes, the second for the wider class of each pair, so Float32 gives false, false and
// Decfloat34 gives true, true.
Result<Pattern> parse(std::string_view text, Class c) {
    return parse_exact_float(text, c == Class::Decfloat16 || c == Class::Decfloat34,
                             c == Class::Float64 || c == Class::Decfloat34);
}

TEST(FloatingText, ExactPatterns) {
    struct Case {
        std::string_view text;
        Class c;
        Pattern pattern;
    } cases[] = {
        {"0.1", Class::Float64, 0x3FB999999999999A},
        {"1", Class::Float64, 0x3FF0000000000000},
        {"-2.5", Class::Float64, 0xC004000000000000},
        {"-0", Class::Float64, 0x8000000000000000},
        {"1e39", Class::Float64, 0x48078287F49C4A1D},
        {"0.1", Class::Float32, 0x3DCCCCCD},
        {"1", Class::Float32, 0x3F800000},
        {".5", Class::Float32, 0x3F000000},
        {"5.", Class::Float64, 0x4014000000000000},
        {"+1.5", Class::Float64, 0x3FF8000000000000},
        {"1e+3", Class::Float64, 0x408F400000000000},
        {"1E-3", Class::Float64, 0x3F50624DD2F1A9FC},
        {"NaN", Class::Float64, 0x7FF8000000000000},
        {"-Infinity", Class::Float32, 0xFF800000},
        // decimal64 and decimal128 encodings as published for the IEEE 754 decimal interchange formats.
        {"1", Class::Decfloat16, 0x2238000000000001},
        {"-7.50", Class::Decfloat16, 0xA2300000000003D0},
        {"-7.50", Class::Decfloat34, hi_lo(0xA207800000000000, 0x00000000000003D0)},
        {"1", Class::Decfloat34, hi_lo(0x2208000000000000, 0x0000000000000001)},
        {"9999999999999999E369", Class::Decfloat16, 0x77FCFF3FCFF3FCFF},
        {"1E384", Class::Decfloat16, 0x47FC000000000000},
        {"0E400", Class::Decfloat16, 0x43FC000000000000},
        {"0E-500", Class::Decfloat16, 0x0000000000000000},
        {"Infinity", Class::Decfloat16, 0x7800000000000000},
        {"NaN", Class::Decfloat16, 0x7C00000000000000},
        {"-sNaN", Class::Decfloat34, hi_lo(0xFE00000000000000, 0)},
    };
    // The rows at the ends of the decimal64 range show how exponents are fitted. 1E384 exceeds the
    // largest stored exponent, 369, so it is held as 1 followed by 15 zeros at 369. A zero has no
    // digits to move, so 0E400 is clamped to exponent 369 and 0E-500 to -398.
    for (const auto& c : cases) {
        auto p = parse(c.text, c.c);
        ASSERT_TRUE(p) << c.text << " " << error_text(p);
        // Both sides are written at 128 bits, so a stray bit above a 32-bit or 64-bit pattern
        // fails the case too.
        EXPECT_EQ(pattern_text(*p, 128), pattern_text(c.pattern, 128)) << c.text;
    }
    // 1.000 keeps its coefficient 1000 and exponent -3; the 17-digit integer
    // ending in 0 becomes its first 16 digits with exponent 1.
    EXPECT_EQ(*parse("1.000", Class::Decfloat16) & 0xFFFFF, static_cast<Pattern>(dpd_declet(1) << 10 | dpd_declet(0)));
    // The shift drops the 50 trailing coefficient bits. 0x88B is then 0 01000 10001011: the
    // exponent is 01 followed by 10001011, or 256 + 139 = 395, and less the bias of 398 that is
    // -3.
    EXPECT_EQ(*parse("1.000", Class::Decfloat16) >> 50, Pattern{0x88B});  // 0, combination 01000, exponent 395
    EXPECT_EQ(*parse("12345678901234560", Class::Decfloat16), *parse("1234567890123456E1", Class::Decfloat16));
    EXPECT_EQ(*parse("123456789012345600", Class::Decfloat16), *parse("1234567890123456E2", Class::Decfloat16));
}

TEST(FloatingText, Refusals) {
    struct Case {
        std::string_view text;
        Class c;
    } cases[] = {
        {"1e400", Class::Float64},
        {"1e39", Class::Float32},
        {"1e", Class::Float64},
        {"1e+", Class::Float64},
        {"1.2.3", Class::Float64},
        {"1e5e2", Class::Float64},
        {"0x1F", Class::Float64},
        {"sNaN", Class::Float64},
        {"+Infinity", Class::Decfloat16},
        {"1E385", Class::Decfloat16},
        {"1E-399", Class::Decfloat16},
        {"12345678901234567", Class::Decfloat16},
        {"123456789012345670", Class::Decfloat16},
        {"", Class::Float64},
        {"0x3FF000000000000G", Class::Float64},
    };
    // The grounds differ but the message is one. 1e39 fits Float64 but exceeds Float32, whose
    // largest value is about 3.4e38; 1E385 and 1E-399 lie just outside decimal64;
    // 123456789012345670 still has 17 significant digits without its last zero; the last text has
    // the right length, but G is no hexadecimal digit.
    for (const auto& c : cases)
        EXPECT_EQ(error_text(parse(c.text, c.c)), "invalid or inexact SQL floating value") << c.text;
    // 128 ones are about 1.1e127, well inside the Float64 range, so it is the length of the text
    // that separates these two lines.
    EXPECT_FALSE(parse(std::string(129, '1'), Class::Float64));
    EXPECT_TRUE(parse(std::string(128, '1'), Class::Float64));
}

TEST(FloatingText, OneHexadecimalFormBothWays) {
    // A pattern published in a result page is read back as the same pattern,
    // whichever case the digits arrive in; the digit count is fixed by the class.
    struct Case {
        std::string_view value;
        Class c;
        int bits;
    } cases[] = {{"0.1", Class::Float32, 32},
                 {"0.1", Class::Float64, 64},
                 {"-7.50", Class::Decfloat16, 64},
                 {"-7.50", Class::Decfloat34, 128}};
    for (const auto& c : cases) {
        const Pattern p = *parse(c.value, c.c);
        const std::string text = pattern_text(p, c.bits);
        // Published digits are upper case; the copy in lower case below must still read back as
        // the same pattern.
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
        EXPECT_EQ(parse(text, c.c), p) << text;
        std::string lower = text;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        lower[1] = 'x';
        EXPECT_EQ(parse(lower, c.c), p) << lower;
    }
    EXPECT_EQ(pattern_text(0xA2300000000003D0, 64), "0xA2300000000003D0");
    EXPECT_EQ(parse("0x3ff0000000000000", Class::Float64), Pattern{0x3FF0000000000000});
    // Either case is accepted for the digits, but the prefix has to be a lower-case 0x.
    EXPECT_FALSE(parse("0X3FF0000000000000", Class::Float64));
}

TEST(Dpd, PublishedDeclets) {
    struct Case {
        unsigned digits;
        std::uint16_t declet;
    } cases[] = {{5, 0x005},  {9, 0x009},   {55, 0x055},  {79, 0x079},  {80, 0x00A},
                 {99, 0x05F}, {555, 0x2D5}, {999, 0x0FF}, {750, 0x3D0}, {888, 0x06E}};
    // Three digits below 8 are packed as 3 + 3 + 1 + 3 bits with a 0 in the single place: 750 is
    // 111 101 0 000, or 0x3D0, the low ten bits of the -7.50 patterns above. An 8 or 9 can change
    // the layout, as 80 giving 0x00A shows.
    for (const auto& c : cases) EXPECT_EQ(dpd_declet(c.digits), c.declet) << c.digits;
}

TEST(DecimalNumber, Syntax) {
    auto n = parse_decimal_number("-0012.50e3");
    ASSERT_TRUE(n);
    // Leading zeros go but the trailing zero stays, so the coefficient is 1250; two digits after
    // the point take the exponent from 3 to 1.
    EXPECT_EQ(n->coefficient, "1250");
    EXPECT_TRUE(n->negative);
    EXPECT_EQ(n->exponent, 1);
    EXPECT_EQ(parse_decimal_number("000")->coefficient, "0");
    // The exponent has to fit a signed 32-bit integer: 2147483648 is one too many, while
    // -2147483648 is still the lowest value.
    EXPECT_FALSE(parse_decimal_number("1e2147483648"));
    EXPECT_EQ(parse_decimal_number("1e-2147483648")->exponent, -2147483648);
    EXPECT_FALSE(parse_decimal_number("."));
}

}  // namespace
}  // namespace devoro::sql::floating
