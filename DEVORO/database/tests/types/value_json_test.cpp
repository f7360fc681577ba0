// Tagged SQL values read from JSON: every kind from vectors worked out by hand
// (IEEE and densely packed decimal patterns, base64), the refusals with their
// fixed texts, the bounds at their edges, arrays and their elements, and the
// round trip through the tagged form written for result rows.

#include "DEVORO/database/src/sql/types/value_json.hpp"
#include "DEVORO/database/src/sql/query_wire/rows.hpp"

#include "base/json/reader.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <string>

namespace devoro::sql::types {
namespace {

using Kind = SqlValue::Kind;

// Malformed JSON only records a failure and yields a JSON null, so the caller carries on and its
// own check fails as well. The limits of 1 MiB and 16 levels leave room for the longest base64
// text and for the nested array cases used below.
boost::json::value parse(std::string_view text) {
    auto v = base::json::read(text, {.max_bytes = 1 << 20, .max_depth = 16});
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : boost::json::value{};
}

// Reduces a read to one comparable string: "<ok>" on success, else the error text. The category is
// checked here, so each refusal that passes through must be InvalidInput and the tables need to
// hold only the texts. The check has to be an EXPECT, because gtest's ASSERT macros cannot be used
// in a function that returns a value.
std::string outcome(std::string_view text) {
    auto r = value_from_json(parse(text));
    if (r) return "<ok>";
    EXPECT_EQ(r.error().category(), ErrorCategory::InvalidInput) << text;
    return r.error().display();
}

// Base64 written independently of the decoder: the byte i is (i * 7) & 0xFF.
std::string base64_of_pattern(std::size_t n) {
    // The standard alphabet ends in + and /. The variant ending in - and _ is among the refused
    // inputs below.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Only the low `bits` bits are still pending. Older ones drift upwards and fall off the
    // unsigned word, and the mask of 63 hides them when a character is taken.
    std::uint32_t group = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        group = (group << 8) | ((i * 7) & 0xFF);
        bits += 8;
        // At most 4 bits wait before a new byte arrives, so a byte gives one or two characters.
        // The pattern bytes 0, 7, 14 become the groups 0, 0, 28, 14 and thus "AAcO".
        while (bits >= 6) {
            out.push_back(alphabet[(group >> (bits - 6)) & 63]);
            bits -= 6;
        }
    }
    // One or two bytes at the end leave 2 or 4 bits, which are filled with zeros on the right. The
    // zeros matter: the decoder refuses "AB==", whose unused low bits are set. For n = 1 this
    // gives "AA==", for n = 2 "AAc=".
    if (bits > 0) out.push_back(alphabet[(group << (6 - bits)) & 63]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

// The value is pasted in as raw JSON, which lets a case choose between a number, a literal, an
// array and, through q(), a string. That difference is what many refusals turn on: int64 5 is
// refused while "5" in quotes has the right form.
std::string tagged(std::string_view type, std::string_view value_json) {
    return std::string(R"({"type":")") + std::string(type) + R"(","value":)" + std::string(value_json) + "}";
}

std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

TEST(ValueFromJson, EveryKindFromIndependentVectors) {
    struct Case {
        std::string json;
        SqlValue expected;
    };
    // The elements have different kinds and one is null, so the expected array also shows that
    // elements need not share a type.
    SqlValue array = SqlValue::of_elements(
        {SqlValue::of_integer(Kind::Int32, 1), SqlValue::null(), SqlValue::of_text(Kind::Text, "x")});
    // Binary patterns are compared as bits, not as rounded numbers. -2.5 is -1.25 times 2, so the
    // sign bit, exponent 1024 and fraction 0.25 give 0xC004 at the top. A decfloat16 of 1 has
    // exponent 0, stored with its bias as 398, and the coefficient 1 in the lowest bits;
    // decfloat34 does the same with 6176. In the text case the surrogate pair d834 dd1e must join
    // into one four-byte UTF-8 character. Its literal is split before the "e", which would
    // otherwise be read as a further hex digit of \x9F.
    const Case cases[] = {
        {R"({"type":"null"})", SqlValue::null()},
        {tagged("int16", "-32768"), SqlValue::of_integer(Kind::Int16, -32768)},
        {tagged("int16", "32767"), SqlValue::of_integer(Kind::Int16, 32767)},
        {tagged("int32", "-2147483648"), SqlValue::of_integer(Kind::Int32, -2147483648LL)},
        {tagged("int64", q("9223372036854775807")), SqlValue::of_integer(Kind::Int64, INT64_MAX)},
        {tagged("int64", q("-9223372036854775808")), SqlValue::of_integer(Kind::Int64, INT64_MIN)},
        {tagged("float32", q("1.5")), SqlValue::of_bits(Kind::Float32, 0x3FC00000)},
        {tagged("float64", q("-2.5")), SqlValue::of_bits(Kind::Float64, 0xC004000000000000ULL)},
        {tagged("decfloat16", q("1")), SqlValue::of_bits(Kind::Decfloat16, 0x2238000000000001ULL)},
        {tagged("decfloat34", q("1")),
         SqlValue::of_bits(Kind::Decfloat34, (static_cast<unsigned __int128>(0x2208000000000000ULL) << 64) | 1)},
        {tagged("boolean", "true"), SqlValue::of_boolean(true)},
        {tagged("boolean", "false"), SqlValue::of_boolean(false)},
        {tagged("decimal", q("-12.50")), SqlValue::of_text(Kind::Decimal, "-12.50")},
        {tagged("text", q("Gr\\u00fc\\u00dfe \\ud834\\udd1e")), SqlValue::of_text(Kind::Text,
                                                                                  "Gr\xC3\xBC\xC3\x9F"
                                                                                  "e \xF0\x9D\x84\x9E")},
        {R"({"type":"binary","encoding":"base64","value":"AAH/"})", SqlValue::of_bytes({0x00, 0x01, 0xFF})},
        {R"({"type":"binary","encoding":"base64","value":"AA=="})", SqlValue::of_bytes({0x00})},
        {R"({"type":"binary","encoding":"base64","value":""})", SqlValue::of_bytes({})},
        {tagged("date", q("2024-02-29")), SqlValue::of_text(Kind::Date, "2024-02-29")},
        {tagged("time", q("23:59:59")), SqlValue::of_text(Kind::Time, "23:59:59")},
        {tagged("timestamp", q("2024-02-29 23:59:59.123456789012")),
         SqlValue::of_text(Kind::Timestamp, "2024-02-29 23:59:59.123456789012")},
        {tagged("array", R"([{"type":"int32","value":1},{"type":"null"},{"type":"text","value":"x"}])"), array},
        {tagged("array", "[]"), SqlValue::of_elements({})},
    };
    for (const auto& c : cases) {
        auto got = value_from_json(parse(c.json));
        // The value is dereferenced next, so a failed read has to end the test here. The streamed
        // error is evaluated only when the assertion fails.
        ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().display();
        EXPECT_EQ(*got, c.expected) << c.json;
    }
}

TEST(ValueFromJson, RefusalsCarryTheirFixedTexts) {
    // The rows also fix which check speaks first. An int64 string of 21 characters is one longer
    // than the minimum's 20 and gets the text for a missing string, while 9223372036854775808 fits
    // the length and fails on range. 18446744073709551615 would turn into -1 if it were narrowed
    // before its range check. For int16, 1.0 and 1e2 are refused although they are whole numbers.
    // An array passes on the text of its failing element unchanged. The base64 rows cover absent
    // padding, set unused bits, a lone character, padding in the middle and the other alphabet.
    const std::pair<std::string, std::string_view> cases[] = {
        {"[]", "SQL value must be a tagged object"},
        {R"("text")", "SQL value must be a tagged object"},
        {R"({"value":1})", "SQL value requires a type"},
        {R"({"type":5,"value":1})", "SQL value requires a type"},
        {R"({"type":"null","value":null})", "unexpected SQL value fields"},
        {R"({"type":"int32","value":7,"encoding":"x"})", "unexpected SQL value fields"},
        {R"({"type":"int32","encoding":"base64"})", "unexpected SQL value fields"},
        {R"({"type":"int32","other":7})", "unexpected SQL value fields"},
        {R"({"type":"binary","value":"AA=="})", "unexpected SQL value fields"},
        {R"({"type":"int32"})", "unexpected SQL value fields"},
        {tagged("INT32", "7"), "unsupported SQL value type"},
        {tagged("varchar", q("x")), "unsupported SQL value type"},
        {tagged("int16", "32768"), "invalid int16 SQL value"},
        {tagged("int16", "-32769"), "invalid int16 SQL value"},
        {tagged("int16", "1.0"), "invalid int16 SQL value"},
        {tagged("int16", "1e2"), "invalid int16 SQL value"},
        {tagged("int16", q("5")), "invalid int16 SQL value"},
        {tagged("int32", "2147483648"), "invalid int32 SQL value"},
        {tagged("int32", "18446744073709551615"), "invalid int32 SQL value"},
        {tagged("int64", q("+5")), "int64 SQL string must be canonical"},
        {tagged("int64", q("007")), "int64 SQL string must be canonical"},
        {tagged("int64", q("-0")), "int64 SQL string must be canonical"},
        {tagged("int64", q("")), "invalid int64 SQL value"},
        {tagged("int64", q("-")), "invalid int64 SQL value"},
        {tagged("int64", q("12a")), "invalid int64 SQL value"},
        {tagged("int64", q("9223372036854775808")), "invalid int64 SQL value"},
        {tagged("int64", q("123456789012345678901")), "int64 SQL values require an exact string"},
        {tagged("int64", "5"), "int64 SQL values require an exact string"},
        {tagged("boolean", "1"), "SQL boolean requires true or false"},
        {tagged("boolean", "null"), "SQL boolean requires true or false"},
        {tagged("text", "5"), "SQL text value exceeds its limit or is not text"},
        {tagged("date", q(std::string(33, '1'))), "SQL temporal value requires a bounded string"},
        {tagged("time", "12"), "SQL temporal value requires a bounded string"},
        {tagged("float64", "1.5"), "SQL floating value requires an exact string"},
        {tagged("decimal", "1.5"), "decimal SQL values require an exact string"},
        {tagged("array", "{}"), "SQL array requires at most 256 explicit values"},
        {tagged("array", R"([{"type":"array","value":[]}])"), "nested SQL arrays are unsupported"},
        {tagged("array", R"(["x"])"), "SQL value must be a tagged object"},
        {tagged("array", R"([{"type":"int16","value":1},{"type":"int16","value":99999}])"), "invalid int16 SQL value"},
        {R"({"type":"binary","encoding":"hex","value":"AA=="})", "SQL binary encoding must be base64"},
        {R"({"type":"binary","encoding":"base64","value":5})", "invalid binary SQL value length"},
        {R"({"type":"binary","encoding":"base64","value":"AA"})", "invalid SQL binary base64"},
        {R"({"type":"binary","encoding":"base64","value":"AB=="})", "invalid SQL binary base64"},
        {R"({"type":"binary","encoding":"base64","value":"A==="})", "invalid SQL binary base64"},
        {R"({"type":"binary","encoding":"base64","value":"AA==AAAA"})", "invalid SQL binary base64"},
        {R"({"type":"binary","encoding":"base64","value":"AA-_"})", "invalid SQL binary base64"},
    };
    for (const auto& [json, message] : cases) EXPECT_EQ(outcome(json), message) << json;
}

// The inputs fail in the reader of their own kind: a second point, a point without digits after
// it, 29 February in a common year, hour 25. outcome() is not used because it would insist on
// InvalidInput.
TEST(ValueFromJson, ReadersOfTheClientDecideTheTextsOfFloatingDecimalAndTemporalValues) {
    // Their own errors pass through unchanged, still InvalidInput or their own category.
    for (const auto& json : {tagged("float32", q("1.5.0")), tagged("decimal", q("1.")), tagged("date", q("2023-02-29")),
                             tagged("time", q("25:00:00"))}) {
        auto r = value_from_json(parse(json));
        ASSERT_FALSE(r.has_value()) << json;
        // Only the presence of a text is required, so that rewording those readers' messages does
        // not break this test.
        EXPECT_FALSE(r.error().display().empty());
    }
}

TEST(ValueFromJson, BoundsAtTheirEdges) {
    // The letter a takes one byte in UTF-8, so the count of characters is also the count of bytes
    // that the limit applies to.
    EXPECT_EQ(outcome(tagged("text", q(std::string(kMaxTextValueBytes, 'a')))), "<ok>");
    EXPECT_EQ(outcome(tagged("text", q(std::string(kMaxTextValueBytes + 1, 'a')))),
              "SQL text value exceeds its limit or is not text");

    const auto binary = [](const std::string& text) {
        return R"({"type":"binary","encoding":"base64","value":")" + text + "\"}";
    };
    // With a limit of 65536 bytes, that size and one byte more both encode to 87384 characters,
    // ending in "==" and "=". The length of the text cannot tell them apart, so the refusal
    // further down has to come from the decoded size.
    const auto full = value_from_json(parse(binary(base64_of_pattern(kMaxBinaryValueBytes))));
    ASSERT_TRUE(full.has_value());
    ASSERT_EQ(full->bytes().size(), kMaxBinaryValueBytes);
    // The step of 4099 leaves remainder 1 when divided by 3, so the samples fall on each of the
    // three byte positions in a base64 group. A result shifted by one byte would differ by 7. At
    // 4099 the expected byte is 21.
    for (std::size_t i = 0; i < full->bytes().size(); i += 4099) EXPECT_EQ(full->bytes()[i], (i * 7) & 0xFF);
    EXPECT_EQ(outcome(binary(base64_of_pattern(kMaxBinaryValueBytes + 1))), "SQL binary value exceeds 64 KiB");
    // The length is refused before the encoding is looked at.
    EXPECT_EQ(
        outcome(R"({"type":"binary","encoding":"hex","value":")" + std::string(kMaxBinaryValueChars + 1, 'A') + "\"}"),
        "invalid binary SQL value length");

    // The closing bracket is left off so that the same text can be used twice: closed as it stands
    // at the limit, then with one element more.
    std::string elements = "[";
    for (std::size_t i = 0; i < kMaxArrayValues; ++i) {
        if (i != 0) elements += ",";
        elements += tagged("int16", std::to_string(i));
    }
    EXPECT_EQ(outcome(tagged("array", elements + "]")), "<ok>");
    // The extra element is not a valid value, yet the answer is the text about the count. The
    // count must therefore be checked before the elements are read.
    EXPECT_EQ(outcome(tagged("array", elements + R"(,"not even a value"])")),
              "SQL array requires at most 256 explicit values");

    // A temporal text of 32 bytes is handed to the temporal check.
    const std::string ts32 = "2024-01-01 00:00:00.123456789012";
    // The case is only meaningful at exactly 32 bytes: 10 for the date, 1 blank, 8 for the time, 1
    // point and 12 fraction digits. The refusal table covers 33.
    ASSERT_EQ(ts32.size(), 32u);
    EXPECT_EQ(outcome(tagged("timestamp", q(ts32))), "<ok>");
}

TEST(ValueFromJson, ReadArrayElementsGivesTheValuesInOrder) {
    auto values = read_array_elements(parse(R"([{"type":"int64","value":"-7"},{"type":"boolean","value":true}])"));
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, (std::vector<SqlValue>{SqlValue::of_integer(Kind::Int64, -7), SqlValue::of_boolean(true)}));
    // A well-formed tagged object is still no array, and the function answers with an error
    // instead of an empty list.
    EXPECT_FALSE(read_array_elements(parse(R"({"type":"null"})")).has_value());

