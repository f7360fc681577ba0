/*
 * Converts between the native bytes of a column or parameter marker and SqlValue, steered by a
 * SqlColumnDescriptor. Decoding checks the field width, branches on the data type and writes into
 * a value that can be reused from row to row. Encoding handles NULL, requires the value's kind to
 * match the marker, then produces the native bytes. Decimals pass through digit text in both
 * directions, so nothing is rounded. The single-byte CCSID tables are shared by the whole process,
 * while the memory of the last table used is per thread.
 */
#include "DEVORO/database/src/sql/codec/codec.hpp"

#include "DEVORO/database/src/sql/temporal/temporal.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace devoro::sql::codec {
namespace {

using Kind = SqlValue::Kind;
using Bytes = std::vector<std::uint8_t>;

// The category tells whose input was at fault: protocol is for field bytes that break the native
// format, invalid for a parameter or literal that does not fit, data for text that cannot be
// converted between UTF-8 and the CCSID.
ZezuzError protocol(std::string_view m) { return new_zezuz_error(ErrorCategory::Protocol, std::string(m)); }
ZezuzError invalid(std::string_view m) { return new_zezuz_error(ErrorCategory::InvalidInput, std::string(m)); }
ZezuzError data(std::string_view m) { return new_zezuz_error(ErrorCategory::Data, std::string(m)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a UTF-8 text holds a character above U+FFFF.
bool has_supplementary(std::string_view text) {
    // In UTF-8 the characters above U+FFFF are the ones that take four bytes, and their lead byte
    // is 0xF0 or higher. Continuation bytes stay below 0xC0, so testing single bytes is enough.
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
}

bool graphic_class(SqlType t) { return t == SqlType::graphic || t == SqlType::vargraphic; }

// The converter CCSID of a text field: UCS-2 graphic fields go through UTF-16.
std::uint16_t converter_ccsid(const SqlColumnDescriptor& d) {
    // A graphic column tagged 13488 is converted as 1200, while a char column with the same tag
    // keeps 13488. UTF-16 admits surrogate pairs and UCS-2 does not, so both text directions pair
    // this mapping with a has_supplementary check.
    return d.ccsid == 13488 && (graphic_class(d.dataType) || d.dataType == SqlType::dbclob) ? 1200 : d.ccsid;
}

// A varying graphic field counts its length in 16-bit units, whether it holds
// text or (CCSID 65535) bytes; the decoder and the encoder share this rule.
bool varying_graphic_code(std::uint16_t code) { return code == 464 || code == 472; }

// Holds at most eight bytes; with more, the leading ones would be shifted out. Callers check the
// width first and split a 16-byte field into two halves.
std::uint64_t big_endian(base::ByteSpan b) {
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    return v;
}

// The decimal text of `digits` (ASCII, `scale` of them the fraction) in
// place of `out`'s contents: leading integer zeros dropped (one kept), a
// minus sign only for a value other than zero.
void digits_into(std::string_view digits, std::uint16_t scale, bool negative, std::string& out) {
    // Needs scale to be no larger than the digit count, or the subtraction wraps; both callers
    // refuse such a scale beforehand. For example, "0012345" with scale 2 splits into "00123" and
    // "45" and gives "123.45".
    const std::size_t integer_count = digits.size() - scale;
    std::string_view integer = digits.substr(0, integer_count);
    const auto first = integer.find_first_not_of('0');
    integer = first == std::string_view::npos ? std::string_view("0") : integer.substr(first);
    // Looks at the fraction digits too, so a negative "005" with scale 2 keeps its sign as
    // "-0.05", while a negative "000" becomes "0.00".
    const bool nonzero = digits.find_first_not_of('0') != std::string_view::npos;
    out.clear();
    if (negative && nonzero) out.push_back('-');
    out.append(integer);
    if (scale != 0) {
        out.push_back('.');
        out.append(digits.substr(integer_count));
    }
}

// The two digits of each byte of a packed field, looked up rather than
// computed: a nibble above 9 marks the pair invalid.
struct PackedPairs {
    std::array<std::array<char, 2>, 256> digits{};
    std::array<bool, 256> valid{};
    constexpr PackedPairs() {
        for (unsigned b = 0; b < 256; ++b) {
            // A nibble above 9 yields a character that is no digit here, so valid has to be
            // consulted before the pair is used.
            digits[b] = {static_cast<char>('0' + (b >> 4)), static_cast<char>('0' + (b & 0x0F))};
            valid[b] = (b >> 4) <= 9 && (b & 0x0F) <= 9;
        }
    }
};
constexpr PackedPairs kPackedPairs;

// Digits of a field up to this many bytes go through a buffer on the stack;
// longer fields (never those of a valid descriptor) through the heap.
constexpr std::size_t kStackDigits = 128;

// Decodes two digits per byte, with the sign in the low nibble of the last byte. For example, 12
// 34 5D with precision 5 and scale 2 gives "-123.45". The checks all come before digits_into, so a
// refused field leaves out untouched.
Result<void> packed_into(base::ByteSpan field, std::uint16_t precision, std::uint16_t scale, std::string& out) {
    if (field.empty() || (field.back() & 0x0F) < 0xA)
        return std::unexpected(protocol("invalid SQL packed decimal sign"));
    // Of the sign nibbles A to F, B and D mean negative and the other four positive.
    const unsigned sign = field.back() & 0x0F;
    const bool negative = sign == 0xB || sign == 0xD;
    // Digit nibbles: all but the sign, and without the leading pad nibble of
    // an even precision.
    std::size_t count = field.size() * 2 - 1;
    // The digit nibbles of a packed field are odd in number, so an even precision leaves one spare
    // at the front. With precision 4, the bytes 01 23 4F hold five digit nibbles, the first of
    // which must be zero and is not counted.
    const bool padded = precision % 2 == 0;
    if (padded) {
        if ((field[0] >> 4) != 0) return std::unexpected(protocol("invalid SQL packed decimal leading padding"));
        --count;
    }
    // Ties the field width to the precision and keeps scale within the digits, as digits_into
    // requires.
    if (count != precision || scale > precision) return std::unexpected(protocol("invalid SQL packed decimal digits"));
    std::array<char, kStackDigits> stack;
    std::string heap;
    char* digits = stack.data();
    if (field.size() * 2 > stack.size()) {
        heap.resize(field.size() * 2);
        digits = heap.data();
    }
    // Stops before the last byte: its low nibble is the sign, which the pair table would mark as
    // invalid. Its single digit is checked and stored after the loop.
    for (std::size_t i = 0; i + 1 < field.size(); ++i) {
        if (!kPackedPairs.valid[field[i]]) return std::unexpected(protocol("invalid SQL packed decimal digits"));
        std::memcpy(digits + 2 * i, kPackedPairs.digits[field[i]].data(), 2);
    }
    if ((field.back() >> 4) > 9) return std::unexpected(protocol("invalid SQL packed decimal digits"));
    digits[2 * (field.size() - 1)] = static_cast<char>('0' + (field.back() >> 4));
    // The pad digit was written to the buffer with the others, so the view starts one character
    // later when there is one.
    const std::string_view all(digits + (padded ? 1 : 0), count);
    digits_into(all, scale, negative, out);
    return {};
}

// Takes one digit from the low nibble of each byte and the sign from the high nibble of the last.
// For example, F1 F2 D3 with precision 3 and scale 1 gives "-12.3".
Result<void> zoned_into(base::ByteSpan field, std::uint16_t precision, std::uint16_t scale, std::string& out) {
    if (field.empty() || field.size() != precision || scale > precision)
        return std::unexpected(protocol("SQL zoned decimal width differs from its precision"));
    const unsigned sign = field.back() >> 4;
    if (sign < 0xA) return std::unexpected(protocol("invalid SQL zoned decimal sign"));
    std::array<char, kStackDigits> stack;
    std::string heap;
    char* digits = stack.data();
    if (field.size() > stack.size()) {
        heap.resize(field.size());
        digits = heap.data();
    }
    for (std::size_t i = 0; i < field.size(); ++i) {
        if ((field[i] & 0x0F) > 9) return std::unexpected(protocol("invalid SQL zoned decimal digit"));
        digits[i] = static_cast<char>('0' + (field[i] & 0x0F));
    }
    digits_into(std::string_view(digits, field.size()), scale, sign == 0xB || sign == 0xD, out);
    return {};
}

// The characters of a single-byte CCSID as UTF-8, one entry per byte: rows
// of text are decoded by table into the storage of the previous row.
struct Utf8Table {
    // Four bytes are enough for one UTF-8 character, and the fixed entry size lets the decoder
    // copy an entry without looking at its length first.
    std::array<std::array<char, 4>, 256> utf8{};
    std::array<std::uint8_t, 256> length{};
};

// Every single-byte table kind, built once.
const std::vector<Utf8Table>& utf8_tables() {
    static const auto tables = [] {
        std::vector<Utf8Table> out;
        for (unsigned kind = 0; kind <= 0xFF; ++kind) {
            auto points = zezuz::ccsid::ccsid_table_for_kind(static_cast<std::uint8_t>(kind));
            // Stops at the first kind without a 256-entry table instead of skipping it, so that a
            // table's position in the vector stays equal to its kind number. utf8_table_for
            // indexes by kind and depends on this.
            if (!points || points->size() != 256) break;
            Utf8Table& table = out.emplace_back();
            for (std::size_t b = 0; b < 256; ++b) {
                std::string form;
                zezuz::ccsid::append_utf8(form, (*points)[b]);
                std::copy(form.begin(), form.end(), table.utf8[b].begin());
                table.length[b] = static_cast<std::uint8_t>(form.size());
            }
        }
        return out;
    }();
    return tables;
}

// The table of a single-byte CCSID, none for the others. The last CCSID
// asked is remembered per thread: a column's rows all ask the same one.
const Utf8Table* utf8_table_for(std::uint16_t ccsid) {
    thread_local std::uint16_t last_ccsid = 0;
    // The pointer can be kept because the vector it points into is static and is not changed after
    // it is built.
    thread_local const Utf8Table* last_table = nullptr;
    // Zero is also the initial value of last_ccsid, so it is looked up afresh; otherwise the first
    // request for CCSID 0 would return the initial null without a lookup. A null result for
    // another CCSID is remembered like a table.
    if (ccsid != last_ccsid || ccsid == 0) {
        const auto kind = zezuz::ccsid::ccsid_table_kind(ccsid);
        const auto& tables = utf8_tables();
        last_table = kind && *kind < tables.size() ? &tables[*kind] : nullptr;
        last_ccsid = ccsid;
    }
    return last_table;
}

}  // namespace

// Replaces the contents of out and keeps its storage where a table exists. Other CCSIDs go through
// the general converter, and if that fails out is left as it was.
bool decode_ccsid_into(base::ByteSpan bytes, std::uint16_t ccsid, std::string& out) {
    if (const Utf8Table* table = utf8_table_for(ccsid)) {
        // Makes room for the longest possible result, four bytes per input byte. The loop copies a
        // full four-byte entry but advances by its real length, so the next entry overwrites the
        // surplus. Before byte i the write position is at most 4 * i, which keeps the copy inside
        // the buffer. The final resize cuts off what is left over.
        out.resize(bytes.size() * 4);
        char* w = out.data();
        for (const std::uint8_t b : bytes) {
            std::memcpy(w, table->utf8[b].data(), 4);
            w += table->length[b];
        }
        out.resize(static_cast<std::size_t>(w - out.data()));
        return true;
    }
    auto text = zezuz::ccsid::decode(bytes, ccsid);
    if (!text) return false;
    out = std::move(*text);
    return true;
}

namespace {

Result<void> decode_text_into(base::ByteSpan bytes, const SqlColumnDescriptor& d, std::string& out) {
    if (!decode_ccsid_into(bytes, converter_ccsid(d), out))
        return std::unexpected(data("SQL text value could not be decoded losslessly"));
    // The check has to follow the conversion, since the UTF-16 route accepts surrogate pairs and
    // turns them into four-byte characters. On this error out already holds the decoded text.
    if (d.ccsid == 13488 && has_supplementary(out))
        return std::unexpected(protocol("SQL UCS-2 result contains surrogate pairs"));
    return {};
}

Result<SqlValue> decode_fixed_scalar(base::ByteSpan field, SqlType type) {
    struct Fixed {
        std::size_t width;
        Kind kind;
        std::string_view error;
    };
    // The first switch sets width, kind and error text, so that one width check covers the types
    // before the second switch reads the bytes. Types not named fall to DECFLOAT34, so callers
    // must pass fixed scalar types only.
    Fixed f{};
    switch (type) {
        case SqlType::int16:
            f = {2, Kind::Int16, "invalid SMALLINT width"};
            break;
        case SqlType::int32:
            f = {4, Kind::Int32, "invalid INTEGER width"};
            break;
        case SqlType::int64:
            f = {8, Kind::Int64, "invalid BIGINT width"};
            break;
        case SqlType::float32:
            f = {4, Kind::Float32, "invalid REAL width"};
            break;
        case SqlType::float64:
            f = {8, Kind::Float64, "invalid DOUBLE width"};
            break;
        case SqlType::decfloat16:
            f = {8, Kind::Decfloat16, "invalid DECFLOAT16 width"};
            break;
        default:
            f = {16, Kind::Decfloat34, "invalid DECFLOAT34 width"};
            break;
    }
    if (field.size() != f.width) return std::unexpected(protocol(f.error));
    switch (type) {
        case SqlType::int16:
            // Narrowing to the signed type of the column's width restores the sign: FF FE is read
            // as 65534 and becomes -2. Without the cast it would stay positive.
            return SqlValue::of_integer(f.kind, static_cast<std::int16_t>(big_endian(field)));
        case SqlType::int32:
            return SqlValue::of_integer(f.kind, static_cast<std::int32_t>(big_endian(field)));
        case SqlType::int64:
            return SqlValue::of_integer(f.kind, static_cast<std::int64_t>(big_endian(field)));
        case SqlType::decfloat34:
            return SqlValue::of_bits(f.kind, (static_cast<unsigned __int128>(big_endian(field.subspan(0, 8))) << 64) |
                                                 big_endian(field.subspan(8, 8)));
        default:
            // Floating-point values are kept as their raw bit pattern, not converted to a number,
            // so encoding them again gives the same bytes.
            return SqlValue::of_bits(f.kind, big_endian(field));
    }
}

// The inverse of big_endian, for widths up to 16: the most significant byte comes first, so 0x0102
// at width 2 becomes 01 02. Bits above the width are dropped.
Bytes be_bytes(unsigned __int128 v, std::size_t width) {
    Bytes out(width);
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    return out;
}

// The kind of value a marker of `type` takes.
Kind value_kind_for(SqlType type) {
    switch (type) {
        case SqlType::int16:
            return Kind::Int16;
        case SqlType::int32:
            return Kind::Int32;
        case SqlType::int64:
            return Kind::Int64;
        case SqlType::float32:
            return Kind::Float32;
        case SqlType::float64:
            return Kind::Float64;
        case SqlType::decfloat16:
            return Kind::Decfloat16;
        case SqlType::decfloat34:
            return Kind::Decfloat34;
        case SqlType::boolean:
            return Kind::Boolean;
        case SqlType::decimal:
            return Kind::Decimal;
        case SqlType::date:
            return Kind::Date;
        case SqlType::time:
            return Kind::Time;
        case SqlType::timestamp:
            return Kind::Timestamp;
        case SqlType::graphic:
        case SqlType::vargraphic:
        case SqlType::datalink:
        case SqlType::char_:
        case SqlType::varchar:
            return Kind::Text;
        case SqlType::rowid:
        case SqlType::binary:
        case SqlType::varbinary:
            return Kind::Binary;
        default:
            return Kind::Array;  // LOB markers take no value
    }
}

Result<Bytes> encode_text(std::string_view text, const SqlColumnDescriptor& m) {
    // The limit applies to the UTF-8 input, before the conversion does any work. Whether the
    // converted bytes fit the marker is decided later in encode_sized.
    if (text.size() > kMaxTextParameter) return std::unexpected(invalid("SQL text parameter exceeds its input limit"));
    if (m.ccsid == 13488 && has_supplementary(text))
        return std::unexpected(invalid("SQL UCS-2 parameter contains a supplementary character"));
    auto encoded = zezuz::ccsid::encode(text, converter_ccsid(m));
    if (!encoded) return std::unexpected(data("SQL text parameter is unrepresentable in the marker CCSID"));
    return std::move(*encoded);
}

// Fits already encoded bytes to the marker's full width. Varying types get a two-byte length
// prefix and zero fill behind the data; fixed types are padded with their own fill unit. Data that
// is too long is refused, not cut.
Result<Bytes> encode_sized(Bytes bytes, const SqlColumnDescriptor& m) {
    const std::size_t n = bytes.size();
    const std::size_t width = m.byteLength;
    switch (m.dataType) {
        case SqlType::vargraphic:
        case SqlType::rowid:
        case SqlType::datalink:
        case SqlType::varchar:
        case SqlType::varbinary: {
            // The width includes the two prefix bytes, so a 10-byte field takes at most 8 bytes of
            // data. Testing width < 2 first keeps the subtraction from wrapping.
            if (width < 2 || n > width - 2 || n >= 65536)
                return std::unexpected(invalid("SQL varying parameter exceeds its native byte width"));
            std::size_t prefix = n;
            // Here the prefix counts 16-bit units: six bytes of data get the prefix 3. An odd byte
            // count has no such length and is refused.
            if (varying_graphic_code(m.type_code())) {
                if (n % 2 != 0)
                    return std::unexpected(invalid("SQL varying graphic parameter has an incomplete 16-bit unit"));
                prefix = n / 2;
            }
            Bytes field(width, 0);
            field[0] = static_cast<std::uint8_t>(prefix >> 8);
            field[1] = static_cast<std::uint8_t>(prefix);
            std::copy(bytes.begin(), bytes.end(), field.begin() + 2);
            return field;
        }
        default: {
            if (n > width) return std::unexpected(invalid("SQL fixed parameter exceeds its native byte width"));
            // Binary data is filled with zero bytes, and other fixed types with a space in the
            // marker's own encoding. In CCSID 37, "ABC" at width 5 becomes C1 C2 C3 40 40.
            Bytes pad{0};
            if (m.dataType != SqlType::binary) {
                auto space = zezuz::ccsid::encode(" ", converter_ccsid(m));
                if (!space) return std::unexpected(invalid("SQL marker space could not be encoded"));
                pad = std::move(*space);
            }
            // A space may take more than one byte, as the two in UTF-16. The gap has to be a whole
            // number of spaces; otherwise the loop below would run past the width.
            if (pad.empty() || (width - n) % pad.size() != 0)
                return std::unexpected(invalid("SQL fixed parameter padding does not fit its native encoding"));
            while (bytes.size() < width) bytes.insert(bytes.end(), pad.begin(), pad.end());
            return bytes;
        }
    }
}

}  // namespace

// Decodes into a fresh value, so a failure part of the way leaves nothing half-written for the
// caller to see.
Result<SqlValue> decode_native_value(base::ByteSpan field, const SqlColumnDescriptor& d) {
    SqlValue value;
    if (auto done = decode_native_value_into(field, d, value); !done) return std::unexpected(std::move(done.error()));
    return value;
}

// Decodes one field into a value the caller may reuse. After an error out is not to be relied on:
// several branches set the kind before the bytes have been checked.
Result<void> decode_native_value_into(base::ByteSpan field, const SqlColumnDescriptor& d, SqlValue& out) {
    if (field.size() != d.byteLength) return std::unexpected(protocol("SQL value byte width mismatch"));
    // The value holds only what its kind uses, so it equals a freshly
    // decoded one; a text keeps its storage for the next row.
    const auto reset = [&out](Kind kind) { out.kind = kind; };
    switch (d.dataType) {
        case SqlType::int16:
        case SqlType::int32:
        case SqlType::int64:
        case SqlType::float32:
        case SqlType::float64:
        case SqlType::decfloat16:
        case SqlType::decfloat34: {
            auto value = decode_fixed_scalar(field, d.dataType);
            if (!value) return std::unexpected(std::move(value.error()));
            reset(value->kind);
            out = std::move(*value);
            return {};
        }
        case SqlType::boolean:
            // The accepted bytes F0 and F1 are the EBCDIC digits 0 and 1; other bytes are an error
            // and are not read as true.
            if (field.size() != 1 || (field[0] != 0xF0 && field[0] != 0xF1))
                return std::unexpected(protocol("invalid canonical SQL BOOLEAN value"));
            reset(Kind::Boolean);
            out.set_integer(field[0] == 0xF1 ? 1 : 0);
            return {};
        case SqlType::char_:
        case SqlType::graphic:
            reset(Kind::Text);
            return decode_text_into(field, d, out.text_storage());
        case SqlType::varchar:
        case SqlType::datalink:
        case SqlType::vargraphic:
        case SqlType::varbinary:
        case SqlType::rowid: {
            // VARBINARY and ROWID share the length prefix with the text types, but their bytes are
            // copied without a CCSID conversion.
            const bool text = d.dataType != SqlType::varbinary && d.dataType != SqlType::rowid;
            if (field.size() < 2) return std::unexpected(protocol("truncated varying SQL prefix"));
            // The dereference relies on the size check above, which ensures that the two prefix
            // bytes exist.
            std::size_t length = *base::load_u16_at(field, 0);
            // The prefix counts 16-bit units for these codes, so a prefix of 3 means six bytes and
            // needs a field of at least eight. What lies behind the body is ignored as fill.
            if (varying_graphic_code(d.type_code())) length *= 2;
            if (length + 2 > field.size())
                return std::unexpected(protocol("SQL varying length exceeds the native field width"));
            const auto body = field.subspan(2, length);
            if (text) {
                reset(Kind::Text);
                return decode_text_into(body, d, out.text_storage());
            }
            reset(Kind::Binary);
            out.bytes_storage().assign(body.begin(), body.end());
            return {};
        }
        case SqlType::binary:
            reset(Kind::Binary);
            out.bytes_storage().assign(field.begin(), field.end());
            return {};
        case SqlType::decimal: {
            reset(Kind::Decimal);
            // The SQL type code, not the data type, tells the two decimal layouts apart: 488 is
            // read as zoned, the rest as packed. encode_parameter_value makes the same choice, and
            // the two must stay in step.
            return d.type_code() == 488 ? zoned_into(field, d.precision, d.scale, out.text_storage())
                                        : packed_into(field, d.precision, d.scale, out.text_storage());
        }
        case SqlType::date:
        case SqlType::time:
        case SqlType::timestamp:
            return temporal::decode_temporal_field_into(field, d, out);
        case SqlType::clob:
        case SqlType::dbclob:
        case SqlType::xml:
        case SqlType::blob: {
            auto value = lob::decode_lob_field(field, d);
            if (!value) return std::unexpected(std::move(value.error()));
            out = std::move(*value);
            return {};
        }
    }
    return std::unexpected(protocol("SQL value byte width mismatch"));
}

Result<std::string> decode_packed_decimal(base::ByteSpan field, std::uint16_t precision, std::uint16_t scale) {
    std::string text;
    if (auto done = packed_into(field, precision, scale, text); !done) return std::unexpected(std::move(done.error()));
    return text;
}

Result<std::string> decode_zoned_decimal(base::ByteSpan field, std::uint16_t precision, std::uint16_t scale) {
    std::string text;
    if (auto done = zoned_into(field, precision, scale, text); !done) return std::unexpected(std::move(done.error()));
    return text;
}

// Accepts an optional minus, at least one integer digit and, after a dot, at least one fraction
// digit. "-0.50" gives negative, "0" and "50", while "+1", ".5", "5." and "1e3" are refused. Zeros
// are kept as written.
Result<ExactDecimal> parse_exact_decimal(std::string_view text) {
    if (text.size() > kMaxDecimalText) return std::unexpected(invalid("SQL decimal literal exceeds its input limit"));
    const auto syntax = [] { return std::unexpected(invalid("SQL decimal requires a plain exact decimal string")); };
    ExactDecimal out;
    if (text.starts_with('-')) {
        out.negative = true;
        text.remove_prefix(1);
    }
    const auto dot = text.find('.');
    const std::string_view integer = text.substr(0, dot);
    if (integer.empty() || !std::ranges::all_of(integer, is_digit)) return syntax();
    out.integer_digits = integer;
    if (dot != std::string_view::npos) {
        // A second dot ends up in the fraction and fails the digit test there.
        const std::string_view fraction = text.substr(dot + 1);
        if (fraction.empty() || !std::ranges::all_of(fraction, is_digit)) return syntax();
        out.fraction_digits = fraction;
    }
    return out;
}

// Returns the digits with exactly scale of them as the fraction and the dot removed. "007.5000"
// with precision 5 and scale 2 becomes "750"; "1.234" with scale 2 is refused. The integer part is
// not filled up to the precision, so the encoders add the leading zeros. A zero with scale 0 gives
// an empty digit string.
Result<ScaledDigits> scale_decimal_digits(std::string_view text, std::uint16_t precision, std::uint16_t scale) {
    auto parsed = parse_exact_decimal(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    std::string& integer = parsed->integer_digits;
    // Leading zeros are dropped before the size check so that they do not count against the
    // precision; an integer part of zeros becomes empty.
    integer.erase(
        0, integer.find_first_not_of('0') == std::string::npos ? integer.size() : integer.find_first_not_of('0'));
    std::string& fraction = parsed->fraction_digits;
    while (fraction.size() > scale && fraction.back() == '0') fraction.pop_back();
    // Testing scale > precision first guards the subtraction at the end, and the fraction test
    // guards the one in the append below.
    if (scale > precision || fraction.size() > scale || integer.size() > static_cast<std::size_t>(precision - scale))
        return std::unexpected(invalid("SQL decimal exceeds native precision or scale; rounding is not allowed"));
    fraction.append(scale - fraction.size(), '0');
    return ScaledDigits{parsed->negative, integer + fraction};
}

Result<Bytes> encode_packed_decimal(std::string_view text, std::uint16_t precision, std::uint16_t scale) {
    auto scaled = scale_decimal_digits(text, precision, scale);
    if (!scaled) return std::unexpected(std::move(scaled.error()));
    // Room for the digits and the sign nibble, rounded up to whole bytes: precisions 4 and 5 both
    // take three bytes.
    const std::size_t width = precision / 2u + 1;
    // Zero nibbles on the left fill the unused digits and the pad of an even precision. "-7.5"
    // with precision 5 and scale 2 has the digits "750", so two zeros go in front and the bytes
    // are 00 75 0D.
    std::string nibbles(2 * width - 1 - scaled->digits.size(), 0);
    for (char c : scaled->digits) nibbles.push_back(static_cast<char>(c - '0'));
    // The parser keeps the minus of "-0.00", so the sign is tested against the digits here; zero
    // is written with the positive sign F.
    const bool nonzero = scaled->digits.find_first_not_of('0') != std::string::npos;
    nibbles.push_back(scaled->negative && nonzero ? 0xD : 0xF);
    Bytes out(width);
    for (std::size_t i = 0; i < width; ++i)
        out[i] = static_cast<std::uint8_t>((nibbles[2 * i] << 4) | nibbles[2 * i + 1]);
    return out;
}

Result<Bytes> encode_zoned_decimal(std::string_view text, std::uint16_t precision, std::uint16_t scale) {
    auto scaled = scale_decimal_digits(text, precision, scale);
    if (!scaled) return std::unexpected(std::move(scaled.error()));
    // Starts with a zoned zero for each digit missing on the left. "-7.5" with precision 4 and
    // scale 1 becomes F0 F0 F7 D5.
    Bytes out(precision - scaled->digits.size(), 0xF0);
    for (char c : scaled->digits) out.push_back(static_cast<std::uint8_t>(0xF0 | (c - '0')));
    const bool nonzero = scaled->digits.find_first_not_of('0') != std::string::npos;
    // The sign replaces the zone of the last digit. A nonzero value has at least one digit, so
    // back() has a byte to work on.
    if (scaled->negative && nonzero) out.back() = static_cast<std::uint8_t>(0xD0 | (out.back() & 0x0F));
    return out;
}

// Turns a value into the marker's native bytes. Kinds have to match exactly, with no widening: an
// Int16 value is refused by an INTEGER marker.
Result<Bytes> encode_parameter_value(const SqlValue& value, const SqlColumnDescriptor& m) {
    if (value.kind == Kind::Null) {
        if (!m.nullable) return std::unexpected(invalid("NULL cannot bind to a non-nullable SQL marker"));
        // NULL still fills the marker's full width, with zeros. The bytes alone do not tell it
        // from an integer zero, so the caller has to convey the null state separately.
        return Bytes(m.byteLength, 0);
    }
    if (value.kind != value_kind_for(m.dataType))
        return std::unexpected(invalid("SQL parameter type does not match its native marker descriptor"));
    // Compares the encoded size with the descriptor, so a marker whose byteLength disagrees with
    // its type is refused and does not shift the data that follows.
    const auto fixed = [&](Bytes bytes) -> Result<Bytes> {
        if (bytes.size() != m.byteLength)
            return std::unexpected(invalid("SQL parameter byte width differs from its descriptor"));
        return bytes;
    };
    switch (m.dataType) {
        case SqlType::int16:
            // The unsigned cast keeps the two's complement bits: -2 becomes FF FE, which
            // decode_fixed_scalar reads back as -2.
            return fixed(be_bytes(static_cast<std::uint16_t>(value.integer()), 2));
        case SqlType::int32:
            return fixed(be_bytes(static_cast<std::uint32_t>(value.integer()), 4));
        case SqlType::int64:
            return fixed(be_bytes(static_cast<std::uint64_t>(value.integer()), 8));
        case SqlType::float32:
            return fixed(be_bytes(value.bits(), 4));
        case SqlType::float64:
        case SqlType::decfloat16:
            return fixed(be_bytes(value.bits(), 8));
        case SqlType::decfloat34:
            return fixed(be_bytes(value.bits(), 16));
        case SqlType::boolean:
            return fixed(Bytes{static_cast<std::uint8_t>(value.integer() ? 0xF1 : 0xF0)});
        case SqlType::decimal:
            return m.type_code() == 488 ? encode_zoned_decimal(value.text(), m.precision, m.scale)
                                        : encode_packed_decimal(value.text(), m.precision, m.scale);
        case SqlType::date:
        case SqlType::time:
        case SqlType::timestamp:
            return temporal::encode_temporal_parameter(value.text(), m);
        case SqlType::rowid:
        case SqlType::binary:
        case SqlType::varbinary:
            if (value.bytes().size() > kMaxBinaryParameter)
                return std::unexpected(invalid("SQL binary parameter exceeds 64 KiB"));
            return encode_sized(value.bytes(), m);
        default: {
            // Text is converted first and sized afterwards, because the marker's width counts
            // bytes in its own CCSID, not UTF-8 bytes.
            auto encoded = encode_text(value.text(), m);
            if (!encoded) return std::unexpected(std::move(encoded.error()));
            return encode_sized(std::move(*encoded), m);
        }
    }
}

}  // namespace devoro::sql::codec
