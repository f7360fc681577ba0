// Native fields written and read by the database server, checked against
// independent vectors: IEEE 754 bit patterns, published DPD encodings of
// decimal64 and decimal128, packed and zoned decimals worked out by hand,
// EBCDIC texts, and the type texts and descriptor layouts.

#include "host-sim/src/database/native.hpp"
#include "host-sim/src/database/types.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace database_native_test {
namespace {
using namespace hostsim::database;
using hostsim::wire::Bytes;

SqlType type(const char* text) { return parse_type(text, TypeContext{}).value(); }

Value integer(std::int64_t v) {
    Value x;
    x.kind = SQLITE_INTEGER;
    x.integer = v;
    return x;
}
Value real(double v) {
    Value x;
    x.kind = SQLITE_FLOAT;
    x.real = v;
    return x;
}
Value text(std::string_view v) {
    Value x;
    x.kind = SQLITE_TEXT;
    x.text = v;
    return x;
}

std::string hex(const Bytes& b) {
    std::string s;
    for (auto x : b) s += fmt::format("{:02X}", x);
    return s;
}

TEST(DatabaseNative, FieldsMatchIndependentVectors) {
    struct Case {
        const char* type;
        Value value;
        const char* expected;
    } cases[] = {
        {"INTEGER", integer(-2), "FFFFFFFE"},
        {"SMALLINT", text("300"), "012C"},
        {"BIGINT", integer(1), "0000000000000001"},
        {"REAL", real(1.0), "3F800000"},
        {"DOUBLE", real(0.1), "3FB999999999999A"},
        {"DOUBLE", real(-2.5), "C004000000000000"},
        {"DECFLOAT(16)", integer(1), "2238000000000001"},
        {"DECFLOAT(16)", integer(-1), "A238000000000001"},
        {"DECFLOAT(16)", integer(123), "22380000000000A3"},
        {"DECFLOAT(16)", text("1.000"), "222C000000000400"},
        {"DECFLOAT(16)", text("9999999999999999E369"), "77FCFF3FCFF3FCFF"},
        {"DECFLOAT(34)", integer(1), "22080000000000000000000000000001"},
        {"DECIMAL(5,2)", text("-12.3"), "01230D"},
        {"DECIMAL(4,1)", real(123.4), "01234F"},
        {"DECIMAL(5,2)", text("-0.00"), "00000F"},
        {"NUMERIC(3,0)", integer(-123), "F1F2D3"},
        {"NUMERIC(5,2)", text("1.5"), "F0F0F1F5F0"},
        {"DECIMAL(7,2)", text("1.25E3"), "0125000F"},
        {"DECIMAL(5,3)", text("-0.0123"), "00012D"},
        {"DECIMAL(5,3)", text("0.0005"), "00000F"},
        {"DECIMAL(3,1)", integer(0), "000F"},
        {"NUMERIC(4,0)", text("5E2"), "F0F5F0F0"},
        {"DECIMAL(11,2)", real(1234.5678), "00000123457F"},
        {"BOOLEAN", integer(1), "F1"},
        {"CHAR(4)", text("ab"), "81824040"},
        {"VARCHAR(5)", text("ab"), "00028182000000"},
        {"VARCHAR(5) CCSID 1208", text("é"), "0002C3A9000000"},
        {"VARGRAPHIC(3)", text("ab"), "0002006100620000"},
        {"GRAPHIC(2)", text("a"), "00610020"},
        {"BINARY(3)", text("\x01"), "010000"},
        {"VARBINARY(3)", text("\x01\x02"), "0002010200"},
        {"CLOB(4)", text("hi"), "0000000288890000"},
        {"DATE", text("2024-02-29"), "F2F0F2F460F0F260F2F9"},
        {"TIME", text("12:30:45"), "F1F24BF3F04BF4F5"},
        {"TIMESTAMP(0)", text("2024-05-01 12:30:45.9"), "F2F0F2F460F0F560F0F160F1F24BF3F04BF4F5"},
        {"TIMESTAMP(2)", text("2024-05-01-12.30.45.5"), "F2F0F2F460F0F560F0F160F1F24BF3F04BF4F54BF5F0"},
    };
    for (const auto& c : cases) {
        auto t = type(c.type);
        Bytes out(t.width, 0xEE);
        auto r = write_field(t, c.value, out.data());
        ASSERT_TRUE(r) << c.type << ": " << r.error().text;
        EXPECT_EQ(hex(out), c.expected) << c.type;
    }
}

TEST(DatabaseNative, ValuesThatDoNotFitAreRefusedWithTheirSqlcode) {
    struct Case {
        const char* type;
        Value value;
        int sqlcode;
    } cases[] = {
        {"DECIMAL(3,1)", text("123.4"), -406}, {"VARCHAR(2)", text("abc"), -404},
        {"DECIMAL(3,0)", text("1E3"), -406},   {"TIMESTAMP", text("2024-05-01 24:00:00.1"), -181},
        {"INTEGER", text("x"), -802},          {"SMALLINT", integer(40000), -802},
        {"CHAR(2) CCSID 37", text("€"), -330}, {"DATE", text("2024/01/01"), -181},
    };
    for (const auto& c : cases) {
        auto t = type(c.type);
        Bytes out(t.width);
        auto r = write_field(t, c.value, out.data());
        ASSERT_FALSE(r) << c.type;
        EXPECT_EQ(r.error().sqlcode, c.sqlcode) << c.type;
    }
}

TEST(DatabaseNative, MarkerFieldsReadBackIntoValues) {
    auto as_text = [](const BoundValue& v) -> std::string {
        if (auto* i = std::get_if<std::int64_t>(&v.value)) return std::to_string(*i);
        if (auto* d = std::get_if<double>(&v.value)) return fmt::format("{}", *d);
        if (auto* s = std::get_if<std::string>(&v.value)) return *s;
        return "?";
    };
    struct Case {
        const char* type;
        Bytes field;
        const char* expected;  // empty: refused
    } cases[] = {
        {"INTEGER", {0xFF, 0xFF, 0xFF, 0xFE}, "-2"},
        {"DOUBLE", {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, "1.5"},
        // A decimal float reads as its exact text, exponent and all.
        {"DECFLOAT(16)", {0x22, 0x2C, 0, 0, 0, 0, 0x04, 0x00}, "1.000"},
        {"DECFLOAT(34)",
         {0x25, 0xFF, 0xD3, 0x4B, 0x9C, 0x1E, 0x28, 0xE5, 0x6F, 0x3C, 0x12, 0x71, 0x77, 0x82, 0x35, 0x34},
         "1.234567890123456789012345678901234"},
        {"DECFLOAT(16)", {0x84, 0, 0, 0, 0, 0, 0, 0}, "-1.000000000000000E-383"},
        {"DATE", {0xF2, 0xF0, 0xF2, 0xF4, 0x60, 0xF0, 0xF2, 0x60, 0xF3, 0xF0}, ""},
        {"DECIMAL(5,2)", {0x01, 0x23, 0x0D}, "-12.30"},
        {"DECIMAL(5,2)", {0x01, 0x23, 0x09}, ""},
        {"NUMERIC(3,0)", {0xF1, 0xF2, 0xD3}, "-123"},
        {"NUMERIC(3,0)", {0xF1, 0xFA, 0xF3}, ""},
        {"VARCHAR(3)", {0x00, 0x02, 0x81, 0x82, 0x00}, "ab"},
        {"VARCHAR(3)", {0x00, 0x04, 0x81, 0x82, 0x00}, ""},
        {"CHAR(3)", {0x81, 0x40, 0x40}, "a"},
        {"TIMESTAMP(0)",
         {0xF2, 0xF0, 0xF2, 0xF4, 0x60, 0xF0, 0xF5, 0x60, 0xF0, 0xF1, 0x60, 0xF1, 0xF2, 0x4B, 0xF3, 0xF0, 0x4B, 0xF4,
          0xF5},
         "2024-05-01 12:30:45"},
        {"BOOLEAN", {0xF2}, ""},
    };
    for (const auto& c : cases) {
        auto r = read_field(type(c.type), c.field);
        if (std::string_view(c.expected).empty()) {
            EXPECT_FALSE(r) << c.type;
            continue;
        }
        ASSERT_TRUE(r) << c.type << ": " << r.error();
        EXPECT_EQ(as_text(*r), c.expected) << c.type;
    }
}

TEST(DatabaseNative, DecimalFloatsRoundTripThroughTheirDeclets) {
    for (const char* v : {"0", "7", "123456789012345", "9999999999999999", "-42", "1000"}) {
        std::string digits = v[0] == '-' ? v + 1 : v;
        for (int exp : {-398, -3, 0, 5, 369}) {
            auto bits = encode_decfloat(v[0] == '-', digits, exp, 16);
            ASSERT_TRUE(bits);
            auto back = decode_decfloat(*bits, 16);
            EXPECT_EQ(back, fmt::format("{}{}E{}", v[0] == '-' ? "-" : "", digits, exp)) << v << " " << exp;
        }
    }
    EXPECT_FALSE(encode_decfloat(false, "1234567890123456", 370, 16));
    EXPECT_EQ(decode_decfloat({0, 0x7800000000000000}, 16), "Infinity");
    EXPECT_EQ(decode_decfloat({0x7E00000000000000, 0}, 34), "sNaN");
}

TEST(DatabaseNative, TypeTextsGiveTheHostsFields) {
    struct Case {
        const char* text;
        std::uint16_t code;
        std::uint32_t width;
        std::uint16_t precision, scale, ccsid;
    } cases[] = {
        {"DECIMAL(9, 2)", 484, 5, 9, 2, 0},
        {"numeric(7)", 488, 7, 7, 0, 0},
        {"VARCHAR(40) CCSID 1208", 448, 42, 0, 0, 1208},
        {"CHAR(8) FOR BIT DATA", 452, 8, 0, 0, 65535},
        {"CHARACTER VARYING(3)", 448, 5, 0, 0, 37},
        {"TIMESTAMP(0)", 392, 19, 0, 0, 37},
        {"TIMESTAMP", 392, 26, 0, 6, 37},
        {"CLOB(100)", 408, 104, 0, 0, 37},
        {"CLOB(1M)", 964, 4, 0, 0, 37},
        {"DBCLOB(10)", 412, 24, 0, 0, 1200},
        {"BLOB(2G)", 960, 4, 0, 0, 65535},
        {"DOUBLE PRECISION", 480, 8, 53, 0, 0},
        {"DECFLOAT(16)", 996, 8, 16, 0, 0},
    };
    for (const auto& c : cases) {
        auto t = parse_type(c.text, TypeContext{});
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->code, c.code) << c.text;
        EXPECT_EQ(t->width, c.width) << c.text;
        EXPECT_EQ(t->precision, c.precision) << c.text;
        EXPECT_EQ(t->scale, c.scale) << c.text;
        EXPECT_EQ(t->ccsid, c.ccsid) << c.text;
    }
    for (const char* bad : {"VARCHAR", "DECIMAL(64,0)", "DECIMAL(5,6)", "GRAPHIC(3) CCSID 37", "INTEGER FOR BIT DATA",
                            "DECFLOAT(20)", "TIMESTAMP(13)", "VARCHAR(10) CCSID 4242", "SPATIAL"}) {
        EXPECT_FALSE(parse_type(bad, TypeContext{})) << bad;
    }
}

TEST(DatabaseNative, FormatsLayTheirRecordsOutAsDescribed) {
    std::vector<Described> fields = {{"ID", type("INTEGER"), 0xF0}, {"NAME", type("VARCHAR(10)"), 0xF2}};
    auto original = write_format(DescriptorForm::Original, fields, 37, true);
    ASSERT_EQ(original.size(), 8u + 2 * 54);
    EXPECT_EQ(original[5], 2);                        // count
    EXPECT_EQ((original[6] << 8) | original[7], 16);  // row size 4 + 12
    EXPECT_EQ((original[8 + 54 + 2] << 8) | original[8 + 54 + 3], 449);
    EXPECT_EQ(original[8 + 54 + 12], 0xF2);
    EXPECT_EQ(original[8 + 54 + 21], 4);  // name length
    auto extended = write_format(DescriptorForm::Extended, fields, 37, false);
    ASSERT_EQ(extended.size(), 16u + 2 * 64);
    EXPECT_EQ(extended[16 + 64 + 7], 12);  // width of NAME
    auto super = write_format(DescriptorForm::SuperExtended, fields, 37, false);
    // Fixed records, then the two names' variable records tiling the rest.
    ASSERT_EQ(super.size(), 16u + 2 * 48 + (8 + 2) + (8 + 4));
    auto u32 = [&](std::size_t at) {
        return (std::uint32_t{super[at]} << 24) | (super[at + 1] << 16) | (super[at + 2] << 8) | super[at + 3];
    };
    EXPECT_EQ(u32(16 + 32), 2u * 48);  // first region right after the fixed part
    EXPECT_EQ(u32(16 + 36), 10u);
    EXPECT_EQ(u32(16 + 48 + 32), 48u + 10);  // second region follows the first
    EXPECT_EQ(u32(16 + 48 + 36), 12u);
    EXPECT_EQ(super[16 + 2 * 48 + 5], 0x40);  // code point 0x3840
}

}  // namespace
}  // namespace database_native_test
