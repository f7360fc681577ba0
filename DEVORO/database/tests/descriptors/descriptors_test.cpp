// Data formats of result columns and markers in the three representations,
// written byte by byte: the choice of representation, the length and count
// checks, the fixed and variable regions of SuperExtended formats, the
// profile limits and the Extended marker format sent back.

#include "DEVORO/database/src/sql/query_wire/descriptors.hpp"
#include "DEVORO/database/tests/support/reply_bytes.hpp"

#include <gtest/gtest.h>

namespace devoro::sql::query_wire {
namespace {

using testing::Bytes;
using testing::ebcdic;
using testing::error_text;
using testing::put16;
using testing::put32;

// One column or marker to be written by the builders below. The defaults describe a valid nullable
// four-byte integer, so {{}} stands for one good column and a case names just the members it
// changes. Flags and cardinality reach the bytes through super_extended alone.
struct Field {
    std::uint16_t type = 497;
    std::uint32_t width = 4;
    std::uint16_t scale = 0, precision = 0, ccsid = 0;
    std::uint8_t direction = 0xF0;
    std::string_view name = "";
    std::uint8_t flags = 0;
    std::uint32_t cardinality = 0;
};

std::uint32_t widths(const std::vector<Field>& fields) {
    std::uint32_t n = 0;
    for (const auto& f : fields) n += f.width;
    return n;
}

// Builds an 8-byte header and one 54-byte record per field. The row size is the sum of the widths
// unless the caller gives another, which is how a case writes a contradictory header. Count, row
// size and width are cut to 16 bits here.
Bytes original(const std::vector<Field>& fields, std::optional<std::uint16_t> row = std::nullopt) {
    Bytes b(8, 0);
    put32(b, 0, 0x1234);
    put16(b, 4, static_cast<std::uint16_t>(fields.size()));
    put16(b, 6, row.value_or(static_cast<std::uint16_t>(widths(fields))));
    for (const auto& f : fields) {
        Bytes r(54, 0);
        put16(r, 0, 54);
        put16(r, 2, f.type);
        put16(r, 4, static_cast<std::uint16_t>(f.width));
        put16(r, 6, f.scale);
        put16(r, 8, f.precision);
        put16(r, 10, f.ccsid);
        r[12] = f.direction;
        const Bytes name = ebcdic(f.name);
        // The length states the whole name even where the copy below stops at 30 bytes.
        put16(r, 20, static_cast<std::uint16_t>(name.size()));
        put16(r, 22, 37);
        // The name field runs from byte 24 to the end of the record, 24 + 30 = 54, so a longer
        // name has to be cut or the copy would run past the record.
        std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(name.size(), 30)),
                  r.begin() + 24);
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

// Builds a 16-byte header and one 64-byte record per field, with count, row size and widths in 32
// bits. The name_length argument replaces the stated length in each record without changing the
// name bytes, so a case can claim 31 bytes for the name A.
Bytes extended(const std::vector<Field>& fields, std::optional<std::uint32_t> row = std::nullopt,
               std::optional<std::uint16_t> name_length = std::nullopt) {
    Bytes b(16, 0);
    put32(b, 0, 0x1234);
    put32(b, 4, static_cast<std::uint32_t>(fields.size()));
    put32(b, 12, row.value_or(widths(fields)));
    for (const auto& f : fields) {
        Bytes r(64, 0);
        put16(r, 0, 64);
        put16(r, 2, f.type);
        put32(r, 4, f.width);
        put16(r, 8, f.scale);
        put16(r, 10, f.precision);
        put16(r, 12, f.ccsid);
        r[14] = f.direction;
        const Bytes name = ebcdic(f.name);
        put16(r, 30, name_length.value_or(static_cast<std::uint16_t>(name.size())));
        put16(r, 32, 37);
        // Here the name field starts at 34, and 34 + 30 = 64 is again the end of the record.
        std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(name.size(), 30)),
                  r.begin() + 34);
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

// A record is its length, code point and CCSID, then the data. The length counts its own 8-byte
// head, so the name A in EBCDIC gives 9, and records placed one after another can be walked by
// their lengths.
Bytes variable_record(std::uint16_t cp, std::uint16_t ccsid, const Bytes& data) {
    Bytes r(8, 0);
    r.reserve(8 + data.size());  // g++ 12 at link time warns of the insert's growth path otherwise
    put32(r, 0, static_cast<std::uint32_t>(8 + data.size()));
    put16(r, 4, cp);
    put16(r, 6, ccsid);
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// A SuperExtended format whose field i has the variable region `regions[i]`,
// laid out one after another behind the fixed region (with `gap` bytes between).
Bytes super_extended(const std::vector<Field>& fields, const std::vector<Bytes>& regions, std::size_t gap = 0,
                     std::optional<std::uint32_t> row = std::nullopt) {
    // Header and fixed records come first: one field ends them at 64, two fields at 112. The
    // offsets expected in the region cases rest on these numbers.
    const std::size_t fixed_end = 16 + 48 * fields.size();
    Bytes b(fixed_end, 0);
    put32(b, 0, 0x1234);
    put32(b, 4, static_cast<std::uint32_t>(fields.size()));
    put32(b, 12, row.value_or(widths(fields)));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        const std::size_t at = 16 + 48 * i;
        put16(b, at, 48);
        put16(b, at + 2, f.type);
        put32(b, at + 4, f.width);
        put16(b, at + 8, f.scale);
        put16(b, at + 10, f.precision);
        put16(b, at + 12, f.ccsid);
        b[at + 14] = f.direction;
        b[at + 21] = f.flags;
        put32(b, at + 22, f.cardinality);
        // There may be fewer regions than fields. The missing ones become an empty temporary,
        // which the reference keeps alive until the end of this pass.
        const Bytes& region = i < regions.size() ? regions[i] : Bytes{};
        if (!region.empty()) {
            // Field 0 gets no gap, so its region still begins right behind the fixed records and
            // the first hole lies in front of a later region.
            if (i > 0) b.insert(b.end(), gap, 0);
            // The offset counts from the start of this field's own record, not from the start of
            // the format, and is taken before the region is appended. With two names of one
            // letter, the first is at 112 - 16 = 96 and the second at 121 - 64 = 57. A field
            // without a region keeps zero in both places.
            put32(b, at + 32, static_cast<std::uint32_t>(b.size() - at));
            put32(b, at + 36, static_cast<std::uint32_t>(region.size()));
            b.insert(b.end(), region.begin(), region.end());
        }
    }
    return b;
}

Bytes name_region(std::string_view name) { return variable_record(0x3840, 37, ebcdic(name)); }

// The code point decides how a section is read: 0x3805, 0x380C and 0x3812 carry result columns as
// Original, Extended and SuperExtended, while 0x3808 and 0x3813 carry markers. A code point given
// twice keeps its last data.
wire::SqlReply reply_with(std::initializer_list<std::pair<std::uint16_t, Bytes>> sections) {
    wire::SqlReply r;
    for (const auto& [cp, data] : sections) r.parameters[cp] = data;
    return r;
}

// The progress is kept beside the result because a failed decode is also judged by the stage it
// reached and the lengths it noted.
struct Decoded {
    Result<std::optional<SqlDescriptorSet>> set;
    DescriptorDecodeProgress progress;
};

Decoded decode(const wire::SqlReply& reply, bool markers = false, bool allow_empty = false, bool call = false,
               bool lenient = false) {
    DescriptorDecodeProgress progress{.lenient = lenient};
    // The decoder fills progress through a reference, so it has to run before progress is copied
    // into the returned value.
    auto set = decode_descriptors(reply, markers, 37, allow_empty, call, progress);
    return {std::move(set), progress};
}

// Gives one text to compare for either outcome. A typed descriptor failure shows its debug form,
// such as FieldCount(129), and another error its message. The text <ok> means that decoding
// succeeded, even if the optional inside holds no set.
std::string detail_of(const Decoded& d) {
    if (d.set) return "<ok>";
    const auto* f = descriptor_failure_of(d.set.error());
    return f ? f->debug() : d.set.error().display();
}

TEST(Descriptors, ThreeRepresentationsDecodeAlike) {
    const std::vector<Field> fields = {{.type = 497, .width = 4, .name = "ID"},
                                       {.type = 484, .width = 4, .scale = 2, .precision = 7, .name = "PRICE"},
                                       {.type = 385, .width = 10, .ccsid = 0xFFFF, .name = "SOLD_ON"}};
    const std::vector<Bytes> names = {name_region("ID"), name_region("PRICE"), name_region("SOLD_ON")};
    for (const auto& [cp, bytes] : {std::pair<std::uint16_t, Bytes>{0x3805, original(fields)},
                                    {0x380C, extended(fields)},
                                    {0x3812, super_extended(fields, names)}}) {
        auto d = decode(reply_with({{cp, bytes}}));
        // Two layers are checked: the result may be an error, and a good result may still hold no
        // set. Both must be present before the double dereference below.
        ASSERT_TRUE(d.set && *d.set) << std::hex << cp << " " << detail_of(d);
        const auto& set = **d.set;
        ASSERT_EQ(set.columns.size(), 3u);
        // The widths 4 + 4 + 10 make 18, the same in the three formats although their records
        // differ in size.
        EXPECT_EQ(set.rowWidth, 18u);
        EXPECT_EQ(set.formatToken, 0x1234u);
        EXPECT_EQ(set.columns[0].name, "ID");
        EXPECT_TRUE(set.columns[0].nullable);
        EXPECT_EQ(set.columns[1].dataType, SqlType::decimal);
        EXPECT_EQ(set.columns[2].name, "SOLD_ON");
        EXPECT_EQ(set.columns[2].ccsid, 0xFFFF);
        // The ccsid member keeps the 65535 that was sent, while encodingCcsid is 37, the value
        // that decode() passes in.
        EXPECT_EQ(set.columns[2].encodingCcsid, 37);
        EXPECT_EQ(set.formatBytes, bytes);
        // The records do carry a direction byte, but for result columns no directions are
        // collected.
        EXPECT_TRUE(set.directions.empty());
    }
}

TEST(Descriptors, RepresentationChoiceAndCounts) {
    const Bytes one = original({{}});
    struct Case {
        std::string_view name;
        wire::SqlReply reply;
        bool markers, allow_empty;
        std::string_view result;
        // The stage at which decoding stood when it ended. The two cases that succeed end at
        // rowWidth, so an earlier stage shows which check refused the reply.
        std::optional<CallResultOpenStage> stage;
    };
    // A few cases depend on their numbers. The row over 64 KiB is 65536 + 4 = 65540 bytes and
    // needs the Extended format, since the 16-bit width of Original would turn 65536 into 0. The
    // count of 129 is refused in both newer formats, but with a different kind of error. A format
    // without columns passes for markers, or for results when allow_empty is set.
    const Case cases[] = {
        {"super and original", reply_with({{0x3812, super_extended({{}}, {})}, {0x3805, one}}), false, false,
         "conflicting SuperExtended and fixed descriptors", CallResultOpenStage::descriptorRepresentation},
        {"original and extended", reply_with({{0x3805, one}, {0x380C, extended({{}})}}), false, false,
         "missing or conflicting SQL descriptor representations", CallResultOpenStage::descriptorRepresentation},
        {"no result description", reply_with({}), false, false, "missing or conflicting SQL descriptor representations",
         CallResultOpenStage::missingDescriptor},
        {"empty section counts as absent", reply_with({{0x3805, {}}}), false, false,
         "missing or conflicting SQL descriptor representations", CallResultOpenStage::missingDescriptor},
        {"129 columns", reply_with({{0x380C, extended(std::vector<Field>(129))}}), false, false,
         "SQL query requires 1–128 result columns and at most 128 markers", CallResultOpenStage::descriptorHeader},
        {"129 SuperExtended", reply_with({{0x3812, super_extended(std::vector<Field>(129), {})}}), false, false,
         "FieldCount(129)", CallResultOpenStage::descriptorHeader},
        {"no columns", reply_with({{0x3805, original({})}}), false, false,
         "SQL query requires 1–128 result columns and at most 128 markers", CallResultOpenStage::descriptorHeader},
        {"no columns allowed", reply_with({{0x3805, original({})}}), false, true, "<ok>",
         CallResultOpenStage::rowWidth},
        {"no markers", reply_with({{0x3808, original({})}}), true, false, "<ok>", CallResultOpenStage::rowWidth},
        {"name of 31 bytes", reply_with({{0x380C, extended({{.name = "A"}}, std::nullopt, 31)}}), false, false,
         "SQL descriptor name exceeds its fixed field", CallResultOpenStage::columnName},
        {"widths against row size", reply_with({{0x3805, original({{}}, 5)}}), false, false,
         "SQL column widths do not match the native row size", CallResultOpenStage::rowWidth},
        {"row over 64 KiB", reply_with({{0x380C, extended({{.type = 452, .width = 65536, .ccsid = 37}, {}})}}), false,
         false, "SQL native row exceeds 64 KiB", CallResultOpenStage::descriptorLength},
        {"unsupported type", reply_with({{0x3805, original({{.type = 496, .width = 3}})}}), false, false,
         "unsupported SQL scalar descriptor (parameter=false, type=496, width=3, precision=0, scale=0, CCSID=0)",
         CallResultOpenStage::columnDescriptor},
        {"output marker outside a CALL", reply_with({{0x3808, original({{.direction = 0xF1}})}}), true, false,
         "unsupported SQL parameter direction", CallResultOpenStage::columnDescriptor},
        {"LOB marker", reply_with({{0x3808, original({{.type = 404, .width = 8}})}}), true, false,
         "LOB parameters are outside the result-only profile", CallResultOpenStage::columnDescriptor},
    };
    for (const auto& c : cases) {
        auto d = decode(c.reply, c.markers, c.allow_empty);
        EXPECT_EQ(detail_of(d), c.result) << c.name;
        EXPECT_EQ(d.progress.stage, c.stage) << c.name;
    }
    // No section at all is a good result with an empty optional when markers are read or when
    // empty results are allowed; otherwise it is the missing descriptor failure in the table
    // above.
    EXPECT_FALSE(*decode(reply_with({}), true).set);
    EXPECT_FALSE(*decode(reply_with({}), false, true).set);
}

TEST(Descriptors, LengthAgainstFieldCount) {
    // Three records take 16 + 3 * 64 = 208 bytes, while the count of 2 written next calls for 16 +
    // 2 * 64 = 144.
    Bytes three = extended({{}, {}, {}});
    put32(three, 4, 2);
    // The row size follows the two counted columns, 2 * 4 = 8, so the length is the one thing that
    // disagrees.
    put32(three, 12, 8);
    auto strict = decode(reply_with({{0x380C, three}}));
    EXPECT_EQ(detail_of(strict), "SQL descriptor length does not match its field count");
    ASSERT_TRUE(strict.progress.length);
    EXPECT_EQ(strict.progress.length->debug(),
              "SqlCallDescriptorLength { format: Extended, field_count: 2, actual_bytes: 208, expected_bytes: 144 }");
    // The surplus here is one whole 64-byte record. Lenient decoding ignores it and returns the
    // two columns that the header counts.
    auto lenient = decode(reply_with({{0x380C, three}}), false, false, false, true);
    ASSERT_TRUE(lenient.set && *lenient.set) << detail_of(lenient);
    EXPECT_EQ((*lenient.set)->columns.size(), 2u);

    // One surplus byte is not a whole record: 81 bytes against 80 stop at the length check even
    // when decoding is lenient.
    Bytes off_by_one = extended({{}});
    off_by_one.push_back(0);
    auto one = decode(reply_with({{0x380C, off_by_one}}), false, false, false, true);
    ASSERT_TRUE(one.progress.length);
    EXPECT_EQ(*one.progress.length, (SqlCallDescriptorLength{SqlDescriptorFormat::Extended, 1, 81, 80}));
    EXPECT_EQ(one.progress.stage, CallResultOpenStage::descriptorLength);
}

TEST(Descriptors, SuperExtendedRegions) {
    const std::vector<Field> two = {{}, {}};
    struct Case {
        std::string_view name;
        Bytes format;
        bool markers = false, call = false;
        std::string_view result;
    };
    Bytes trailing = super_extended(two, {name_region("A"), name_region("B")});
    // The two regions end at 112 + 9 + 9 = 130, so this byte is the 131st and belongs to no
    // region.
    trailing.push_back(0);
    Bytes short_record = super_extended({{}}, {});
    // Byte 16 starts the first record, whose first two bytes are its own length. The failure calls
    // it field 1, so fields are numbered from one.
    put16(short_record, 16, 47);
    Bytes before_fixed = super_extended({{}}, {name_region("A")});
    // Replaces the region offset of the first record. Offset 10 from a record at 16 points to byte
    // 26, inside the fixed part that ends at 64.
    put32(before_fixed, 16 + 32, 10);
    // In the gap case the second region starts at 122 where the first one ended at 121. Flags are
    // judged by type and place: 0x38 passes on the XML column, 0x08 is refused on an integer, and
    // 0x40 marks an array, which passes here for a marker of a CALL but not in a result. An array
    // also lifts the row rules, so 100,000 bytes pass although the widths add up to 4; without the
    // array the same row size is refused.
    const Case cases[] = {
        {"one name", super_extended({{}}, {name_region("A")}), false, false, "<ok>"},
        {"duplicate name", super_extended({{}}, {[] {
                                              Bytes r = name_region("A");
                                              const Bytes again = name_region("B");
                                              r.insert(r.end(), again.begin(), again.end());
                                              return r;
                                          }()}),
         false, false, "Shape { check: DuplicateFieldName, field: Some(1), actual: 2, expected: 1 }"},
        {"type name in CCSID 65535 is not decoded",
         super_extended({{}}, {variable_record(0x3841, 0xFFFF, Bytes{0xFF, 0xFE})}), false, false, "<ok>"},
        {"other code point", super_extended({{}}, {variable_record(0x3842, 37, {})}), false, false,
         "VariableCodepoint(14402)"},
        {"gap between regions", super_extended(two, {name_region("A"), name_region("B")}, 1), false, false,
         "Shape { check: VariableCoverage, field: None, actual: 122, expected: 121 }"},
        {"trailing byte", trailing, false, false,
         "Shape { check: TrailingBytes, field: None, actual: 131, expected: 130 }"},
        {"record length", short_record, false, false,
         "Shape { check: FieldLength, field: Some(1), actual: 47, expected: 48 }"},
        {"region inside the fixed region", before_fixed, false, false,
         "Shape { check: VariableRange, field: Some(1), actual: 26, expected: 64 }"},
        {"header", Bytes{0, 0, 0, 1}, false, false,
         "Shape { check: HeaderLength, field: None, actual: 4, expected: 8 }"},
        {"xml flags", super_extended({{.type = 2452, .width = 4, .ccsid = 1208, .flags = 0x38}}, {}), false, false,
         "<ok>"},
        {"flags on an integer", super_extended({{.flags = 0x08}}, {}), false, false, "Flags(8)"},
        {"array in a result", super_extended({{.flags = 0x40}}, {}), false, false, "ArrayContext"},
        {"array marker of a CALL", super_extended({{.flags = 0x40, .cardinality = 5}}, {}, 0, 100'000), true, true,
         "<ok>"},
        {"row of 100,000 without an array", super_extended({{}}, {}, 0, 100'000), true, true, "RowSize(100000)"},
        {"width total", super_extended({{}}, {}, 0, 5), false, false,
         "Shape { check: RowWidth, field: None, actual: 5, expected: 4 }"},
        {"LOB marker", super_extended({{.type = 404, .width = 8}}, {}), true, false, "LobParameter"},
        {"output marker without CALL", super_extended({{.direction = 0xF2}}, {}), true, false, "Direction(242)"},
    };
    for (const auto& c : cases) {
        // The markers flag picks the section as well as the way it is read, so the two cannot
        // disagree within a case.
        auto d = decode(reply_with({{static_cast<std::uint16_t>(c.markers ? 0x3813 : 0x3812), c.format}}), c.markers,
                        false, c.call);
        EXPECT_EQ(detail_of(d), c.result) << c.name;
    }
    // One array marker and one output marker. The shapes and directions below have one entry per
    // marker in the same order, and the marker that is no array gets false and no cardinality.
    auto arrays = decode(reply_with({{0x3813, super_extended({{.flags = 0x40, .cardinality = 5}, {.direction = 0xF1}},
                                                             {}, 0, 100'000)}}),
                         true, false, true);
    ASSERT_TRUE(arrays.set && *arrays.set) << detail_of(arrays);
    EXPECT_EQ((*arrays.set)->arrayShapes, (std::vector<SqlArrayShape>{{true, 5}, {false, std::nullopt}}));
    EXPECT_EQ((*arrays.set)->directions,
              (std::vector<SqlParameterDirection>{SqlParameterDirection::input, SqlParameterDirection::output}));
}

TEST(Descriptors, NonQueryAndMarkerFormat) {
    // A statement that is no query may come back without a description or with one of zero
    // columns; a single column is enough for a refusal.
    EXPECT_TRUE(check_nonquery_columns(reply_with({}), 37));
    EXPECT_TRUE(check_nonquery_columns(reply_with({{0x3805, original({})}}), 37));
    EXPECT_EQ(error_text(check_nonquery_columns(reply_with({{0x3805, original({{}})}}), 37)),
              "nonquery preparation returned result columns");

    auto d = decode(
        reply_with(
            {{0x3813, super_extended({{.type = 496, .width = 4}, {.type = 485, .width = 3, .scale = 1, .precision = 5}},
                                     {name_region("P1")})}}),
        true);
    ASSERT_TRUE(d.set && *d.set) << detail_of(d);
    const Bytes format = extended_marker_format(**d.set);
    ASSERT_EQ(format.size(), 16u + 2 * 64);
    // The header is written anew: the received token 0x1234 gives way to 1, the count is 2, and
    // the row size is 4 + 3 = 7.
    EXPECT_EQ(Bytes(format.begin(), format.begin() + 16), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}));
    // The whole record is compared, so the bytes left at zero matter too: the name P1, its length
    // and CCSID, and the direction byte that came in are not sent back.
    Bytes first(64, 0);
    put16(first, 0, 64);
    put16(first, 2, 497);  // the nullable bit set on every type code
    put32(first, 4, 4);
    EXPECT_EQ(Bytes(format.begin() + 16, format.begin() + 80), first);
    Bytes second(64, 0);
    put16(second, 0, 64);
    // 485 is odd already, so setting the nullable bit leaves it as it is, whereas the first marker
    // went from 496 to 497.
    put16(second, 2, 485);
    put32(second, 4, 3);
    put16(second, 8, 1);
    put16(second, 10, 5);
    EXPECT_EQ(Bytes(format.begin() + 80, format.end()), second);
}

}  // namespace
}  // namespace devoro::sql::query_wire
