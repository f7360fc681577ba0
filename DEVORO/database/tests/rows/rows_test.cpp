// Result-data blocks written byte by byte against a descriptor set: the
// end-of-data replies, the header checks, indicators, locators, and the JSON
// form of values and pages (floating patterns in the one upper-case form the
// value reader takes back).

#include "DEVORO/database/src/sql/query_wire/rows.hpp"
#include "DEVORO/database/src/sql/floating/floating.hpp"
#include "DEVORO/database/tests/support/reply_bytes.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace devoro::sql::query_wire {
namespace {

using testing::Bytes;
using testing::error_text;
using testing::put16;
using testing::put32;
using Kind = SqlValue::Kind;

// Builds an extended-format descriptor from a native type code. The low bit of the code sets
// `nullable`, so 496 and 497 are the same four-byte integer without and with NULL. Precision and
// scale are passed to the resolver as 0, so a decimal column can't be made here and has to be
// filled in by hand, as `amount` is further down. An unresolvable type ends in `value()` on a
// failed result, so pass only types the resolver knows.
SqlColumnDescriptor column(std::uint16_t type, std::uint32_t width, std::uint16_t ccsid = 37) {
    SqlColumnDescriptor c{.byteLength = width,
                          .nativeType = type,
                          .ccsid = ccsid,
                          .encodingCcsid = ccsid,
                          .nullable = (type & 1) != 0,
                          .format = SqlDescriptorFormat::Extended};
    c.dataType = resolve_native_type(type, width, 0, 0, ccsid).value();
    return c;
}

// Puts the columns in a set whose token equals the default token of `Block`, so that a block
// matches the set unless a test changes one of the two.
SqlDescriptorSet set_of(std::vector<SqlColumnDescriptor> columns,
                        SqlDescriptorFormat format = SqlDescriptorFormat::Extended) {
    SqlDescriptorSet set;
    set.format = format;
    set.formatToken = 0xABCD;
    // Summed before the move below, which leaves `columns` empty. Integer (4) plus varying text
    // (6) gives a row width of 10, the `row_size` a matching block has to declare.
    for (auto& c : columns) set.rowWidth += c.byteLength;
    set.columns = std::move(columns);
    return set;
}

// One result-data block: header, then indicators row by row, then the row data. Nothing is checked
// or derived: counts, sizes and data are written as given, so a test can declare three rows and
// supply bytes for fewer. Some tests fill it by position, so the order of the fields matters.
struct Block {
    std::uint32_t rows;
    std::uint16_t columns;
    std::uint16_t indicator_size;
    std::uint32_t row_size;
    std::vector<std::uint16_t> indicators;
    Bytes data;
    std::uint32_t token = 0xABCD;
    // Selects the 14-byte header in place of the 20-byte one. It changes only the bytes; the
    // caller must also pick the code point that goes with it, 0x3806 instead of 0x380E.
    bool original = false;

