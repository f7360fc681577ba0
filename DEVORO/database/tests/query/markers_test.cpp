// Marker data, CALL bindings (plain and with arrays), the change-descriptor
// request of an array CALL, CALL outputs (plain and variable), and the CALL
// execute request and stage checks.

#include "DEVORO/database/src/sql/query_wire/markers.hpp"
#include "DEVORO/database/src/sql/query/call.hpp"
#include "DEVORO/database/tests/support/reply_bytes.hpp"

#include "base/async/clock.hpp"

#include <gtest/gtest.h>

#include <string>

namespace devoro::sql {
namespace {

using Kind = SqlValue::Kind;
using query_wire::SqlArrayShape;
using query_wire::SqlCallInput;
using query_wire::SqlDescriptorSet;
using Direction = query_wire::SqlParameterDirection;
using Bytes = std::vector<std::uint8_t>;
using testing::hex;

// Takes digits in pairs and drops a last odd one. The text must hold no spaces: one inside a pair
// would be skipped by `stoi` and quietly shift the digits that follow, so callers strip them
// first.
Bytes unhex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// The lowest bit of the native type stands for nullability: 496 is INTEGER NOT NULL and 497 the
// nullable form. Both this bit and the `nullable` field are set from the argument so that they
// cannot disagree.
SqlColumnDescriptor integer(bool nullable = true) {
    return {.byteLength = 4,
            .nativeType = static_cast<std::uint16_t>(496 | (nullable ? 1 : 0)),
            .nullable = nullable,
            .dataType = SqlType::int32};
}
SqlColumnDescriptor bigint() {
    return {.byteLength = 8, .nativeType = 493, .nullable = true, .dataType = SqlType::int64};
}
SqlColumnDescriptor smallint() {
    return {.byteLength = 2, .nativeType = 501, .nullable = true, .dataType = SqlType::int16};
}
SqlColumnDescriptor char10() {
    return {.byteLength = 10,
            .nativeType = 453,
            .ccsid = 37,
            .encodingCcsid = 37,
            .nullable = true,
            .dataType = SqlType::char_};
}

SqlDescriptorSet markers(std::vector<SqlColumnDescriptor> columns, std::vector<Direction> directions,
                         std::vector<SqlArrayShape> shapes = {},
                         SqlDescriptorFormat format = SqlDescriptorFormat::Original) {
    SqlDescriptorSet set;
    // The widths are summed before `columns` is moved from; the other way round the row width
    // would be 0. An INTEGER and a SMALLINT give 4 + 2 = 6, the width seen in the encoded header.
    for (const auto& c : columns) set.rowWidth += c.byteLength;
    set.columns = std::move(columns);
    set.directions = std::move(directions);
    // Without shapes every marker gets a default one, that is a scalar. The count is taken from
    // `set.columns`, because the parameter itself is already empty at this point.
    set.arrayShapes = shapes.empty() ? std::vector<SqlArrayShape>(set.columns.size()) : std::move(shapes);
    set.format = format;
    return set;
}

SqlValue int32(std::int64_t v) { return SqlValue::of_integer(Kind::Int32, v); }
SqlValue array_of(std::vector<SqlValue> elements) { return SqlValue::of_elements(std::move(elements)); }

// The data starts with a 14-byte header: two four-byte fields, then the number of markers, the
// indicator size and the row width in two bytes each. One indicator per marker follows, and then
// the fields. The NULL SMALLINT has the indicator FFFF but still takes up its two bytes, as zeros,
// so every field stays at a fixed offset.
TEST(MarkerData, OneRowWithIndicatorsAndFieldsInMarkerOrder) {
    const auto set = markers({integer(), smallint()}, {Direction::input, Direction::input});
    auto block = query_wire::encode_marker_data(set, {int32(42), SqlValue::null()});
    ASSERT_TRUE(block) << block.error().display();
    EXPECT_EQ(hex(block->span()),
              "00000001"
              "00000001"
              "0002"
              "0002"
              "0006"
              "0000FFFF"
              "0000002A"
              "0000");

    // The extended header has 20 bytes: four zero bytes are added and the row width grows from two
    // bytes to four. Indicators and fields are encoded as before.
    const auto extended = markers({integer()}, {Direction::input}, {}, SqlDescriptorFormat::Extended);
    auto wide = query_wire::encode_marker_data(extended, {int32(1)});
    ASSERT_TRUE(wide);
    EXPECT_EQ(hex(wide->span()),
              "00000001"
              "00000001"
              "0001"
              "0002"
              "00000000"
              "00000004"
              "0000"
              "00000001");

    // One value for two markers is an error; the missing one is not filled in as NULL.
    auto count = query_wire::encode_marker_data(set, {int32(1)});
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().display(), "SQL parameter count differs from the returned marker descriptor");
    // The value has the right form for the marker, an array for an array. It is refused all the
    // same, because this encoder knows only the fixed row form; arrays have to go through
    // `bind_call_inputs`.
    auto arrays = query_wire::encode_marker_data(markers({integer()}, {Direction::input}, {{.array = true}}),
                                                 {array_of({int32(1)})});
    ASSERT_FALSE(arrays);
    EXPECT_EQ(arrays.error().display(), "Arrays require explicit CALL parameter binding");
    EXPECT_EQ(arrays.error().category(), ErrorCategory::Unsupported);
}

TEST(CallBinding, InputsCoverExactlyTheInputMarkers) {
    const auto set =
        markers({integer(), bigint(), integer()}, {Direction::input, Direction::output, Direction::inputOutput});
    // Ordinals start at 1. The output marker 2 gets no input but keeps its indicator and its eight
    // bytes, so the row width is 4 + 8 + 4 = 16, written as 0010. The NULL is the third indicator,
    // which belongs to the INOUT marker.
    auto bound = query_wire::bind_call_inputs(set, {{1, int32(7)}, {3, SqlValue::null()}});
    ASSERT_TRUE(bound) << bound.error().display();
    // Header, one indicator per marker, then every marker's field; the output's stays zero.
    EXPECT_EQ(hex(bound->span()),
              "00000001"
              "00000001"
              "0003"
              "0002"
              "0010"
              "00000000FFFF"
              "00000007"
              "0000000000000000"
              "00000000");
    struct Refusal {
        std::vector<SqlCallInput> inputs;
        std::string message;
    };
    // Markers 1 and 3 take input. Leaving out 3 is refused, as is naming 1 twice or supplying the
    // output marker 2. Both 0 and 4 lie outside the three one-based ordinals.
    const std::vector<Refusal> refusals = {
        {{{1, int32(1)}, {2, int32(2)}}, "CALL input ordinal is duplicated or output-only"},
        {{{1, int32(1)}, {1, int32(2)}}, "CALL input ordinal is duplicated or output-only"},
        {{{1, int32(1)}}, "CALL inputs must cover exactly the IN and INOUT ordinals"},
        {{{1, int32(1)}, {4, int32(2)}}, "CALL input ordinal is outside its descriptor"},
        {{{0, int32(1)}, {3, int32(2)}}, "CALL input ordinal is outside its descriptor"},
    };
    for (const auto& r : refusals) {
        auto refused = query_wire::bind_call_inputs(set, r.inputs);
        ASSERT_FALSE(refused) << r.message;
        EXPECT_EQ(refused.error().display(), r.message);
        EXPECT_EQ(refused.error().category(), ErrorCategory::InvalidInput);
    }
}

TEST(CallBinding, ArrayEntriesIndicatorsAndData) {
    const auto set = markers({integer(), integer()}, {Direction::input, Direction::output},
                             {{.array = true, .cardinality = 16}, {}});
    // As soon as a marker is an array the layout changes. After a four-byte field and the number
    // of entries comes one 12-byte entry per input: 9911 for an array, the element's type, its
    // width and the element count. Then follow all indicators and all data. The output marker adds
    // no entry, so the count is 1, and the NULL element still occupies four zero bytes of data.
    auto bound = query_wire::bind_call_inputs(set, {{1, array_of({int32(1), SqlValue::null(), int32(3)})}});
    ASSERT_TRUE(bound) << bound.error().display();
    EXPECT_EQ(hex(bound->span()),
              "00000001"
              "0001"
              "9911"
              "01F0"
              "00000004"
              "00000003"
              "0000FFFF0000"
              "00000001"
              "00000000"
              "00000003");

    // The descriptor request is computed from the same inputs as the binding, since the widths it
    // announces depend on the actual number of elements.
    auto request =
        query_wire::array_call_descriptor_request(set, {{1, array_of({int32(1), SqlValue::null(), int32(3)})}});
    ASSERT_TRUE(request) << request.error().display();
    ASSERT_EQ(request->parameters.size(), 1u);
    EXPECT_EQ(request->parameters[0].code_point, 0x381E);
    // The format has a 16-byte header and 64 bytes for each marker, with the width at offset 4 of
    // each. The second marker's width is thus at 16 + 64 + 4 = 84.
    const auto format = request->parameters[0].data.span();
    EXPECT_EQ(hex(format.subspan(0, 4)), "00000001");
    // Three elements of four bytes make 12, with the NULL element counted in full.
    EXPECT_EQ(hex(format.subspan(12, 4)), "0000000C");  // the three elements' data
    EXPECT_EQ(hex(format.subspan(16 + 4, 4)), "00000004");
    EXPECT_EQ(hex(format.subspan(16 + 64 + 4, 4)), "00000000");  // the output marker

    const auto nullable_array = markers({integer()}, {Direction::input}, {{.array = true}});
    // A NULL array is an entry of just four bytes, 9911 and the indicator FFFF. Type, width,
    // count, indicators and data are all left out, which makes it different from an array whose
    // elements are NULL.
    auto null_array = query_wire::bind_call_inputs(nullable_array, {{1, SqlValue::null()}});
    ASSERT_TRUE(null_array);
    EXPECT_EQ(hex(null_array->span()),
              "00000001"
              "0001"
              "9911FFFF");
    auto null_request = query_wire::array_call_descriptor_request(nullable_array, {{1, SqlValue::null()}});
    ASSERT_TRUE(null_request);
    EXPECT_EQ(hex(null_request->parameters[0].data.span().subspan(12, 4)), "00000000");      // no data
    EXPECT_EQ(hex(null_request->parameters[0].data.span().subspan(16 + 4, 4)), "00000000");  // width 0

    // One element more than the 256 allowed for an array whose shape states no cardinality.
    std::vector<SqlValue> many(257, int32(5));
    struct Refusal {
        SqlDescriptorSet set;
        SqlValue value;
        std::string message;
    };
    // The limit is the declared cardinality where there is one, so four elements fail against 3
    // although 256 would allow them. Whether the array itself may be NULL depends on the marker's
    // nullability, and a scalar is not silently wrapped into an array of one.
    const std::vector<Refusal> refusals = {
        {markers({integer()}, {Direction::input}, {{.array = true, .cardinality = 3}}),
         array_of({int32(1), int32(2), int32(3), int32(4)}), "SQL array exceeds its actual element limit"},
        {nullable_array, array_of(many), "SQL array exceeds its actual element limit"},
        {markers({integer(false)}, {Direction::input}, {{.array = true}}), SqlValue::null(),
         "NULL cannot bind to a non-nullable SQL array"},
        {nullable_array, int32(1), "Native array requires an explicit array value"},
        {nullable_array, array_of({array_of({int32(1)})}), "Nested SQL arrays are unsupported"},
    };
    for (const auto& r : refusals) {
        auto refused = query_wire::bind_call_inputs(r.set, {{1, r.value}});
        ASSERT_FALSE(refused) << r.message;
        EXPECT_EQ(refused.error().display(), r.message);
    }
    // Now exactly 256 elements. The refusals above keep copies of the longer vector, so shortening
    // it here does not alter them.
    many.pop_back();
    auto full = query_wire::bind_call_inputs(nullable_array, {{1, array_of(many)}});
    ASSERT_TRUE(full) << full.error().display();
    // The parts add up to 6 bytes of header, one 12-byte entry, 256 two-byte indicators and 256
    // four-byte fields: 1'554 bytes.
    EXPECT_EQ(full->size(), 6u + 12 + 256 * 2 + 256 * 4);

    // 256 elements of 256 bytes do not fit 64 KiB.
    SqlColumnDescriptor wide = char10();
    wide.byteLength = 256;
    // The element count is within its limit, so only the byte limit can refuse this. A one-letter
    // text still counts with the column's declared 256 bytes: the data alone comes to 65'536, and
    // the header, entry and indicators take it over.
    std::vector<SqlValue> texts(256, SqlValue::of_text(Kind::Text, "x"));
    auto over =
        query_wire::bind_call_inputs(markers({wide}, {Direction::input}, {{.array = true}}), {{1, array_of(texts)}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "Complete SQL array binding exceeds 64 KiB");
}

// The code point decides which decoder the reply reaches: 0x3806 carries the plain row and 0x3901
// the variable form with arrays.
wire::SqlReply reply_with(std::uint16_t code_point, Bytes data) {
    wire::SqlReply reply;
    reply.parameters[code_point] = std::move(data);
    return reply;
}

TEST(CallOutputs, PlainRowOfTheOutputMarkers) {
    const auto set =
        markers({integer(), integer(false), integer()}, {Direction::input, Direction::output, Direction::inputOutput});
    // The row has a field for each marker, the input included, so its width is 12. The value 5 in
    // the input's field must be skipped, and only 2 and 3 are returned, labelled with their
    // one-based marker ordinals.
    auto outputs = query_wire::decode_call_outputs(set, reply_with(0x3806, unhex("00000001"
                                                                                 "00000001"
                                                                                 "0003"
                                                                                 "0002"
                                                                                 "000C"
                                                                                 "00000000FFFF"
                                                                                 "00000005"
                                                                                 "0000002A"
                                                                                 "00000000")));
    ASSERT_TRUE(outputs) << outputs.error().display();
    const std::vector<query_wire::SqlCallOutput> expected = {{int32(42), 2}, {SqlValue::null(), 3}};
    EXPECT_EQ(*outputs, expected);

    struct Refusal {
        SqlDescriptorSet set;
        wire::SqlReply reply;
        std::string message;
    };
    // Differs from `set` in its format only, to show that a plain row is checked against the
    // format the markers were described in.
    auto extended = set;
    extended.format = SqlDescriptorFormat::Extended;
    // In order: a NULL for marker 2, which is not nullable; a second header field other than 1; a
    // row cut off inside its header; a plain row for an extended descriptor; and a variable reply
    // although no marker is an array. These are the server's errors, hence the category Protocol
    // and not InvalidInput.
    const std::vector<Refusal> refusals = {
        {set,
         reply_with(0x3806, unhex("00000001"
                                  "00000001"
                                  "0003"
                                  "0002"
                                  "000C"
                                  "0000FFFF0000"
                                  "00000005"
                                  "0000002A"
                                  "00000000")),
         "CALL output null/truncation indicator is invalid"},
        {set,
         reply_with(0x3806, unhex("00000001"
                                  "00000002"
                                  "0003"
                                  "0002"
                                  "000C"
                                  "000000000000"
                                  "00000005"
                                  "0000002A"
                                  "00000000")),
         "CALL output row shape, token or length mismatch"},
        {set,
         reply_with(0x3806, unhex("00000001"
                                  "00000001"
                                  "0003")),
         "truncated SQL descriptor/row"},
        {extended, reply_with(0x3806, unhex("00000001")),
         "CALL output row representation differs from its marker descriptor"},
        {set,
         reply_with(0x3901, unhex("00000001"
                                  "0000")),
         "Unowned variable CALL output"},
    };
    for (const auto& r : refusals) {
        auto refused = query_wire::decode_call_outputs(r.set, r.reply);
        ASSERT_FALSE(refused) << r.message;
        EXPECT_EQ(refused.error().display(), r.message);
        EXPECT_EQ(refused.error().category(), ErrorCategory::Protocol);
    }
    // Without output markers a reply that has no data is complete, so the result is an empty list
    // and not an error.
    auto none = query_wire::decode_call_outputs(markers({integer()}, {Direction::input}), wire::SqlReply{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(CallOutputs, VariableOutputChecksItsSizesBeforeDecoding) {
    // The first marker is an input array and has no entry in the reply below; the two entries
    // belong to markers 2 and 3.
    const auto set = markers({integer(), integer(), char10()}, {Direction::input, Direction::output, Direction::output},
                             {{.array = true}, {.array = true}, {}});
    // Entries: an array of two INTEGERs (the second null) and a scalar CHAR(10) of width 10.
    const std::string entries =
        "00000001"
        "0002"
        "9911"
        "01F1"
        "00000004"
        "00000002"
        "9912"
        "01C5"
        "0000000A";
    // The indicators of all entries are joined into one run: two for the array's elements, the
    // second of them NULL, and one for the scalar.
    const std::string indicators = "0000FFFF0000";
    const std::string data =
        "00000009"
        "00000000"
        "C1C2404040404040 4040";
    std::string exact = entries + indicators + data;
    // The data literal contains a space, which `unhex` cannot take.
    std::erase(exact, ' ');
    // The parts come to 26 bytes of entries, 6 of indicators and 4 + 4 + 10 of data, 50 in all.
    // The NULL element's four bytes must be stepped over even though they hold no value, or the
    // CHAR field would be read from the wrong place. Its trailing blanks are kept.
    auto outputs = query_wire::decode_call_outputs(set, reply_with(0x3901, unhex(exact)));
    ASSERT_TRUE(outputs) << outputs.error().display();
    ASSERT_EQ(outputs->size(), 2u);
    EXPECT_EQ((*outputs)[0], (query_wire::SqlCallOutput{array_of({int32(9), SqlValue::null()}), 2}));
    EXPECT_EQ((*outputs)[1], (query_wire::SqlCallOutput{SqlValue::of_text(Kind::Text, "AB        "), 3}));
    // Bytes after the last field are tolerated, whereas a single missing byte is an error, as the
    // next case shows.
    auto trailing = query_wire::decode_call_outputs(set, reply_with(0x3901, unhex(exact + "FFFF")));
    EXPECT_TRUE(trailing);

    // Gets the typed detail out of an error, and nothing if it is not a descriptor failure or is
    // one of another kind. Callers assert that there is a value before they read it.
    const auto shape_of = [](const ZezuzError& e) -> std::optional<query_wire::failure::Shape> {
        const auto* f = query_wire::descriptor_failure_of(e);
        if (!f) return std::nullopt;
        if (const auto* s = std::get_if<query_wire::failure::Shape>(&f->detail())) return *s;
        return std::nullopt;
    };
    // Two hex digits are one byte, so the reply is 49 bytes long where its entries call for 50.
    auto short_one = query_wire::decode_call_outputs(set, reply_with(0x3901, unhex(exact.substr(0, exact.size() - 2))));
    ASSERT_FALSE(short_one);
    ASSERT_TRUE(shape_of(short_one.error()));
    EXPECT_EQ(shape_of(short_one.error())->check, query_wire::DescriptorShapeCheck::VariableDataLength);

    std::string wide = exact;
    // The last eight digits of the entries are the scalar's width. They become 12 where the marker
    // has 10, and the failure names marker 3 by its ordinal. The replaced text has the same
    // length, so nothing else moves.
    wide.replace(entries.size() - 8, 8, "0000000C");
    auto too_wide = query_wire::decode_call_outputs(set, reply_with(0x3901, unhex(wide)));
    ASSERT_FALSE(too_wide);
    ASSERT_TRUE(shape_of(too_wide.error()));
    EXPECT_EQ(shape_of(too_wide.error())->check, query_wire::DescriptorShapeCheck::VariableWidth);
    EXPECT_EQ(shape_of(too_wide.error())->field, 3u);

    std::string code = exact;
    // The scalar's entry is the last 16 digits and begins with its code. Changing 9912 to 9911
    // makes it claim to be an array, which the marker is not.
    code.replace(entries.size() - 16, 4, "9911");
    auto wrong_code = query_wire::decode_call_outputs(set, reply_with(0x3901, unhex(code)));
    ASSERT_FALSE(wrong_code);
    ASSERT_TRUE(shape_of(wrong_code.error()));
    EXPECT_EQ(shape_of(wrong_code.error())->check, query_wire::DescriptorShapeCheck::VariableCode);

    Bytes huge = unhex(exact);
    // One byte over 64 KiB. The added zeros would otherwise pass as trailing bytes, so this shows
    // that the size limit applies to the whole reply and not only to the part in use.
    huge.resize(65'537, 0);
    auto too_large = query_wire::decode_call_outputs(set, reply_with(0x3901, huge));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().display(), "Returned SQL array exceeds its element or byte limit");

    // The bytes are the valid ones from above, under a different code point. With an array among
    // the outputs this is refused whatever the content.
    auto plain = query_wire::decode_call_outputs(set, reply_with(0x380E, unhex(exact)));
    ASSERT_FALSE(plain);
    ASSERT_TRUE(shape_of(plain.error()));
    EXPECT_EQ(shape_of(plain.error())->check, query_wire::DescriptorShapeCheck::VariableRepresentation);
}

// Holds a session without a connection. The functions under test only check state and build
// requests, so nothing is sent, and `prepare` puts a CALL statement in place directly.
class CallStatement : public ::testing::Test {
protected:
    // Replaces the whole statement, so each call starts again with a fresh call state. Passing
    // `nullopt` gives a CALL that has no marker descriptor at all.
    void prepare(std::optional<SqlDescriptorSet> marker_set) {
        session.statement = SqlPreparedStatement{.strict = true,
                                                 .call = true,
                                                 .identity = "S1",
                                                 .marker_descriptors = std::move(marker_set),
                                                 .row_limit = 100,
                                                 .byte_limit = 4096,
                                                 .lifetime = std::chrono::seconds(30),
                                                 .call_state = SqlCallState{},
                                                 .statement_type = 3};
    }
    // Must stay declared before `session`, which is built from it: members are created in this
    // order and destroyed in the reverse one.
    base::async::ManualClock clock;
    SqlSession session = new_session(nullptr, clock, std::chrono::seconds(60), 0, 0);
};

TEST_F(CallStatement, ExecuteRequestCarriesTheBindingAndAsksForOutputs) {
    prepare(std::nullopt);
    // Without markers the request carries nothing but the statement type, 3 from `prepare`, as two
    // bytes.
    auto plain = query::call::execute_call(session, "S1", {});
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(plain->request_id, 0x1805);
    EXPECT_EQ(plain->ors_bitmap, 0xC2000000u);
    ASSERT_EQ(plain->parameters.size(), 1u);
    EXPECT_EQ(plain->parameters[0].code_point, 0x3812);
    EXPECT_EQ(hex(plain->parameters[0].data.span()), "0003");
    // A CALL without markers does not ignore surplus inputs; it refuses them.
    auto refused = query::call::execute_call(session, "S1", {{1, int32(1)}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "CALL has no parameter markers");
    // The identity must match the session's current statement, so that a handle kept from an
    // earlier one cannot execute its successor.
    auto stale = query::call::execute_call(session, "S2", {});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().display(), "stale or foreign SQL statement identity");

    prepare(markers({integer()}, {Direction::input}));
    auto inputs_only = query::call::execute_call(session, "S1", {{1, int32(1)}});
    ASSERT_TRUE(inputs_only);
    EXPECT_EQ(inputs_only->ors_bitmap, 0xC2000000u);
    prepare(markers({integer()}, {Direction::inputOutput}));
    // An INOUT marker counts as an output: it adds the bit 0x04000000 to the input-only bitmap,
    // turning C2 into C6, and so asks for the output data.
    auto with_output = query::call::execute_call(session, "S1", {{1, int32(1)}});
    ASSERT_TRUE(with_output);
    EXPECT_EQ(with_output->ors_bitmap, 0xC6000000u);
    EXPECT_EQ(with_output->parameters.size(), 3u);

    // A request of exactly 1 MiB is taken, one byte more is refused: 40 bytes of
    // header and template, 8 for the statement type, 8 for 0x3814, 6 for the
    // data's length and code point, 14 + 2 bytes of marker header and indicator.
    SqlColumnDescriptor varbinary{.byteLength = 1'048'576 - 40 - 8 - 8 - 6 - 16,
                                  .nativeType = 909,
                                  .ccsid = 65535,
                                  .encodingCcsid = 65535,
                                  .nullable = true,
                                  .dataType = SqlType::varbinary};
    prepare(markers({varbinary}, {Direction::input}));
    auto exact = query::call::execute_call(session, "S1", {{1, SqlValue::of_bytes({})}});
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(wire::encoded_length(*exact), 1'048'576u);
    // The descriptor was copied into the statement, so the wider column takes effect only through
    // the second `prepare`.
    varbinary.byteLength += 1;
    prepare(markers({varbinary}, {Direction::input}));
    auto over = query::call::execute_call(session, "S1", {{1, SqlValue::of_bytes({})}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "complete CALL binding exceeds 1 MiB");
}

TEST_F(CallStatement, StageAndLifetimeChecks) {
    prepare(markers({integer(), bigint(), integer()}, {Direction::input, Direction::output, Direction::input}));
    // Every marker is described, the output included, in marker order and with ordinals counted
    // from 1.
    const auto parameters = query::call::describe_call_parameters(*session.statement->marker_descriptors);
    ASSERT_EQ(parameters.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(parameters[i].ordinal, i + 1);
    EXPECT_EQ(parameters[1].descriptor.dataType, SqlType::int64);

    // The last argument asks for a statement that has already been executed. This one is only
    // prepared, so `true` is refused while `false` passes below.
    auto executed = query::call::require_call_statement(session, "S1", true);
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().display(), "CALL operation stage is not available");
    auto deadline = query::call::require_call_statement(session, "S1", false);
    ASSERT_TRUE(deadline) << deadline.error().display();
    // The shorter of the session's time-out (60 s) and the statement's lifetime (30 s).
    EXPECT_EQ(*deadline, clock.now() + std::chrono::seconds(30));
    // Moves the clock exactly onto the deadline, which already counts as expired; the last usable
    // moment lies before it.
    clock.advance(std::chrono::seconds(30));
    auto expired = query::call::require_call_statement(session, "S1", false);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().display(), "CALL lifetime expired; close the statement");
    // The deadline is kept in the call state and the later check does not move it, so repeated
    // calls cannot extend the statement's lifetime.
    EXPECT_EQ(session.statement->call_state->deadline, *deadline);

    // The statement's `call` flag stays true, yet without a call state it no longer counts as a
    // CALL. This is reported in preference to the expiry, although the clock is already past the
    // deadline.
    session.statement->call_state.reset();
    auto not_call = query::call::require_call_statement(session, "S1", false);
    ASSERT_FALSE(not_call);
    EXPECT_EQ(not_call.error().display(), "operation requires a CALL statement");
    auto not_call_execute = query::call::execute_call(session, "S1", {});
    ASSERT_FALSE(not_call_execute);
    EXPECT_EQ(not_call_execute.error().display(), "execute_call requires a prepared CALL");
}

}  // namespace
}  // namespace devoro::sql
