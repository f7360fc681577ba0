/*
 * Turns a reply's result-data block into rows and renders rows and pages as tagged JSON. The
 * block's header, shape and exact length are checked once, before a row is allocated, and both row
 * decoders then index into it by computed offsets. One decoder makes new rows whose cells may be
 * LOB locators, collecting these in a list the caller owns; the other refuses locator columns,
 * fills the caller's existing rows and returns their JSON size. The size functions count the
 * serialized text without building it, so each of them must change together with the function that
 * writes the same form.
 */
#include "DEVORO/database/src/sql/query_wire/rows.hpp"

#include "DEVORO/database/src/sql/codec/codec.hpp"
#include "DEVORO/database/src/sql/floating/floating.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace devoro::sql::lob {

bool is_locator_type(std::uint16_t native_type) {
    // Clearing the lowest bit folds each odd type code onto the even one below it, so 960 and 961
    // both match 960.
    const std::uint16_t code = native_type & ~1U;
    return code == 960 || code == 964 || code == 968 || code == 988 || code == 2452;
}

// A locator field gives a cell with the column's ordinal and the locator number; other fields are
// decoded to a value straight away. The list holds each locator once, so a number seen before
// yields another cell but no new entry, and that works even when the list is full. A ninth
// distinct locator is an error.
Result<SqlRowCell> decode_lob_value(base::ByteSpan field, const SqlColumnDescriptor& column, std::uint64_t ordinal,
                                    PendingLocatorList& locators) {
    if (is_locator_type(column.nativeType)) {
        if (field.size() != 4)
            return std::unexpected(new_zezuz_error(ErrorCategory::Protocol, "invalid LOB locator width"));
        const std::uint32_t locator = *base::load_u32_at(field, 0);
        const bool known = std::ranges::any_of(locators.entries, [&](const auto& e) { return e.locator == locator; });
        if (!known) {
            if (locators.entries.size() >= PendingLocatorList::kMaxLocators)
                return std::unexpected(new_zezuz_error(ErrorCategory::Protocol, "too many pending LOB locators"));
            locators.entries.push_back({locator, 0});
        }
        return SqlRowCell(PendingLocator{ordinal, locator});
    }
    auto value = is_lob_kind(column.dataType) ? decode_lob_field(field, column, ordinal)
                                              : codec::decode_native_value(field, column);
    if (!value) return std::unexpected(std::move(value.error()));
    return SqlRowCell(std::move(*value));
}

}  // namespace devoro::sql::lob

namespace devoro::sql::query_wire {
namespace {

constexpr std::string_view kRepresentation = "SQL fetched representation differs from its result descriptor";

}  // namespace

namespace {

// A result-data block checked against its descriptor set: where its
// indicators and rows are and how wide a row is.
struct RowBlock {
    base::ByteSpan bytes;
    std::size_t header = 0;
    std::uint32_t row_count = 0;
    std::uint32_t row_size = 0;
    std::uint16_t column_count = 0;
    std::uint16_t indicator_size = 0;
    std::size_t rows_at = 0;

