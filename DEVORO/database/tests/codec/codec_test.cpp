// Native fields and typed values both ways: packed and zoned decimals written
// by hand, exact decimal fitting (trailing fraction zeros accepted, any other
// excess refused), temporal texts, the type table and the field layouts.

#include "DEVORO/database/src/sql/codec/codec.hpp"
#include "DEVORO/database/src/sql/temporal/temporal.hpp"
#include "DEVORO/database/tests/support/reply_bytes.hpp"

#include <gtest/gtest.h>

#include <random>

namespace devoro::sql {
namespace {

using testing::Bytes;
using testing::error_text;
using Kind = SqlValue::Kind;

// An odd native type number is the nullable variant of the even one below it, so 497 is a nullable
// 496. The type class comes from the resolver, so a descriptor made here is consistent with the
// type table.
SqlColumnDescriptor column(std::uint16_t native_type, std::uint32_t width, std::uint16_t ccsid = 37,
                           std::uint16_t precision = 0, std::uint16_t scale = 0) {
    SqlColumnDescriptor d{.byteLength = width,
                          .nativeType = native_type,
                          .precision = precision,
                          .scale = scale,
                          .ccsid = ccsid,
                          .encodingCcsid = ccsid,
                          .nullable = (native_type & 1) != 0};
    auto type = resolve_native_type(native_type, width, precision, scale, ccsid);
    // A non-fatal check is needed because ASSERT macros work in void functions and this one
    // returns a value. After a reported failure the descriptor falls back to int32, so the rest of
    // the test can still run.
    EXPECT_TRUE(type) << native_type << " " << error_text(type);
    d.dataType = type.value_or(SqlType::int32);
    return d;
}

// Packed fields hold two digits per byte with the sign in the last half byte; zoned fields hold
// one digit per byte with the sign in the high half of the last. C and F read as plus, D and B as
// minus.
TEST(PackedZoned, DecodeHandWrittenFields) {
    struct Case {
        Bytes field;
        bool zoned;
        std::uint16_t precision, scale;
        // With precision 5 and scale 2, 00 01 2D holds the digits 00012 and reads as -0.12:
        // leading zeros go, but one stays before the point and the scale is kept. A negative zero
        // reads as 0. An even precision leaves a spare first half byte, which must be zero, so 10
        // 23 4F is refused for precision 4.
        std::string_view text;
    } cases[] = {
        {{0x12, 0x3C}, false, 3, 1, "12.3"},
        {{0x12, 0x3D}, false, 3, 1, "-12.3"},
        {{0x00, 0x0D}, false, 3, 0, "0"},
        {{0x00, 0x01, 0x2D}, false, 5, 2, "-0.12"},
        {{0x00, 0x00, 0x0D}, false, 5, 2, "0.00"},
        {{0x00, 0x12, 0x0F}, false, 5, 0, "120"},
        {{0x01, 0x23, 0x4B}, false, 4, 0, "-1234"},
        {{0x10, 0x23, 0x4F}, false, 4, 0, "invalid SQL packed decimal leading padding"},
        {{0x12, 0x39}, false, 3, 1, "invalid SQL packed decimal sign"},
        {{0x1A, 0x3C}, false, 3, 1, "invalid SQL packed decimal digits"},
        {{0xF1, 0xF2, 0xD3}, true, 3, 0, "-123"},
        {{0xF0, 0xF1, 0xC5}, true, 3, 2, "0.15"},
        {{0xF1, 0xF2, 0x93}, true, 3, 0, "invalid SQL zoned decimal sign"},
        {{0xF1, 0x3A, 0xF3}, true, 3, 0, "invalid SQL zoned decimal digit"},
        {{0xF1, 0xF2}, true, 3, 0, "SQL zoned decimal width differs from its precision"},
    };
    for (const auto& c : cases) {
        auto text = c.zoned ? codec::decode_zoned_decimal(c.field, c.precision, c.scale)
                            : codec::decode_packed_decimal(c.field, c.precision, c.scale);
        // The text column holds either the decoded decimal or the refusal message, so an
        // unexpected success or failure also shows up as a mismatch.
        EXPECT_EQ(text ? *text : text.error().display(), c.text);
    }
}

// The encoder writes F for plus and D for minus, so a field read with sign C comes back with F.
// The sign of a negative zero is dropped: -0.00 is written with F.
TEST(PackedZoned, EncodeExactDecimals) {
    struct Case {
        std::string_view text;
        std::uint16_t precision, scale;
        Bytes packed;  // empty: refused with `error`
        Bytes zoned;
        // The value 0123.4 at precision 5 and scale 2 loses its leading zero and gains a trailing
        // one: the digits 12340 become 12 34 0F. The value 123.4 needs the same five digits and is
        // refused at precision 4.
        std::string_view error = "";
    } cases[] = {
        {"-0.00", 5, 2, {0x00, 0x00, 0x0F}, {0xF0, 0xF0, 0xF0, 0xF0, 0xF0}},
        {"12.3", 3, 1, {0x12, 0x3F}, {0xF1, 0xF2, 0xF3}},
        {"-12.3", 4, 1, {0x00, 0x12, 0x3D}, {0xF0, 0xF1, 0xF2, 0xD3}},
        {"0123.4", 5, 2, {0x12, 0x34, 0x0F}, {0xF1, 0xF2, 0xF3, 0xF4, 0xF0}},
        // Trailing zeros beyond the scale do not change the value.
        {"1.230", 5, 2, {0x00, 0x12, 0x3F}, {0xF0, 0xF0, 0xF1, 0xF2, 0xF3}},
        {"-1.2300000", 5, 2, {0x00, 0x12, 0x3D}, {0xF0, 0xF0, 0xF1, 0xF2, 0xD3}},
        {"7.000", 3, 0, {0x00, 0x7F}, {0xF0, 0xF0, 0xF7}},
        {"1.231", 5, 2, {}, {}, "SQL decimal exceeds native precision or scale; rounding is not allowed"},
        {"1.2301", 5, 2, {}, {}, "SQL decimal exceeds native precision or scale; rounding is not allowed"},
        {"1.234", 5, 2, {}, {}, "SQL decimal exceeds native precision or scale; rounding is not allowed"},
        {"123.4", 4, 2, {}, {}, "SQL decimal exceeds native precision or scale; rounding is not allowed"},
        {"12.", 5, 2, {}, {}, "SQL decimal requires a plain exact decimal string"},
        {".5", 5, 2, {}, {}, "SQL decimal requires a plain exact decimal string"},
        {"+1", 5, 2, {}, {}, "SQL decimal requires a plain exact decimal string"},
        {"1e3", 5, 2, {}, {}, "SQL decimal requires a plain exact decimal string"},
        {" 1", 5, 2, {}, {}, "SQL decimal requires a plain exact decimal string"},
        {"-", 5, 2, {}, {}, "SQL decimal requires a plain exact decimal string"},
    };
    for (const auto& c : cases) {
        auto packed = codec::encode_packed_decimal(c.text, c.precision, c.scale);
        auto zoned = codec::encode_zoned_decimal(c.text, c.precision, c.scale);
        // An empty field can mark a refusal because a packed decimal takes at least the byte that
        // holds its sign.
        if (c.packed.empty()) {
            EXPECT_EQ(error_text(packed), c.error) << c.text;
            EXPECT_EQ(error_text(zoned), c.error) << c.text;
            // Guards error(), which must not be read if the encoder wrongly succeeded; the check
            // above has then already failed.
            if (!packed) {
                EXPECT_EQ(packed.error().category(), ErrorCategory::InvalidInput);
            }
        } else {
            // A failed encoding turns into an empty field, which differs from the non-empty one
            // expected, so it is reported without reading a missing value.
            EXPECT_EQ(packed.value_or(Bytes{}), c.packed) << c.text;
            EXPECT_EQ(zoned.value_or(Bytes{}), c.zoned) << c.text;
        }
    }
    // The literal has its own length limit, independent of a marker's precision: 66 digits parse
    // and 67 do not.
    const std::string digits66(66, '1');
    EXPECT_EQ(error_text(codec::parse_exact_decimal(digits66 + "1")), "SQL decimal literal exceeds its input limit");
    EXPECT_TRUE(codec::parse_exact_decimal(digits66));
}

TEST(PackedZoned, ResultTextBindsBack) {
    // A decimal read from a result is accepted unchanged by a marker of the same shape.
    const Bytes field{0x00, 0x12, 0x30, 0x0D};
    auto text = codec::decode_packed_decimal(field, 7, 3);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "-12.300");
    EXPECT_EQ(codec::encode_packed_decimal(*text, 7, 3).value_or(Bytes{}), field);
    // A marker with a smaller scale also takes the text, since the two digits lost are zeros:
    // -12.3 at scale 1 is stored as 0000123 with a minus sign.
    EXPECT_EQ(codec::encode_packed_decimal(*text, 7, 1).value_or(Bytes{}), (Bytes{0x00, 0x00, 0x12, 0x3D}));
}

// Years divisible by 100 are leap years just when 400 divides them, so February 29 exists in 2000
// but not in 1900. Hour 24 is valid if all that follows is zero, down to the fraction. A fraction
// may be absent, but a point needs 1 to 12 digits after it.
TEST(Temporal, CanonicalTexts) {
    struct Case {
        std::string_view text;
        SqlType type;
        bool valid;
    } cases[] = {
        {"2024-02-29", SqlType::date, true},
        {"2023-02-29", SqlType::date, false},
        {"1900-02-29", SqlType::date, false},
        {"2000-02-29", SqlType::date, true},
        {"0000-01-01", SqlType::date, false},
        {"2024-00-10", SqlType::date, false},
        {"2024-13-01", SqlType::date, false},
        {"2024-01-00", SqlType::date, false},
        {"2024-04-31", SqlType::date, false},
        {"24:00:00", SqlType::time, true},
        {"24:00:01", SqlType::time, false},
        {"23:60:00", SqlType::time, false},
        {"2024-01-01 24:00:00.000000", SqlType::timestamp, true},
        {"2024-01-01 24:00:00.000001", SqlType::timestamp, false},
        {"2024-01-01 12:00:00.", SqlType::timestamp, false},
        {"2024-01-01 12:00:00.123456789012", SqlType::timestamp, true},
        {"2024-01-01 12:00:00.1234567890123", SqlType::timestamp, false},
        {"2024-01-01T12:00:00", SqlType::timestamp, false},
        {"2024-01-01 12:00:00", SqlType::timestamp, true},
        {"2024-01-01", SqlType::time, false},
    };
    for (const auto& c : cases) {
        auto r = temporal::parse_temporal(c.text, c.type);
        EXPECT_EQ(r.has_value(), c.valid) << c.text;
        if (!r) {
            // One message covers a bad calendar date, a bad time and a bad format, so a caller
            // cannot tell them apart by the text.
            EXPECT_EQ(r.error().display(), "invalid SQL temporal calendar, time or canonical format");
        }
    }
}

// The native form has points within the time and a hyphen between date and time, while the
// canonical form has colons and a space. The canonical punctuation is refused in a native field,
// and the calendar is checked on reading too, so 2024-02-30 fails.
TEST(Temporal, NativeFields) {
    struct Decode {
        std::uint16_t type;
        std::string_view native;
        std::string_view canonical;  // or the error
    } decodes[] = {
        {388, "12.30.45", "12:30:45"},
        {388, "12:30:45", "invalid SQL temporal native value or punctuation"},
        {392, "2024-05-01-12.30.45.123456", "2024-05-01 12:30:45.123456"},
        {392, "2024-05-01 12.30.45.123456", "invalid SQL temporal native value or punctuation"},
        {384, "2024-02-30", "invalid SQL temporal native value or punctuation"},
        {384, "2024-02-29", "2024-02-29"},
    };
    for (const auto& d : decodes) {
        // The native characters arrive in EBCDIC, and the descriptor takes its width from the
        // encoded text, so width is not what the refused cases fail on.
        const Bytes field = testing::ebcdic(d.native);
        auto value = codec::decode_native_value(field, column(d.type, static_cast<std::uint32_t>(field.size())));
        EXPECT_EQ(value ? value->text() : value.error().display(), d.canonical) << d.native;
    }
    // A width of 26 is 19 characters up to the seconds, a point and six fraction digits.
    const auto ts6 = column(392, 26);
    EXPECT_EQ(codec::encode_parameter_value(SqlValue::of_text(Kind::Timestamp, "2024-05-01 12:30:45.123456"), ts6)
                  .value_or(Bytes{}),
              testing::ebcdic("2024-05-01-12.30.45.123456"));
    // The number of fraction digits must match the marker's width exactly. A timestamp without a
    // fraction is refused here and not filled up with zeros.
    EXPECT_EQ(error_text(codec::encode_parameter_value(SqlValue::of_text(Kind::Timestamp, "2024-05-01 12:30:45"), ts6)),
              "SQL temporal precision differs from its marker width");
    EXPECT_EQ(
        codec::encode_parameter_value(SqlValue::of_text(Kind::Time, "08:05:00"), column(388, 8)).value_or(Bytes{}),
        testing::ebcdic("08.05.00"));
}

// The resolver checks width, precision, scale and CCSID together with the type number, so one
// number can give different results: 452 is char with CCSID 37 but binary with 65535.
TEST(TypeTable, AdmissionAndClasses) {
    struct Case {
        std::uint16_t type;
        std::uint32_t width;
        std::uint16_t precision, scale, ccsid;
        // A timestamp is 19 wide without a fraction and 21 to 32 with 1 to 12 digits; 20 would
        // leave a point with no digit. Packed precision 7 needs 7 / 2 + 1 = 4 bytes, so 5 is
        // refused. Precision 64 is refused although its 33 bytes agree with that formula. Graphic
        // fields consist of two-byte units, so a width of 5 fails.
        std::string_view result;  // class name or refusal
    } cases[] = {
        {385, 10, 0, 0, 37, "date"},
        {385, 10, 0, 0, 1208, "date"},
        {384, 10, 0, 0, 1200, "unsupported SQL temporal width or encoding"},
        {392, 20, 0, 0, 37, "unsupported SQL temporal width or encoding"},
        {392, 19, 0, 0, 37, "timestamp"},
        {392, 21, 0, 0, 37, "timestamp"},
        {392, 32, 0, 0, 37, "timestamp"},
        {452, 5, 0, 0, 0xFFFF, "binary"},
        {452, 5, 0, 0, 37, "char"},
        {452, 5, 0, 0, 13488, "unsupported SQL text CCSID 13488"},
        {448, 1, 0, 0, 0xFFFF,
         "unsupported SQL scalar descriptor (type=448, width=1, precision=0, scale=0, CCSID=65535)"},
        {449, 12, 0, 0, 0xFFFF, "varbinary"},
        {484, 4, 7, 2, 0, "decimal"},
        {484, 5, 7, 2, 0, "unsupported SQL scalar descriptor (type=484, width=5, precision=7, scale=2, CCSID=0)"},
        {484, 1, 0, 0, 0, "unsupported SQL scalar descriptor (type=484, width=1, precision=0, scale=0, CCSID=0)"},
        {485, 33, 64, 0, 0, "unsupported SQL scalar descriptor (type=485, width=33, precision=64, scale=0, CCSID=0)"},
        {488, 5, 5, 2, 37, "decimal"},
        {496, 4, 0, 0, 0, "int32"},
        {480, 4, 0, 0, 0, "float32"},
        {996, 16, 34, 0, 0, "decfloat34"},
        {996, 16, 16, 0, 0, "unsupported SQL scalar descriptor (type=996, width=16, precision=16, scale=0, CCSID=0)"},
        {468, 6, 0, 0, 13488, "graphic"},
        {468, 5, 0, 0, 1200, "unsupported SQL scalar descriptor (type=468, width=5, precision=0, scale=0, CCSID=1200)"},
        {912, 70000, 0, 0, 0, "SQL field exceeds the 64 KiB scalar profile"},
        {964, 4, 0, 0, 37, "clob"},
        {968, 4, 0, 0, 37, "unsupported SQL scalar descriptor (type=968, width=4, precision=0, scale=0, CCSID=37)"},
        {2452, 4, 0, 0, 1208, "xml"},
        {2452, 4, 0, 0, 13488, "xml"},
        {2452, 4, 0, 0, 4321, "unsupported XML or DBCLOB CCSID"},
        {2436, 1, 0, 0, 0, "boolean"},
        {600, 4, 0, 0, 0, "unsupported SQL scalar descriptor (type=600, width=4, precision=0, scale=0, CCSID=0)"},
    };
    for (const auto& c : cases) {
        auto type = resolve_native_type(c.type, c.width, c.precision, c.scale, c.ccsid);
        EXPECT_EQ(type ? std::string(type_name(*type)) : type.error().display(), c.result) << c.type;
        if (!type) {
            // Each refusal in the table is a matter of support, unlike the encoder's refusals of a
            // decimal text, which count as invalid input.
            EXPECT_EQ(type.error().category(), ErrorCategory::Unsupported);
        }
    }
}

// Native numbers are big-endian, so FF FE is -2 as a smallint. The bytes 81 and 82 are a and b in
// EBCDIC.
TEST(NativeCodec, DecodeFields) {
    struct Case {
        std::string_view name;
        SqlColumnDescriptor d;
        Bytes field;
        SqlValue value;
        // An empty error means the field must decode to the given value; otherwise that value is
        // ignored.
        std::string_view error = "";
    };
    // Varying fields start with a two-byte length and ignore what lies beyond it: the varbinary 0
    // 2 9 8 7 yields 9 and 8. In a vargraphic the length counts 16-bit units, so 2 covers four
    // bytes. An inline LOB has a four-byte length, so a width of 6 leaves two bytes and a length
    // of 3 is refused. A locator field holds a handle instead of the data, so it cannot be decoded
    // from its bytes alone.
    const Case cases[] = {
        {"smallint", column(500, 2), {0xFF, 0xFE}, SqlValue::of_integer(Kind::Int16, -2)},
        {"integer", column(497, 4), {0x80, 0, 0, 0}, SqlValue::of_integer(Kind::Int32, INT32_MIN)},
        {"bigint", column(492, 8), {0, 0, 0, 0, 0, 0, 1, 0}, SqlValue::of_integer(Kind::Int64, 256)},
        {"double",
         column(480, 8),
         {0x3F, 0xF0, 0, 0, 0, 0, 0, 0},
         SqlValue::of_bits(Kind::Float64, 0x3FF0000000000000)},
        {"true", column(2436, 1), {0xF1}, SqlValue::of_boolean(true)},
        {"boolean 0xF2", column(2436, 1), {0xF2}, {}, "invalid canonical SQL BOOLEAN value"},
        {"char keeps its padding", column(452, 4), testing::ebcdic("ab  "), SqlValue::of_text(Kind::Text, "ab  ")},
        {"varchar", column(448, 8), Bytes{0, 2, 0x81, 0x82, 0, 0, 0, 0}, SqlValue::of_text(Kind::Text, "ab")},
        {"varchar prefix past the field",
         column(448, 8),
         Bytes{0, 10, 0x81, 0x82, 0, 0, 0, 0},
         {},
         "SQL varying length exceeds the native field width"},
        {"vargraphic counts 16-bit units", column(464, 8, 1200), Bytes{0, 2, 0, 'a', 0, 'b', 0, 0},
         SqlValue::of_text(Kind::Text, "ab")},
        {"UCS-2 surrogates",
         column(468, 4, 13488),
         Bytes{0xD8, 0x3D, 0xDE, 0x00},
         {},
         "SQL UCS-2 result contains surrogate pairs"},
        {"varbinary", column(908, 5), Bytes{0, 2, 9, 8, 7}, SqlValue::of_bytes({9, 8})},
        {"width mismatch", column(496, 4), Bytes{0, 0, 1}, {}, "SQL value byte width mismatch"},
        {"inline clob", column(408, 10, 37), Bytes{0, 0, 0, 2, 0x81, 0x82, 0, 0, 0, 0},
         SqlValue::of_text(Kind::Text, "ab")},
        {"inline clob too long",
         column(408, 6, 37),
         Bytes{0, 0, 0, 3, 0x81, 0x82},
         {},
         "inline LOB length exceeds field width"},
        {"locator field", column(964, 4, 37), Bytes{0, 0, 0, 1}, {}, "locator requires owned materialization"},
    };
    for (const auto& c : cases) {
        auto v = codec::decode_native_value(c.field, c.d);
        if (c.error.empty()) {
            // The test for success comes first, so a failed decode is not dereferenced.
            EXPECT_TRUE(v && *v == c.value) << c.name << " " << error_text(v);
        } else {
            EXPECT_EQ(error_text(v), c.error) << c.name;
        }
    }
}

TEST(NativeCodec, EncodeParameters) {
    // The odd type number makes this marker nullable; 496 is the same integer without null.
    auto nullable_int = column(497, 4);
    struct Case {
        std::string_view name;
        SqlValue value;
        SqlColumnDescriptor m;
        Bytes field;
        std::string_view error = "";
    };
    // Null into a nullable integer gives four zero bytes, the same as the number 0, so the field
    // alone does not tell them apart. Fixed text is filled with blanks in the marker's encoding:
    // ab in UTF-16 takes four of five bytes, and the one left cannot hold a two-byte blank.
    // Varying fields are filled with zeros after their data. The decfloat is widened to 128 bits
    // before the shift, as shifting a 64-bit value by 64 is undefined.
    const Case cases[] = {
        {"null into a nullable integer", SqlValue::null(), nullable_int, {0, 0, 0, 0}},
        {"null into a non-nullable integer",
         SqlValue::null(),
         column(496, 4),
         {},
         "NULL cannot bind to a non-nullable SQL marker"},
        {"integer", SqlValue::of_integer(Kind::Int32, -2), column(496, 4), {0xFF, 0xFF, 0xFF, 0xFE}},
        {"true", SqlValue::of_boolean(true), column(2436, 1), {0xF1}},
        {"text into an integer",
         SqlValue::of_text(Kind::Text, "1"),
         column(496, 4),
         {},
         "SQL parameter type does not match its native marker descriptor"},
        {"char padded with EBCDIC spaces",
         SqlValue::of_text(Kind::Text, "ab"),
         column(452, 5),
         {0x81, 0x82, 0x40, 0x40, 0x40}},
        {"char in UTF-16 with an odd remainder",
         SqlValue::of_text(Kind::Text, "ab"),
         column(452, 5, 1200),
         {},
         "SQL fixed parameter padding does not fit its native encoding"},
        {"char too long",
         SqlValue::of_text(Kind::Text, "abcdef"),
         column(452, 5),
         {},
         "SQL fixed parameter exceeds its native byte width"},
        {"vargraphic", SqlValue::of_text(Kind::Text, "abc"), column(464, 8, 1200), {0, 3, 0, 'a', 0, 'b', 0, 'c'}},
        {"vargraphic too long",
         SqlValue::of_text(Kind::Text, "abcd"),
         column(464, 8, 1200),
         {},
         "SQL varying parameter exceeds its native byte width"},
        {"varchar zero-filled", SqlValue::of_text(Kind::Text, "a"), column(448, 6), {0, 1, 0x81, 0, 0, 0}},
        {"unrepresentable text",
         SqlValue::of_text(Kind::Text, "\xE2\x82\xAC"),
         column(448, 6),
         {},
         "SQL text parameter is unrepresentable in the marker CCSID"},
        {"binary padded with zeros", SqlValue::of_bytes({1, 2}), column(912, 4), {1, 2, 0, 0}},
        {"decimal", SqlValue::of_text(Kind::Decimal, "1.230"), column(484, 3, 0, 5, 2), {0x00, 0x12, 0x3F}},
        {"decfloat34",
         SqlValue::of_bits(Kind::Decfloat34, (static_cast<unsigned __int128>(0x2208000000000000) << 64) | 1),
         column(996, 16, 0, 34), Bytes{0x22, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        auto field = codec::encode_parameter_value(c.value, c.m);
        if (c.error.empty()) {
            // The single byte EE is not the expected field of any case, so a failed encoding
            // cannot pass as a match.
            EXPECT_EQ(field.value_or(Bytes{0xEE}), c.field) << c.name << " " << error_text(field);
        } else {
            EXPECT_EQ(error_text(field), c.error) << c.name;
        }
    }
    // Both texts are far too long for this marker, which shows the order of the checks: 0x60001
    // characters break the input limit first, while 0x60000 just meet it and fail on the field
    // width.
    auto varchar = column(448, 65535);
    EXPECT_EQ(
        error_text(codec::encode_parameter_value(SqlValue::of_text(Kind::Text, std::string(0x60001, 'a')), varchar)),
        "SQL text parameter exceeds its input limit");
    EXPECT_EQ(
        error_text(codec::encode_parameter_value(SqlValue::of_text(Kind::Text, std::string(0x60000, 'a')), varchar)),
        "SQL varying parameter exceeds its native byte width");
}

// A varying graphic field counts 16-bit units in its length prefix both ways,
// whether it holds text or bytes (CCSID 65535): every value the encoder
// writes decodes to itself, and a hand-written binary field reads as its
// units.
TEST(NativeCodec, VaryingGraphicRoundTripsInBothForms) {
    // A width of 12 leaves ten bytes after the length, which is five units.
    const auto binary = column(465, 12, 65535);
    EXPECT_EQ(codec::decode_native_value(Bytes{0, 2, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0}, binary).value_or(SqlValue::null()),
              SqlValue::of_bytes({1, 2, 3, 4}));
    // The length 6 would fit if it counted bytes; as units it means 12 bytes, more than the ten
    // there are.
    EXPECT_EQ(error_text(codec::decode_native_value(Bytes{0, 6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, binary)),
              "SQL varying length exceeds the native field width");
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 random(2112);
    // The four codes are two types, each with its nullable variant.
    for (std::uint16_t code : {464, 465, 472, 473}) {
        for (std::uint16_t ccsid : {65535, 1200, 13488}) {
            // The widths are even, as the length takes two bytes and each unit two more. Width 2
            // has room for the length alone and covers the empty value.
            for (std::uint32_t width : {2u, 4u, 34u, 258u}) {
                const auto d = column(code, width, ccsid);
                for (int round = 0; round < 40; ++round) {
                    // Adding 1 before taking the remainder includes the completely full field:
                    // width 34 gives 0 to 16 units, and width 2 gives 0.
                    const std::size_t units = random() % ((width - 2) / 2 + 1);
                    SqlValue value;
                    if (ccsid == 65535) {
                        // A field of units cannot express an odd number of bytes, so the random
                        // value has two bytes per unit.
                        Bytes bytes(2 * units);
                        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
                        value = SqlValue::of_bytes(std::move(bytes));
                    } else {
                        std::string text;
                        // Each of the letters a to z takes one 16-bit unit in both text encodings,
                        // so the text length equals the unit count checked below.
                        for (std::size_t k = 0; k < units; ++k) text.push_back(static_cast<char>('a' + random() % 26));
                        value = SqlValue::of_text(Kind::Text, std::move(text));
                    }
                    auto field = codec::encode_parameter_value(value, d);
                    ASSERT_TRUE(field) << code << " " << ccsid << " " << error_text(field);
                    // The field has the full marker width however short the value is.
                    ASSERT_EQ(field->size(), width);
                    // The length is stored high byte first, and it must be the unit count, not the
                    // byte count.
                    EXPECT_EQ((std::size_t{(*field)[0]} << 8 | (*field)[1]), units) << code << " " << ccsid;
                    auto back = codec::decode_native_value(*field, d);
                    ASSERT_TRUE(back) << code << " " << ccsid << " " << error_text(back);
                    // Equality covers the kind and the length as well, so the filler after a short
                    // value must not come back as data.
                    EXPECT_EQ(*back, value) << code << " " << ccsid << " width " << width;
                }
            }
        }
    }
}

}  // namespace
}  // namespace devoro::sql