    // Element by element: a nested array is refused before it is read, and the
    // first failing element's error is the answer.
    struct ElementsCase {
        std::string_view elements;
        std::string_view error;
    };
    // An empty error text means that the read succeeds. {"type":"array"} has no value but is still
    // refused as nested, so the type is looked at before the fields. In the row with 70000 the
    // earlier element's error wins over the nested array behind it.
    const ElementsCase cases[] = {
        {R"([])", ""},
        {R"([{"type":"null"},{"type":"array","value":[]}])", "nested SQL arrays are unsupported"},
        {R"([{"type":"array"}])", "nested SQL arrays are unsupported"},
        {R"([{"type":"int16","value":70000},{"type":"array","value":[]}])", "invalid int16 SQL value"},
        {R"([{"type":"boolean","value":true},7])", "SQL value must be a tagged object"},
    };
    for (const auto& c : cases) {
        // The array handed on is a reference into this value, so it is kept in a local. get_array
        // does not check the kind, which means each row has to be a JSON array.
        const auto elements = parse(c.elements);
        auto read = array_elements_from_json(elements.get_array());
        EXPECT_EQ(read ? std::string() : std::string(read.error().display()), c.error) << c.elements;
    }
}

TEST(ValueFromJson, TheTaggedFormOfResultRowsReadsBack) {
    SqlValue array = SqlValue::of_elements({SqlValue::of_integer(Kind::Int16, -3), SqlValue::of_bytes({1, 2, 3, 4})});
    // Values where a careless writer would lose something: the largest finite float32, a negative
    // zero that only its sign bit tells from zero, and a decfloat16 ending in 0x123, which densely
    // packed decimal reads as 223. The bytes FB FF BF encode to "+/+/", using both special base64
    // characters.
    const SqlValue values[] = {
        SqlValue::null(),
        SqlValue::of_integer(Kind::Int16, -32768),
        SqlValue::of_integer(Kind::Int32, 2147483647),
        SqlValue::of_integer(Kind::Int64, INT64_MIN),
        SqlValue::of_bits(Kind::Float32, 0x7F7FFFFF),
        SqlValue::of_bits(Kind::Float64, 0x8000000000000000ULL),
        SqlValue::of_bits(Kind::Decfloat16, 0x2238000000000123ULL),
        SqlValue::of_bits(Kind::Decfloat34, (static_cast<unsigned __int128>(0x2208000000000000ULL) << 64) | 0x5),
        SqlValue::of_boolean(true),
        SqlValue::of_text(Kind::Decimal, "0.001"),
        SqlValue::of_text(Kind::Text, "line\nbreak \"quoted\""),
        SqlValue::of_bytes({0xFB, 0xFF, 0xBF}),
        SqlValue::of_text(Kind::Date, "0001-01-01"),
        SqlValue::of_text(Kind::Time, "00:00:00"),
        SqlValue::of_text(Kind::Timestamp, "9999-12-31 23:59:59"),
        array,
    };
    for (const auto& v : values) {
        // The JSON value goes straight from writer to reader without becoming text. Serializing
        // happens only for the failure message, so this covers the tagged form and not the JSON
        // printer.
        const auto json = value_to_json(v);
        auto back = value_from_json(json);
        ASSERT_TRUE(back.has_value()) << boost::json::serialize(json) << ": " << back.error().display();
        EXPECT_EQ(*back, v) << boost::json::serialize(json);
    }
}

}  // namespace
}  // namespace devoro::sql::types