    // Indicators lie row by row between the header and the rows. With a header of 20 and three
    // columns, row 1 column 2 is read at 20 + (1 * 3 + 2) * 2 = 30. A block without indicators
    // answers 0 for each cell, which means a value is present. The load is dereferenced unchecked
    // because row_block has already matched the block's length to its counts.
    std::uint16_t indicator(std::size_t r, std::size_t c) const {
        if (indicator_size == 0) return 0;
        return *base::load_u16_at(bytes, header + (r * column_count + c) * indicator_size);
    }
};

// The block of a reply, or none for a reply that only says the end of the
// data was reached.
Result<std::optional<RowBlock>> row_block(const SqlDescriptorSet& set, const wire::SqlReply& reply,
                                          std::uint64_t max_rows) {
    const auto* original = reply.parameter(wire::kResultDataCp);
    const auto* extended = reply.parameter(wire::kExtendedResultDataCp);
    const std::vector<std::uint8_t>* block = nullptr;
    std::size_t header = 0;
    // The kind of block must agree with the format the descriptors came in, and a reply holding
    // both kinds is refused. The two headers share their first 12 bytes; the row size then follows
    // as 16 bits at offset 12 or as 32 bits at offset 16.
    if (original) {
        if (extended || set.format != SqlDescriptorFormat::Original)
            return std::unexpected(protocol_error(std::string(kRepresentation)));
        block = original;
        header = 14;
    } else if (extended) {
        if (set.format == SqlDescriptorFormat::Original)
            return std::unexpected(protocol_error(std::string(kRepresentation)));
        block = extended;
        header = 20;
    } else {
        // A reply with no data block is accepted just when its diagnostic marks the end of the
        // data; otherwise missing data is an error and not an empty result.
        if (sql::reply_marks_end_of_data(wire::diagnostic_of(reply))) return std::optional<RowBlock>{};
        return std::unexpected(protocol_error(std::string(kRepresentation)));
    }
    const base::ByteSpan b(*block);
    if (b.size() < header) return std::unexpected(protocol_error(std::string("truncated SQL descriptor/row")));
    RowBlock out{.bytes = b, .header = header};
    out.row_size = header == 14 ? *base::load_u16_at(b, 12) : *base::load_u32_at(b, 16);
    out.row_count = *base::load_u32_at(b, 4);
    out.column_count = *base::load_u16_at(b, 8);
    out.indicator_size = *base::load_u16_at(b, 10);
    const bool any_nullable = std::ranges::any_of(set.columns, [](const auto& c) { return c.nullable; });
    // These comparisons tie the block to this descriptor set: same token, column count and row
    // width. Nullable columns need indicators, because without them a NULL could not be told from
    // a value.
    if (out.row_count > max_rows || out.column_count != set.columns.size() || out.row_size != set.rowWidth ||
        (out.indicator_size != 0 && out.indicator_size != 2) || *base::load_u32_at(b, 0) != set.formatToken ||
        (out.indicator_size == 0 && any_nullable))
        return std::unexpected(
            protocol_error(std::string("SQL fetched row count, shape, indicator size or token mismatch")));
    // Row count is at most 2^32 and the other factors at most 2^16 and 2^32: the
    // products fit in 128 bits; compare against the length before allocating.
    using Wide = unsigned __int128;
    const Wide indicators = Wide{out.row_count} * out.column_count * out.indicator_size;
    // Two rows of 10 bytes with three columns and 2-byte indicators after a 14-byte header give 14
    // + 12 + 20 = 46 bytes, with the rows starting at 26.
    const Wide total = Wide{header} + indicators + Wide{out.row_count} * out.row_size;
    if (total > std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(protocol_error(std::string("SQL row count overflow")));
    // The length must match exactly, so both missing and trailing bytes are refused. This also
    // bounds the row count by real data whenever a row or its indicators take up space.
    if (total != b.size())
        return std::unexpected(protocol_error(std::string("SQL fetched data length differs from its declared rows")));
    out.rows_at = header + static_cast<std::size_t>(indicators);
    return std::optional<RowBlock>(out);
}

constexpr std::string_view kIndicatorRefused = "SQL NULL/truncation indicator is unsupported for this column";

}  // namespace

// Works in two passes: the first registers locators, the second builds the cells. An end-of-data
// reply gives an empty list of rows, and a failure in either pass gives no rows at all.
Result<std::vector<SqlRow>> decode_result_data(const SqlDescriptorSet& set, const wire::SqlReply& reply,
                                               std::uint64_t max_rows, PendingLocatorList& locators) {
    auto parsed = row_block(set, reply, max_rows);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) return std::vector<SqlRow>{};
    const RowBlock& block = **parsed;
    std::vector<std::size_t> offsets;
    std::size_t at = 0;
    // Each column starts where the one before it ends: widths 4, 10 and 2 give offsets 0, 4 and
    // 14.
    for (const auto& c : set.columns) {
        offsets.push_back(at);
        at += c.byteLength;
    }
    const auto field = [&](std::size_t r, std::size_t c) {
        return block.bytes.subspan(block.rows_at + r * block.row_size + offsets[c], set.columns[c].byteLength);
    };

