#include "DEVORO/database/src/sql/codec/codec.hpp"

#include "DEVORO/database/src/sql/temporal/temporal.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace devoro::sql::codec {
namespace {

using Kind = SqlValue::Kind;
using Bytes = std::vector<std::uint8_t>;

ZezuzError protocol(std::string_view m) { return new_zezuz_error(ErrorCategory::Protocol, std::string(m)); }
ZezuzError invalid(std::string_view m) { return new_zezuz_error(ErrorCategory::InvalidInput, std::string(m)); }
ZezuzError data(std::string_view m) { return new_zezuz_error(ErrorCategory::Data, std::string(m)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a UTF-8 text holds a character above U+FFFF.
bool has_supplementary(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
}

bool graphic_class(SqlType t) { return t == SqlType::graphic || t == SqlType::vargraphic; }

// The converter CCSID of a text field: UCS-2 graphic fields go through UTF-16.
std::uint16_t converter_ccsid(const SqlColumnDescriptor& d) {
    return d.ccsid == 13488 && (graphic_class(d.dataType) || d.dataType == SqlType::dbclob) ? 1200 : d.ccsid;
}

Result<std::string> decode_text(base::ByteSpan bytes, const SqlColumnDescriptor& d) {
    auto text = zezuz::ccsid::decode(bytes, converter_ccsid(d));
    if (!text) return std::unexpected(data("SQL text value could not be decoded losslessly"));
    if (d.ccsid == 13488 && has_supplementary(*text))
        return std::unexpected(protocol("SQL UCS-2 result contains surrogate pairs"));
    return std::move(*text);
}

bool varying_graphic_code(std::uint16_t code) { return code == 464 || code == 472; }

std::uint64_t big_endian(base::ByteSpan b) {
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    return v;
}

std::string digits_to_text(std::string_view digits, std::uint16_t scale, bool negative) {
    const std::size_t integer_count = digits.size() - scale;
    std::string_view integer = digits.substr(0, integer_count);
    const auto first = integer.find_first_not_of('0');
    integer = first == std::string_view::npos ? std::string_view("0") : integer.substr(first);
    const bool nonzero = digits.find_first_not_of('0') != std::string_view::npos;
    std::string out = negative && nonzero ? "-" : "";
    out += integer;
    if (scale != 0) {
        out += '.';
        out += digits.substr(integer_count);
    }
    return out;
}

Result<SqlValue> decode_varying(base::ByteSpan field, const SqlColumnDescriptor& d, bool text) {
    if (field.size() < 2) return std::unexpected(protocol("truncated varying SQL prefix"));
    std::size_t length = *base::load_u16_at(field, 0);
    if (text && varying_graphic_code(d.type_code())) length *= 2;
    if (length + 2 > field.size())
        return std::unexpected(protocol("SQL varying length exceeds the native field width"));
    const auto body = field.subspan(2, length);
    if (!text) return SqlValue::of_bytes(Bytes(body.begin(), body.end()));
    auto decoded = decode_text(body, d);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return SqlValue::of_text(Kind::Text, std::move(*decoded));
}

Result<SqlValue> decode_fixed_scalar(base::ByteSpan field, SqlType type) {
    struct Fixed {
        std::size_t width;
        Kind kind;
        std::string_view error;
    };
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
            return SqlValue::of_integer(f.kind, static_cast<std::int16_t>(big_endian(field)));
        case SqlType::int32:
            return SqlValue::of_integer(f.kind, static_cast<std::int32_t>(big_endian(field)));
        case SqlType::int64:
            return SqlValue::of_integer(f.kind, static_cast<std::int64_t>(big_endian(field)));
        case SqlType::decfloat34:
            return SqlValue::of_bits(f.kind, (static_cast<unsigned __int128>(big_endian(field.subspan(0, 8))) << 64) |
                                                 big_endian(field.subspan(8, 8)));
        default:
            return SqlValue::of_bits(f.kind, big_endian(field));
    }
}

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
    if (text.size() > kMaxTextParameter) return std::unexpected(invalid("SQL text parameter exceeds its input limit"));
    if (m.ccsid == 13488 && has_supplementary(text))
        return std::unexpected(invalid("SQL UCS-2 parameter contains a supplementary character"));
    auto encoded = zezuz::ccsid::encode(text, converter_ccsid(m));
    if (!encoded) return std::unexpected(data("SQL text parameter is unrepresentable in the marker CCSID"));
    return std::move(*encoded);
}

Result<Bytes> encode_sized(Bytes bytes, const SqlColumnDescriptor& m) {
    const std::size_t n = bytes.size();
    const std::size_t width = m.byteLength;
    switch (m.dataType) {
        case SqlType::vargraphic:
        case SqlType::rowid:
        case SqlType::datalink:
        case SqlType::varchar:
        case SqlType::varbinary: {
            if (width < 2 || n > width - 2 || n >= 65536)
                return std::unexpected(invalid("SQL varying parameter exceeds its native byte width"));
            std::size_t prefix = n;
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
            Bytes pad{0};
            if (m.dataType != SqlType::binary) {
                auto space = zezuz::ccsid::encode(" ", converter_ccsid(m));
                if (!space) return std::unexpected(invalid("SQL marker space could not be encoded"));
                pad = std::move(*space);
            }
            if (pad.empty() || (width - n) % pad.size() != 0)
                return std::unexpected(invalid("SQL fixed parameter padding does not fit its native encoding"));
            while (bytes.size() < width) bytes.insert(bytes.end(), pad.begin(), pad.end());
            return bytes;
        }
    }
}

}  // namespace