    Bytes bytes() const {
        // The two headers agree up to offset 12. The short one ends with a 16-bit row size at 12;
        // the long one leaves 12 to 15 zero and has a 32-bit row size at 16.
        const std::size_t header = original ? 14 : 20;
        Bytes b(header, 0);
        put32(b, 0, token);
        put32(b, 4, rows);
        put16(b, 8, columns);
        put16(b, 10, indicator_size);
        if (original) put16(b, 12, static_cast<std::uint16_t>(row_size));
        else put32(b, 16, row_size);
        // Two bytes for each indicator, high byte first, whatever `indicator_size` says. A
        // declared size of 4 therefore needs two entries here for one column.
        for (auto i : indicators) b.insert(b.end(), {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
};

// A reply whose only parameter is `block`, under code point `cp`. The error class, return code and
// SQLCA fields keep their defaults.
wire::SqlReply reply_with(std::uint16_t cp, Bytes block) {
    wire::SqlReply r;
    r.parameters[cp] = std::move(block);
    return r;
}

// None of these replies has a data block, so the outcome rests on the error class, return code,
// SQLCODE and SQLSTATE together. Class 2 with 700 and class 1 with 100 give an empty page, but the
// same class 1 with 100 is refused once SQLCODE is 100 without an SQLSTATE.
TEST(ResultData, EndOfDataReplies) {
    const auto set = set_of({column(496, 4)});
    struct Case {
        std::uint16_t error_class;
        std::int32_t rc;
        std::optional<std::int32_t> sqlcode;
        std::optional<std::string> sqlstate;
        bool rows_empty;
    } cases[] = {
        {2, 700, std::nullopt, std::nullopt, true},
        {2, 700, 100, "02000", true},
        {1, 100, 0, "00000", true},
        {2, 701, 100, "01000", false},
        {1, 100, 100, std::nullopt, false},
        {0, 0, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        wire::SqlReply r;
        r.error_class = c.error_class;
        r.return_code = c.rc;
        // A missing SQLCODE becomes 0 in the reply, so this flag is what separates "no SQLCA" from
        // an SQLCA that reports 0, as in the third case.
        r.sqlca_present = c.sqlcode.has_value();
        r.sqlcode = c.sqlcode.value_or(0);
        r.sqlstate = c.sqlstate;
        PendingLocatorList locators;
        auto rows = decode_result_data(set, r, 10, locators);
        if (c.rows_empty) {
            EXPECT_TRUE(rows && rows->empty()) << c.rc;
        } else {
            EXPECT_EQ(error_text(rows), "SQL fetched representation differs from its result descriptor") << c.rc;
        }
    }
}

// Each row is 4 bytes of integer and 6 of varying text, the latter a two-byte length and room for
// four characters. In row 0 the length 2 selects 0x81 0x82, "ab" in CCSID 37, and the two padding
// bytes are ignored. Row 1 holds -1 and a NULL.
TEST(ResultData, RowsWithIndicators) {
    const auto set = set_of({column(496, 4), column(449, 6)});
    // Indicators run across a row before going on to the next one, so the final 0xFFFF belongs to
    // row 1, column 1. That column has the odd type 449 and may be NULL.
    Block block{.rows = 2, .columns = 2, .indicator_size = 2, .row_size = 10, .indicators = {0, 0, 0, 0xFFFF}};
    block.data = {0, 0, 0, 7, 0, 2, 0x81, 0x82, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    PendingLocatorList locators;
    auto rows = decode_result_data(set, reply_with(0x380E, block.bytes()), 2, locators);
    ASSERT_TRUE(rows) << error_text(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(std::get<SqlValue>((*rows)[0][0]), SqlValue::of_integer(Kind::Int32, 7));
    EXPECT_EQ(std::get<SqlValue>((*rows)[0][1]), SqlValue::of_text(Kind::Text, "ab"));
    EXPECT_EQ(std::get<SqlValue>((*rows)[1][0]), SqlValue::of_integer(Kind::Int32, -1));
    EXPECT_EQ(std::get<SqlValue>((*rows)[1][1]), SqlValue::null());
}

// Each refused case departs from an acceptable block in one respect, so the expected text shows
// which check answered. An empty `error` marks the one case that must decode: no indicators at
// all, which is allowed when no column is nullable.
TEST(ResultData, Refusals) {
    const auto nullable = set_of({column(497, 4)});
    const auto plain = set_of({column(496, 4)});
    const std::string_view mismatch = "SQL fetched row count, shape, indicator size or token mismatch";
    const std::string_view indicator = "SQL NULL/truncation indicator is unsupported for this column";
    struct Case {
        std::string_view name;
        // A reference, so the sets above must outlive the table. Both are locals declared before
        // it.
        const SqlDescriptorSet& set;
        Block block;
        std::uint64_t max_rows;
        std::string_view error;
    };
    const Bytes four = {0, 0, 0, 1};
    // Three rows of four bytes need 12 bytes. With all 12 present and a limit of 2 rows, the row
    // count is refused; with 11 bytes and a limit of 5, the count passes and the length is
    // refused. In the row-size case the data is 5 bytes long to agree with its header, which
    // leaves the descriptor's width of 4 as the only disagreement.
    const Case cases[] = {
        {"original block, extended set",
         plain,
         {1, 1, 0, 4, {}, four, 0xABCD, true},
         5,
         "SQL fetched representation differs from its result descriptor"},
        {"no indicators for a nullable column", nullable, {1, 1, 0, 4, {}, four}, 5, mismatch},
        {"no indicators, nothing nullable", plain, {1, 1, 0, 4, {}, four}, 5, ""},
        {"indicator 1", nullable, {1, 1, 2, 4, {1}, four}, 5, indicator},
        {"null on a non-nullable column", plain, {1, 1, 2, 4, {0xFFFF}, four}, 5, indicator},
        {"more rows than asked", plain, {3, 1, 0, 4, {}, Bytes(12, 0)}, 2, mismatch},
        {"one byte short",
         plain,
         {3, 1, 0, 4, {}, Bytes(11, 0)},
         5,
         "SQL fetched data length differs from its declared rows"},
        {"other token", plain, {1, 1, 0, 4, {}, four, 0xABCE}, 5, mismatch},
        {"other row size", plain, {1, 1, 0, 5, {}, Bytes(5, 0)}, 5, mismatch},
        {"indicator size 4", plain, {1, 1, 4, 4, {0, 0}, four}, 5, mismatch},
    };
    for (const auto& c : cases) {
        PendingLocatorList locators;
        // The code point follows the header form, so the first case is a well-formed block of the
        // short form and is refused only because the set is extended.
        auto rows = decode_result_data(c.set, reply_with(c.block.original ? 0x3806 : 0x380E, c.block.bytes()),
                                       c.max_rows, locators);
        if (c.error.empty()) {
            EXPECT_TRUE(rows) << c.name << " " << error_text(rows);
        } else {
            EXPECT_EQ(error_text(rows), c.error) << c.name;
        }
    }
}

// The list collects distinct locators over all rows of a block and holds at most eight. The limit
// of 10 rows is above both blocks used here, so it plays no part in the refusal.
TEST(ResultData, LocatorsAreCountedOnceAndBounded) {
    const auto set = set_of({column(965, 4), column(496, 4)});
    // Makes one 8-byte row for each locator: the locator in the first four bytes, then an integer
    // left at 0. Both indicators of a row are zero, meaning not NULL.
    auto block_of = [](std::vector<std::uint32_t> locators) {
        Block b{.rows = static_cast<std::uint32_t>(locators.size()), .columns = 2, .indicator_size = 2, .row_size = 8};
        for (auto l : locators) {
            b.indicators.insert(b.indicators.end(), {0, 0});
            Bytes row(8, 0);
            put32(row, 0, l);
            b.data.insert(b.data.end(), row.begin(), row.end());
        }
        return b.bytes();
    };
    PendingLocatorList same;
    auto rows = decode_result_data(set, reply_with(0x380E, block_of({5, 5, 5})), 10, same);
    ASSERT_TRUE(rows) << error_text(rows);
    EXPECT_EQ(same.entries.size(), 1u);
    // Sharing one list entry doesn't take the locator out of the later rows: the third row still
    // has its own cell with the value 5.
    EXPECT_EQ(std::get<PendingLocator>((*rows)[2][0]), (PendingLocator{1, 5}));

    PendingLocatorList nine;
    EXPECT_EQ(error_text(decode_result_data(set, reply_with(0x380E, block_of({1, 2, 3, 4, 5, 6, 7, 8, 9})), 10, nine)),
              "too many pending LOB locators");
    // The ninth locator fails the call, yet the eight before it stay in the caller's list. A
    // change that cleared the list on failure would break this.
    EXPECT_EQ(nine.entries.size(), 8u);
}

// Rows decoded into the storage of earlier pages equal rows decoded afresh:
// a page of texts and integers, then a shorter one where nulls, a packed
// decimal and a shorter text take the places of the earlier values.
TEST(ResultData, RowsDecodedIntoReusedStorage) {
    // Three bytes of packed decimal hold five digits and a sign: 0x12 0x34 0x5C is 123.45 at scale
    // 2.
    const SqlColumnDescriptor amount{.byteLength = 3,
                                     .nativeType = 485,
                                     .precision = 5,
                                     .scale = 2,
                                     .nullable = true,
                                     .format = SqlDescriptorFormat::Extended,
                                     .dataType = SqlType::decimal};
    const auto set = set_of({column(497, 4), column(449, 6), amount});
    // The row size is 4 + 6 + 3 = 13, and the nine zero indicators are three for each of three
    // rows. The texts shrink from "abcd" to "ef" to the empty string, so the rows leave storage of
    // different lengths behind.
    Block first{
        .rows = 3, .columns = 3, .indicator_size = 2, .row_size = 13, .indicators = std::vector<std::uint16_t>(9)};
    first.data = {0, 0, 0, 7, 0, 4, 0x81, 0x82, 0x83, 0x84, 0x12, 0x34, 0x5C,  //
                  0, 0, 0, 8, 0, 2, 0x85, 0x86, 0,    0,    0x00, 0x00, 0x1D,  //
                  0, 0, 0, 9, 0, 0, 0,    0,    0,    0,    0x99, 0x99, 0x9F};
    // Row 0 puts NULL over 7, "A" over "abcd" and -1.25 over 123.45; row 1 puts NULL over a text
    // and a decimal. With only two rows, the third row of the first page must disappear from
    // `reused` as well.
    Block second{
        .rows = 2, .columns = 3, .indicator_size = 2, .row_size = 13, .indicators = {0xFFFF, 0, 0, 0, 0xFFFF, 0xFFFF}};
    second.data = {0, 0, 0, 0, 0, 1, 0xC1, 0, 0, 0, 0x00, 0x12, 0x5D,  //
                   0, 0, 0, 5, 0, 0, 0,    0, 0, 0, 0,    0,    0};
    std::vector<std::vector<SqlValue>> reused;
    // The order matters: `reused` is declared outside the loop so that the second page is decoded
    // over what the first one left.
    for (const Block* block : {&first, &second}) {
        const auto reply = reply_with(0x380E, block->bytes());
        PendingLocatorList locators;
        auto fresh = decode_result_data(set, reply, 3, locators);
        ASSERT_TRUE(fresh) << error_text(fresh);
        auto size = decode_rows_into(set, reply, 3, reused);
        ASSERT_TRUE(size) << error_text(size);
        ASSERT_EQ(reused.size(), fresh->size());
        std::uint64_t expected_size = 0;
        for (std::size_t r = 0; r < fresh->size(); ++r) {
            std::vector<SqlValue> row;
            // The set has no locator column, so each cell holds an `SqlValue` and `std::get` can't
            // throw.
            for (auto& cell : (*fresh)[r]) row.push_back(std::get<SqlValue>(cell));
            EXPECT_EQ(reused[r], row) << "row " << r;
            // The size returned is the sum of the rows' own JSON arrays. The commas between rows
            // and the members around them in a page are not included.
            expected_size += boost::json::serialize(types::values_to_json(row)).size();
        }
        EXPECT_EQ(*size, expected_size);
    }
    EXPECT_EQ(reused[0][2], SqlValue::of_text(Kind::Decimal, "-1.25"));
    EXPECT_EQ(reused[0][0], SqlValue::null());
    // A refused field publishes the same error as the fresh decoding.
    Block bad = second;
    // Byte 12 is the last of row 0, the decimal's 0x5D. Changing it to 0x55 replaces the sign half
    // with 5, which is a digit and no packed sign. The indicator of this field is 0, so its bytes
    // do have to be read.
    bad.data[12] = 0x55;
    PendingLocatorList locators;
    EXPECT_EQ(error_text(decode_rows_into(set, reply_with(0x380E, bad.bytes()), 3, reused)),
              error_text(decode_result_data(set, reply_with(0x380E, bad.bytes()), 3, locators)));
}

// Keys are written in sorted order, so expected texts must list `encoding`, `type`, `value` in
// that order.
std::string json_of(const SqlValue& v) { return base::json::write_sorted(types::value_to_json(v)).value(); }

// 64-bit integers are published as strings, since many JSON readers keep numbers as doubles and
// lose digits above 2^53; 16-bit ones stay numbers. Floating values appear as their bit patterns,
// at the full width of the kind.
TEST(ResultJson, Values) {
    struct Case {
        SqlValue value;
        std::string_view json;
    } cases[] = {
        {SqlValue::null(), R"({"type":"null"})"},
        {SqlValue::of_integer(Kind::Int64, INT64_MIN), R"({"type":"int64","value":"-9223372036854775808"})"},
        {SqlValue::of_integer(Kind::Int16, -3), R"({"type":"int16","value":-3})"},
        {SqlValue::of_bits(Kind::Float32, 0x3F800000), R"({"type":"float32","value":"0x3F800000"})"},
        {SqlValue::of_bits(Kind::Decfloat16, 0xA2300000000003D0),
         R"({"type":"decfloat16","value":"0xA2300000000003D0"})"},
        {SqlValue::of_bytes({1, 2, 3, 4}), R"({"encoding":"base64","type":"binary","value":"AQIDBA=="})"},
        {SqlValue::of_bytes({}), R"({"encoding":"base64","type":"binary","value":""})"},
        {SqlValue::of_boolean(false), R"({"type":"boolean","value":false})"},
        {SqlValue::of_text(Kind::Decimal, "-0.12"), R"({"type":"decimal","value":"-0.12"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_of(c.value), c.json);
    // What a page publishes, the value reader takes back unchanged.
    const SqlValue d = SqlValue::of_bits(Kind::Decfloat34, floating::parse_exact_float("-7.50", true, true).value());
    const auto published = types::value_to_json(d).as_object().at("value").as_string();
    EXPECT_EQ(floating::parse_exact_float(std::string_view(published), true, true), d.bits());
}

// The page size counted without building the text is the length of the
// serialized text, for every kind of value and the characters JSON escapes.
TEST(ResultJson, SizeCountedEqualsSerializedLength) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    // The values sit where a length changes: sign and digit counts of integers, and byte strings
    // of 0 to 3 bytes for the base64 padding. 100 bytes give 34 groups of four, 136 characters.
    // Lengths are in bytes, so the text with Japanese and other non-ASCII characters counts its
    // UTF-8 form. A new kind of value should get an entry here.
    const std::vector<SqlValue> values = {
        SqlValue::null(),
        SqlValue::of_integer(Kind::Int16, -32768),
        SqlValue::of_integer(Kind::Int16, 0),
        SqlValue::of_integer(Kind::Int32, 2147483647),
        SqlValue::of_integer(Kind::Int32, -10),
        SqlValue::of_integer(Kind::Int64, INT64_MIN),
        SqlValue::of_integer(Kind::Int64, 9),
        SqlValue::of_bits(Kind::Float32, 0x3F800000),
        SqlValue::of_bits(Kind::Float64, 0),
        SqlValue::of_bits(Kind::Decfloat16, ~0ULL),
        SqlValue::of_bits(Kind::Decfloat34, 1),
        SqlValue::of_boolean(true),
        SqlValue::of_boolean(false),
        SqlValue::of_text(Kind::Decimal, "-12345.67"),
        SqlValue::of_text(Kind::Text, ""),
        SqlValue::of_text(Kind::Text, "quote \" back \\ slash / del \x7F"),
        SqlValue::of_text(Kind::Text, controls),
        SqlValue::of_text(Kind::Text, "日本語 € 𝄞 ☃"),
        SqlValue::of_text(Kind::Date, "2024-02-29"),
        SqlValue::of_text(Kind::Time, "24:00:00"),
        SqlValue::of_text(Kind::Timestamp, "2024-05-01 12:30:45.123456"),
        SqlValue::of_bytes({}),
        SqlValue::of_bytes({1}),
        SqlValue::of_bytes({1, 2}),
        SqlValue::of_bytes({1, 2, 3}),
        SqlValue::of_bytes(std::vector<std::uint8_t>(100, 0xFF)),
        SqlValue::of_elements({}),
        SqlValue::of_elements({SqlValue::null(), SqlValue::of_text(Kind::Text, "a\tb"), SqlValue::of_boolean(true)}),
    };
    // Plain `serialize` doesn't sort keys as `json_of` does, but the order of keys has no effect
    // on the length.
    for (const auto& v : values)
        EXPECT_EQ(types::value_json_size(v), boost::json::serialize(types::value_to_json(v)).size()) << json_of(v);
    for (const bool end : {false, true})
        for (const PageLimit limit : {PageLimit::None, PageLimit::Rows, PageLimit::Bytes})
            for (const std::size_t rows : {0, 1, 3}) {
                SqlResultPage page{.endOfData = end, .limitReached = limit};
                // With three rows the middle one is empty, so the count must handle `[]` between
                // full rows and the commas around it; 0 and 1 rows have no comma between rows.
                for (std::size_t r = 0; r < rows; ++r) page.rows.push_back(r == 1 ? std::vector<SqlValue>{} : values);
                EXPECT_EQ(types::page_json_size(page), boost::json::serialize(types::page_to_json(page)).size())
                    << end << " " << static_cast<int>(limit) << " " << rows;
            }
}

// A page without rows still publishes `rows` as an empty array, and a page that reached no limit
// publishes `limitReached` as null; neither member is left out.
TEST(ResultJson, Page) {
    SqlResultPage empty{.endOfData = false, .limitReached = PageLimit::Bytes};
    EXPECT_EQ(base::json::write_sorted(types::page_to_json(empty)).value(),
              R"({"endOfData":false,"limitReached":"bytes","rows":[]})");
    SqlResultPage done{.rows = {{SqlValue::of_integer(Kind::Int32, 1), SqlValue::null()}}, .endOfData = true};
    EXPECT_EQ(base::json::write_sorted(types::page_to_json(done)).value(),
              R"({"endOfData":true,"limitReached":null,"rows":[[{"type":"int32","value":1},{"type":"null"}]]})");
}

}  // namespace
}  // namespace devoro::sql::query_wire