    // Registering the locators first means the caller's list already names those of the whole
    // block when a later value fails to decode. The loop goes on after an error for the same
    // reason and keeps the first error to report.
    std::optional<ZezuzError> locator_failure;
    for (std::size_t r = 0; r < block.row_count; ++r)
        for (std::size_t c = 0; c < set.columns.size(); ++c) {
            // A cell with a non-zero indicator is skipped, since its bytes hold no locator to
            // register.
            if (!lob::is_locator_type(set.columns[c].nativeType) || block.indicator(r, c) != 0) continue;
            auto cell = lob::decode_lob_value(field(r, c), set.columns[c], c + 1, locators);
            if (!cell && !locator_failure) locator_failure = std::move(cell.error());
        }
    if (locator_failure) return std::unexpected(std::move(*locator_failure));

    std::vector<SqlRow> rows;
    rows.reserve(block.row_count);
    for (std::size_t r = 0; r < block.row_count; ++r) {
        SqlRow row;
        row.reserve(set.columns.size());
        for (std::size_t c = 0; c < set.columns.size(); ++c) {
            const std::uint16_t ind = block.indicator(r, c);
            // 0xFFFF is -1 as a signed 16-bit number and means NULL. In a column that is not
            // nullable it falls through to the refusal below, as does any other non-zero
            // indicator.
            if (ind == 0xFFFF && set.columns[c].nullable) {
                row.emplace_back(SqlValue::null());
                continue;
            }
            if (ind != 0) return std::unexpected(new_zezuz_error(ErrorCategory::Data, std::string(kIndicatorRefused)));
            // Locators met here are in the list from the first pass, so this second decoding adds
            // no entries.
            auto cell = lob::decode_lob_value(field(r, c), set.columns[c], c + 1, locators);
            if (!cell) return std::unexpected(std::move(cell.error()));
            row.push_back(std::move(*cell));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Shares the block check and the indicator rules with decode_result_data, but writes over the
// caller's values. An end-of-data reply clears the rows and returns 0.
Result<std::uint64_t> decode_rows_into(const SqlDescriptorSet& set, const wire::SqlReply& reply, std::uint64_t max_rows,
                                       std::vector<std::vector<SqlValue>>& rows) {
    auto parsed = row_block(set, reply, max_rows);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) {
        rows.clear();
        return 0;
    }
    const RowBlock& block = **parsed;
    // Plain values have no place for a pending locator. The test looks at the column types, so it
    // fails even when the block has no rows, and it runs before the caller's rows are touched.
    if (std::ranges::any_of(set.columns, [](const auto& c) { return lob::is_locator_type(c.nativeType); }))
        return std::unexpected(new_zezuz_error(ErrorCategory::Unsupported, "LOB locator requires an owned result"));
    const std::size_t columns = set.columns.size();
    // Resizing keeps the rows and values that already exist, which lets the decoder below reuse
    // their storage.
    rows.resize(block.row_count);
    std::uint64_t json = 0;
    for (std::size_t r = 0; r < block.row_count; ++r) {
        auto& row = rows[r];
        row.resize(columns);
        const std::uint8_t* base = block.bytes.data() + block.rows_at + r * block.row_size;
        std::size_t at = 0;
        for (std::size_t c = 0; c < columns; ++c) {
            const SqlColumnDescriptor& column = set.columns[c];
            const base::ByteSpan field(base + at, column.byteLength);
            at += column.byteLength;
            SqlValue& value = row[c];
            const std::uint16_t ind = block.indicator(r, c);
            if (ind == 0xFFFF && column.nullable) {
                value = SqlValue::null();
            } else if (ind != 0) {
                return std::unexpected(new_zezuz_error(ErrorCategory::Data, std::string(kIndicatorRefused)));
            } else if (lob::is_lob_kind(column.dataType)) {
                // A LOB is decoded into a new value and moved in, while scalar values are decoded
                // in place.
                auto lob = lob::decode_lob_field(field, column, c + 1);
                if (!lob) return std::unexpected(std::move(lob.error()));
                value = std::move(*lob);
            } else if (auto done = codec::decode_native_value_into(field, column, value); !done) {
                return std::unexpected(std::move(done.error()));
            }
        }
        // The sum leaves out the brackets and commas between rows; page_json_size adds those from
        // the row count.
        json += types::row_json_size(row);
    }
    return json;
}

}  // namespace devoro::sql::query_wire

namespace devoro::sql::types {
namespace {

// Each group of three bytes becomes four characters, with = where the last group runs out. The
// single byte 0x4D gives n = 0x4D0000, whose top two 6-bit groups are 19 and 16, hence TQ==.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                                (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? alphabet[n & 63] : '=');
    }
    return out;
}

}  // namespace

// Members are written in a fixed order, type before value, and the object keeps that order when
// serialized. A change to a name, a member or the text form of a kind here needs the same change
// in value_json_size.
boost::json::value value_to_json(const SqlValue& value) {
    using Kind = SqlValue::Kind;
    boost::json::object o;
    const auto put = [&](std::string_view type, auto v) {
        o["type"] = type;
        if constexpr (std::is_same_v<decltype(v), std::string>) o["value"] = std::string_view(v);
        else o["value"] = std::move(v);
    };
    switch (value.kind) {
        case Kind::Null:
            o["type"] = "null";
            break;
        case Kind::Array:
            put("array", values_to_json(value.elements()));
            break;
        case Kind::Int16:
            put("int16", value.integer());
            break;
        case Kind::Int32:
            put("int32", value.integer());
            break;
        case Kind::Int64:
            // Written as a string because readers that hold JSON numbers as doubles lose exactness
            // beyond 2^53.
            put("int64", std::to_string(value.integer()));
            break;
        case Kind::Float32:
            put("float32", floating::pattern_text(value.bits(), 32));
            break;
        case Kind::Float64:
            put("float64", floating::pattern_text(value.bits(), 64));
            break;
        case Kind::Decfloat16:
            put("decfloat16", floating::pattern_text(value.bits(), 64));
            break;
        case Kind::Decfloat34:
            put("decfloat34", floating::pattern_text(value.bits(), 128));
            break;
        case Kind::Boolean:
            put("boolean", value.integer() != 0);
            break;
        case Kind::Decimal:
            put("decimal", value.text());
            break;
        case Kind::Text:
            put("text", value.text());
            break;
        case Kind::Binary:
            // Set before put, so the encoding precedes type and value in the text.
            o["encoding"] = "base64";
            put("binary", base64(value.bytes()));
            break;
        case Kind::Date:
            put("date", value.text());
            break;
        case Kind::Time:
            put("time", value.text());
            break;
        case Kind::Timestamp:
            put("timestamp", value.text());
            break;
    }
    return o;
}

boost::json::array values_to_json(const std::vector<SqlValue>& values) {
    boost::json::array a;
    for (const auto& v : values) a.push_back(value_to_json(v));
    return a;
}

boost::json::array rows_to_json(const std::vector<std::vector<SqlValue>>& rows) {
    boost::json::array a;
    for (const auto& r : rows) a.push_back(values_to_json(r));
    return a;
}

namespace {

// Characters of a JSON string holding `text`, quotes included, as the
// serializer writes it: quote and backslash as two, the control characters
// with a short escape as two, the others as six (\u00XX).
std::uint64_t json_string_size(std::string_view text) {
    static constexpr auto kExtra = [] {
        std::array<std::uint8_t, 256> extra{};
        for (unsigned c = 0; c < 0x20; ++c) extra[c] = 5;
        // Must run after the loop above: it lowers the control characters with a short escape from
        // 5 extra characters to 1. An a, a quote and a newline then count 3 + 2 + 1 + 1 = 7.
        for (unsigned c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) extra[c] = 1;
        return extra;
    }();
    std::uint64_t n = text.size() + 2;
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed. Such
    // bytes have no extra, so UTF-8 text counts at its byte length.
    for (char c : text) n += kExtra[static_cast<unsigned char>(c)];
    return n;
}

std::uint64_t json_integer_size(std::int64_t v) {
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose magnitude
    // does not fit the signed type.
    std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    // Starts with one digit, plus one for a minus sign. For -305 the count goes from 2 to 4 as 305
    // shrinks to 30 and then 3.
    std::uint64_t n = v < 0 ? 2 : 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        ++n;
    }
    return n;
}

// Elements of a JSON array: the brackets and the commas between them.
std::uint64_t json_array_size(std::uint64_t count, std::uint64_t elements) {
    // Three elements of 12 characters in total take 2 + 12 + 2 = 16; an empty array takes 2, with
    // no comma to subtract.
    return 2 + elements + (count > 0 ? count - 1 : 0);
}

}  // namespace