Result<SqlValue> decode_native_value(base::ByteSpan field, const SqlColumnDescriptor& d) {
    if (field.size() != d.byteLength) return std::unexpected(protocol("SQL value byte width mismatch"));
    switch (d.dataType) {
        case SqlType::int16:
        case SqlType::int32:
        case SqlType::int64:
        case SqlType::float32:
        case SqlType::float64:
        case SqlType::decfloat16:
        case SqlType::decfloat34:
            return decode_fixed_scalar(field, d.dataType);
        case SqlType::boolean:
            if (field.size() != 1 || (field[0] != 0xF0 && field[0] != 0xF1))
                return std::unexpected(protocol("invalid canonical SQL BOOLEAN value"));
            return SqlValue::of_boolean(field[0] == 0xF1);
        case SqlType::char_:
        case SqlType::graphic: {
            auto text = decode_text(field, d);
            if (!text) return std::unexpected(std::move(text.error()));
            return SqlValue::of_text(Kind::Text, std::move(*text));
        }
        case SqlType::varchar:
        case SqlType::datalink:
        case SqlType::vargraphic:
            return decode_varying(field, d, true);
        case SqlType::varbinary:
        case SqlType::rowid:
            return decode_varying(field, d, false);
        case SqlType::binary:
            return SqlValue::of_bytes(Bytes(field.begin(), field.end()));
        case SqlType::decimal: {
            auto text = d.type_code() == 488 ? decode_zoned_decimal(field, d.precision, d.scale)
                                             : decode_packed_decimal(field, d.precision, d.scale);
            if (!text) return std::unexpected(std::move(text.error()));
            return SqlValue::of_text(Kind::Decimal, std::move(*text));
        }
        case SqlType::date:
        case SqlType::time:
        case SqlType::timestamp:
            return temporal::decode_temporal_field(field, d);
        case SqlType::clob:
        case SqlType::dbclob:
        case SqlType::xml:
        case SqlType::blob:
            return lob::decode_lob_field(field, d);
    }
    return std::unexpected(protocol("SQL value byte width mismatch"));
}

Result<std::string> decode_packed_decimal(base::ByteSpan field, std::uint16_t precision, std::uint16_t scale) {
    std::string nibbles;
    for (auto b : field) {
        nibbles.push_back(static_cast<char>(b >> 4));
        nibbles.push_back(static_cast<char>(b & 0x0F));
    }
    if (nibbles.empty() || nibbles.back() < 0xA) return std::unexpected(protocol("invalid SQL packed decimal sign"));
    const bool negative = nibbles.back() == 0xB || nibbles.back() == 0xD;
    nibbles.pop_back();
    if (precision % 2 == 0) {
        if (nibbles.empty() || nibbles.front() != 0)
            return std::unexpected(protocol("invalid SQL packed decimal leading padding"));
        nibbles.erase(nibbles.begin());
    }
    if (nibbles.size() != precision || scale > precision ||
        !std::ranges::all_of(nibbles, [](char n) { return n >= 0 && n <= 9; }))
        return std::unexpected(protocol("invalid SQL packed decimal digits"));
    for (char& n : nibbles) n = static_cast<char>('0' + n);
    return digits_to_text(nibbles, scale, negative);
}