// Must equal the length of the serialized value_to_json result for each kind, since page sizes are
// built from it. Arrays recurse in the same way as the writer does.
std::uint64_t value_json_size(const SqlValue& value) {
    using Kind = SqlValue::Kind;
    // {"type":"<name>","value":<value>}
    const auto tagged = [](std::string_view type, std::uint64_t v) { return 20 + type.size() + v; };
    switch (value.kind) {
        case Kind::Null:
            return 15;  // {"type":"null"}
        case Kind::Array: {
            std::uint64_t elements = 0;
            for (const auto& e : value.elements()) elements += value_json_size(e);
            return tagged("array", json_array_size(value.elements().size(), elements));
        }
        case Kind::Int16:
            return tagged("int16", json_integer_size(value.integer()));
        case Kind::Int32:
            return tagged("int32", json_integer_size(value.integer()));
        case Kind::Int64:
            // The two extra characters are the quotes, as this kind is written as a string.
            return tagged("int64", json_integer_size(value.integer()) + 2);
        case Kind::Float32:
            // Quotes, the 0x prefix and one digit for each four bits: 32 bits make 8 digits. The
            // three kinds below follow the same rule with 64, 64 and 128 bits.
            return tagged("float32", 2 + 2 + 8);
        case Kind::Float64:
            return tagged("float64", 2 + 2 + 16);
        case Kind::Decfloat16:
            return tagged("decfloat16", 2 + 2 + 16);
        case Kind::Decfloat34:
            return tagged("decfloat34", 2 + 2 + 32);
        case Kind::Boolean:
            return tagged("boolean", value.integer() != 0 ? 4 : 5);
        case Kind::Decimal:
            return tagged("decimal", json_string_size(value.text()));
        case Kind::Text:
            return tagged("text", json_string_size(value.text()));
        case Kind::Binary:
            // "encoding":"base64", before the tagged form's members.
            return 20 + tagged("binary", 2 + (value.bytes().size() + 2) / 3 * 4);
        case Kind::Date:
            return tagged("date", json_string_size(value.text()));
        case Kind::Time:
            return tagged("time", json_string_size(value.text()));
        case Kind::Timestamp:
            return tagged("timestamp", json_string_size(value.text()));
    }
    return 0;
}