Result<std::string> decode_zoned_decimal(base::ByteSpan field, std::uint16_t precision, std::uint16_t scale) {
    if (field.empty() || field.size() != precision || scale > precision)
        return std::unexpected(protocol("SQL zoned decimal width differs from its precision"));
    const unsigned sign = field.back() >> 4;
    if (sign < 0xA) return std::unexpected(protocol("invalid SQL zoned decimal sign"));
    std::string digits;
    for (auto b : field) {
        if ((b & 0x0F) > 9) return std::unexpected(protocol("invalid SQL zoned decimal digit"));
        digits.push_back(static_cast<char>('0' + (b & 0x0F)));
    }
    return digits_to_text(digits, scale, sign == 0xB || sign == 0xD);
}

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
        const std::string_view fraction = text.substr(dot + 1);
        if (fraction.empty() || !std::ranges::all_of(fraction, is_digit)) return syntax();
        out.fraction_digits = fraction;
    }
    return out;
}

Result<ScaledDigits> scale_decimal_digits(std::string_view text, std::uint16_t precision, std::uint16_t scale) {
    auto parsed = parse_exact_decimal(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    std::string& integer = parsed->integer_digits;
    integer.erase(
        0, integer.find_first_not_of('0') == std::string::npos ? integer.size() : integer.find_first_not_of('0'));
    std::string& fraction = parsed->fraction_digits;
    while (fraction.size() > scale && fraction.back() == '0') fraction.pop_back();
    if (scale > precision || fraction.size() > scale || integer.size() > static_cast<std::size_t>(precision - scale))
        return std::unexpected(invalid("SQL decimal exceeds native precision or scale; rounding is not allowed"));
    fraction.append(scale - fraction.size(), '0');
    return ScaledDigits{parsed->negative, integer + fraction};
}

Result<Bytes> encode_packed_decimal(std::string_view text, std::uint16_t precision, std::uint16_t scale) {
    auto scaled = scale_decimal_digits(text, precision, scale);
    if (!scaled) return std::unexpected(std::move(scaled.error()));
    const std::size_t width = precision / 2u + 1;
    std::string nibbles(2 * width - 1 - scaled->digits.size(), 0);
    for (char c : scaled->digits) nibbles.push_back(static_cast<char>(c - '0'));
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
    Bytes out(precision - scaled->digits.size(), 0xF0);
    for (char c : scaled->digits) out.push_back(static_cast<std::uint8_t>(0xF0 | (c - '0')));
    const bool nonzero = scaled->digits.find_first_not_of('0') != std::string::npos;
    if (scaled->negative && nonzero) out.back() = static_cast<std::uint8_t>(0xD0 | (out.back() & 0x0F));
    return out;
}

Result<Bytes> encode_parameter_value(const SqlValue& value, const SqlColumnDescriptor& m) {
    if (value.kind == Kind::Null) {
        if (!m.nullable) return std::unexpected(invalid("NULL cannot bind to a non-nullable SQL marker"));
        return Bytes(m.byteLength, 0);
    }
    if (value.kind != value_kind_for(m.dataType))
        return std::unexpected(invalid("SQL parameter type does not match its native marker descriptor"));
    const auto fixed = [&](Bytes bytes) -> Result<Bytes> {
        if (bytes.size() != m.byteLength)
            return std::unexpected(invalid("SQL parameter byte width differs from its descriptor"));
        return bytes;
    };
    switch (m.dataType) {
        case SqlType::int16:
            return fixed(be_bytes(static_cast<std::uint16_t>(value.integer), 2));
        case SqlType::int32:
            return fixed(be_bytes(static_cast<std::uint32_t>(value.integer), 4));
        case SqlType::int64:
            return fixed(be_bytes(static_cast<std::uint64_t>(value.integer), 8));
        case SqlType::float32:
            return fixed(be_bytes(value.bits, 4));
        case SqlType::float64:
        case SqlType::decfloat16:
            return fixed(be_bytes(value.bits, 8));
        case SqlType::decfloat34:
            return fixed(be_bytes(value.bits, 16));
        case SqlType::boolean:
            return fixed(Bytes{static_cast<std::uint8_t>(value.integer ? 0xF1 : 0xF0)});
        case SqlType::decimal:
            return m.type_code() == 488 ? encode_zoned_decimal(value.text, m.precision, m.scale)
                                        : encode_packed_decimal(value.text, m.precision, m.scale);
        case SqlType::date:
        case SqlType::time:
        case SqlType::timestamp:
            return temporal::encode_temporal_parameter(value.text, m);
        case SqlType::rowid:
        case SqlType::binary:
        case SqlType::varbinary:
            if (value.bytes.size() > kMaxBinaryParameter)
                return std::unexpected(invalid("SQL binary parameter exceeds 64 KiB"));
            return encode_sized(value.bytes, m);
        default: {
            auto encoded = encode_text(value.text, m);
            if (!encoded) return std::unexpected(std::move(encoded.error()));
            return encode_sized(std::move(*encoded), m);
        }
    }
}

}  // namespace devoro::sql::codec