// Two NULL cells give 15 + 15 for the values, 2 brackets and 1 comma, 33 in all.
std::uint64_t row_json_size(const std::vector<SqlValue>& row) {
    std::uint64_t values = 0;
    for (const auto& v : row) values += value_json_size(v);
    return json_array_size(row.size(), values);
}

std::uint64_t page_json_size(bool end_of_data, PageLimit limit, std::uint64_t row_count, std::uint64_t rows_size) {
    // {"endOfData":<bool>,"limitReached":<null or text>,"rows":[...]}
    const std::uint64_t limit_size = limit == PageLimit::Rows ? 6 : limit == PageLimit::Bytes ? 7 : 4;
    // The constants are the lengths of the fixed text before each member. An empty page at the end
    // of the data without a limit takes 13 + 4 + 16 + 4 + 8 + 2 + 1 = 48.
    return 13 + (end_of_data ? 4 : 5) + 16 + limit_size + 8 + json_array_size(row_count, rows_size) + 1;
}

// Measures each row again; a caller that already has the sum from decode_rows_into can use the
// other form and skip that walk.
std::uint64_t page_json_size(const SqlResultPage& page) {
    std::uint64_t rows = 0;
    for (const auto& r : page.rows) rows += row_json_size(r);
    return page_json_size(page.endOfData, page.limitReached, page.rows.size(), rows);
}

// The limit is written as null when none was reached, so the member is present in each page, as
// the size formula expects.
boost::json::value page_to_json(const SqlResultPage& page) {
    boost::json::object o;
    o["endOfData"] = page.endOfData;
    switch (page.limitReached) {
        case PageLimit::Rows:
            o["limitReached"] = "rows";
            break;
        case PageLimit::Bytes:
            o["limitReached"] = "bytes";
            break;
        case PageLimit::None:
            o["limitReached"] = nullptr;
            break;
    }
    o["rows"] = rows_to_json(page.rows);
    return o;
}

}  // namespace devoro::sql::types
