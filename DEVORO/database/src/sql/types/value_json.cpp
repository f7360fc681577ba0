/*
 * Turns tagged JSON objects into SqlValue objects and refuses input outside a narrow accepted
 * form. value_from_json drives the work: it reads the type tag, checks the object's members, then
 * passes the payload to the reader for that tag. Arrays come back through it once:
 * read_array_elements bounds the count, and array_elements_from_json calls value_from_json for
 * each element after turning away nested arrays. Failures travel up as error values, and no state
 * is kept between calls.
 */
#include "DEVORO/database/src/sql/types/value_json.hpp"

#include "DEVORO/database/src/sql/codec/codec.hpp"
#include "DEVORO/database/src/sql/floating/floating.hpp"
#include "DEVORO/database/src/sql/temporal/temporal.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <charconv>
#include <limits>

namespace devoro::sql::types {
namespace {

// Returns a bare std::unexpected rather than a Result, so the same helper fits functions with
// different value types.
std::unexpected<ZezuzError> refused(std::string_view message) {
    return std::unexpected(new_zezuz_error(ErrorCategory::InvalidInput, std::string(message)));
}

// Gives the 6-bit value of a base64 character, for example 'b' is 1 + 26 = 27. The -1 also covers
// '=', so decode_base64 has to handle padding before it calls here.
int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A JSON integer (never a number written with a fraction or exponent) within
// [low, high].
std::optional<std::int64_t> bounded_integer(const boost::json::value& v, std::int64_t low, std::int64_t high) {
    if (!v.is_int64()) return std::nullopt;  // uint64 only holds values above INT64_MAX
    const std::int64_t n = v.get_int64();
    if (n < low || n > high) return std::nullopt;
    return n;
}

Result<SqlValue> int64_from_json(const boost::json::value* v) {
    // The longest int64 text, -9223372036854775808, has exactly 20 characters, so the size limit
    // turns away no valid number.
    if (v == nullptr || !v->is_string() || v->get_string().size() > kMaxInt64TextBytes) {
        return refused("int64 SQL values require an exact string");
    }
    const std::string_view text = v->get_string();
    std::size_t digits_from = 0;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) digits_from = 1;
    // Catches both the empty text (0 == 0) and a lone sign (1 == 1). The read of text[0] further
    // down relies on this return.
    if (digits_from == text.size()) return refused("invalid int64 SQL value");
    for (std::size_t i = digits_from; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return refused("invalid int64 SQL value");
    }
    // from_chars takes no plus sign; the digits after it are read alone and
    // the text is refused below as not canonical.
    std::int64_t n = 0;
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), n);
    // The digits are known to be good by now, so what fails here is the range: 9223372036854775808
    // is one too many and sets ec.
    if (ec != std::errc{} || end != text.data() + text.size()) return refused("invalid int64 SQL value");
    // Writing the number back and comparing leaves one spelling for each value. "007" comes back
    // as "7", "-0" as "0" and "+5" as "5", so all three are refused.
    if (std::to_string(n) != text) return refused("int64 SQL string must be canonical");
    return SqlValue::of_integer(SqlValue::Kind::Int64, n);
}

Result<SqlValue> binary_from_json(const boost::json::value* v, const boost::json::value* encoding) {
    // The character limit is the byte limit in base64: 65,536 bytes need 21,846 groups of four,
    // which is 87,384 characters. It is tested before decoding, so an oversized text costs no
    // allocation here.
    if (v == nullptr || !v->is_string() || v->get_string().size() > kMaxBinaryValueChars) {
        return refused("invalid binary SQL value length");
    }
    if (encoding == nullptr || !encoding->is_string() || encoding->get_string() != "base64") {
        return refused("SQL binary encoding must be base64");
    }
    auto bytes = decode_base64(v->get_string());
    if (!bytes) return refused("invalid SQL binary base64");
    // Still needed after the character limit, because 21,846 unpadded groups decode to 65,538
    // bytes, two more than allowed.
    if (bytes->size() > kMaxBinaryValueBytes) return refused("SQL binary value exceeds 64 KiB");
    return SqlValue::of_bytes(std::move(*bytes));
}

Result<SqlValue> floating_from_json(const boost::json::value* v, SqlValue::Kind kind) {
    if (v == nullptr || !v->is_string()) return refused("SQL floating value requires an exact string");
    // Two flags select one of four formats: Float32 is neither decimal nor wide, Float64 is only
    // wide, Decfloat16 is only decimal and Decfloat34 is both. Any other kind would be read as
    // Float32, so callers must pass one of these four.
    const bool decimal = kind == SqlValue::Kind::Decfloat16 || kind == SqlValue::Kind::Decfloat34;
    const bool wide = kind == SqlValue::Kind::Float64 || kind == SqlValue::Kind::Decfloat34;
    auto pattern = floating::parse_exact_float(v->get_string(), decimal, wide);
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    return SqlValue::of_bits(kind, *pattern);
}

// kind labels the resulting value while type selects the rules for the text, so a caller must pass
// a matching pair.
Result<SqlValue> temporal_from_json(const boost::json::value* v, SqlValue::Kind kind, SqlType type) {
    if (v == nullptr || !v->is_string() || v->get_string().size() > kMaxTemporalValueBytes) {
        return refused("SQL temporal value requires a bounded string");
    }
    std::string text(v->get_string());
    // The parse serves only as a check. Its result is dropped and the value is built from the text
    // as it was received.
    if (auto checked = temporal::parse_temporal(text, type); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return SqlValue::of_text(kind, std::move(text));
}

}  // namespace

// Works through groups of four characters, packing each into a 24-bit number and taking up to
// three bytes from it. "TWE=" has digits 19, 22, 4 and a padding zero, which make 0x4D6100 and
// give the bytes 4D 61. An empty text yields an empty vector, not none.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int d[4];
        std::size_t padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding only at the end of the last group, and only in its
                // last one or two places.
                if (!last || k < 2) return std::nullopt;
                ++padding;
                d[k] = 0;
                continue;
            }
            // Once a '=' has been seen, a digit in the same group is an error, as in "AB=C".
            if (padding != 0) return std::nullopt;
            d[k] = base64_digit(c);
            if (d[k] < 0) return std::nullopt;
        }
        const std::uint32_t n = (std::uint32_t(d[0]) << 18) | (std::uint32_t(d[1]) << 12) | (std::uint32_t(d[2]) << 6) |
                                std::uint32_t(d[3]);
        // Unused bits of a padded group must be zero.
        if (padding == 2 && (n & 0xFFFF) != 0) return std::nullopt;
        // Without this test several texts would decode to the same bytes. "TWF=" makes 0x4D6140,
        // whose low byte 0x40 would be dropped, leaving the same result as "TWE=".
        if (padding == 1 && (n & 0xFF) != 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        // A group gives three bytes less its padding count, so the second byte needs at most one
        // '=' and the third needs none.
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

Result<std::vector<SqlValue>> read_array_elements(const boost::json::value& elements) {
    // The limit on the number of elements is applied here and not in array_elements_from_json,
    // which takes a span of any length. A caller that goes there directly has to bound the count
    // itself.
    if (!elements.is_array() || elements.get_array().size() > kMaxArrayValues) {
        return refused("SQL array requires at most 256 explicit values");
    }
    return array_elements_from_json(elements.get_array());
}

Result<std::vector<SqlValue>> array_elements_from_json(std::span<const boost::json::value> elements) {
    std::vector<SqlValue> values;
    values.reserve(elements.size());
    for (const auto& element : elements) {
        // This test keeps the recursion to one level. value_from_json accepts the array tag, so
        // without it arrays could nest as deep as the JSON does. An element that is no object
        // passes by and is refused in value_from_json.
        if (element.is_object()) {
            const auto* type = element.get_object().if_contains("type");
            if (type != nullptr && type->is_string() && type->get_string() == "array") {
                return refused("nested SQL arrays are unsupported");
            }
        }
        auto value = value_from_json(element);
        if (!value) return std::unexpected(std::move(value.error()));
        values.push_back(std::move(*value));
    }
    return values;
}

Result<SqlValue> value_from_json(const boost::json::value& json) {
    using Kind = SqlValue::Kind;
    if (!json.is_object()) return refused("SQL value must be a tagged object");
    const auto& object = json.get_object();
    const auto* type_member = object.if_contains("type");
    if (type_member == nullptr || !type_member->is_string()) return refused("SQL value requires a type");
    const std::string_view type = type_member->get_string();

    // The shape is checked before any payload is looked at.
    const std::size_t expected_members = type == "null" ? 1 : type == "binary" ? 3 : 2;
    // An unknown tag is held to two members as well, so it reaches the refusal at the end of the
    // function only when its shape is right.
    if (object.size() != expected_members) return refused("unexpected SQL value fields");
    // Keys in a JSON object are unique, so the right count together with permitted names settles
    // which members exist: null has only its type, binary has all three, and the others have type
    // and value.
    for (const auto& member : object) {
        const std::string_view key = member.key();
        if (key != "type" && key != "value" && key != "encoding") return refused("unexpected SQL value fields");
        if (key == "encoding" && type != "binary") return refused("unexpected SQL value fields");
    }
    const auto* v = object.if_contains("value");
    const auto* encoding = object.if_contains("encoding");

    if (type == "null") return SqlValue::null();
    if (type == "text") {
        if (v == nullptr || !v->is_string() || v->get_string().size() > kMaxTextValueBytes) {
            return refused("SQL text value exceeds its limit or is not text");
        }
        return SqlValue::of_text(Kind::Text, std::string(v->get_string()));
    }
    if (type == "date") return temporal_from_json(v, Kind::Date, SqlType::date);
    if (type == "time") return temporal_from_json(v, Kind::Time, SqlType::time);
    if (type == "timestamp") return temporal_from_json(v, Kind::Timestamp, SqlType::timestamp);
    if (type == "array") {
        if (v == nullptr) return refused("SQL array requires at most 256 explicit values");
        auto elements = read_array_elements(*v);
        if (!elements) return std::unexpected(std::move(elements.error()));
        return SqlValue::of_elements(std::move(*elements));
    }
    // Both widths share one branch and differ in limits and kind. The number 40000 is above 32767
    // and fails as int16, but passes as int32.
    if (type == "int16" || type == "int32") {
        const bool narrow = type == "int16";
        const auto low = narrow ? std::numeric_limits<std::int16_t>::min() : std::numeric_limits<std::int32_t>::min();
        const auto high = narrow ? std::numeric_limits<std::int16_t>::max() : std::numeric_limits<std::int32_t>::max();
        const auto n = v == nullptr ? std::nullopt : bounded_integer(*v, low, high);
        if (!n) return refused(narrow ? "invalid int16 SQL value" : "invalid int32 SQL value");
        return SqlValue::of_integer(narrow ? Kind::Int16 : Kind::Int32, *n);
    }
    // Unlike the two narrower integers, which take only JSON numbers, int64 takes only a string.
    if (type == "int64") return int64_from_json(v);
    if (type == "binary") return binary_from_json(v, encoding);
    if (type == "boolean") {
        if (v == nullptr || !v->is_bool()) return refused("SQL boolean requires true or false");
        return SqlValue::of_boolean(v->get_bool());
    }
    if (type == "float32") return floating_from_json(v, Kind::Float32);
    if (type == "float64") return floating_from_json(v, Kind::Float64);
    if (type == "decfloat16") return floating_from_json(v, Kind::Decfloat16);
    if (type == "decfloat34") return floating_from_json(v, Kind::Decfloat34);
    if (type == "decimal") {
        if (v == nullptr || !v->is_string()) return refused("decimal SQL values require an exact string");
        // As with temporal values, the parse is only a check, and the value is built from the text
        // as received.
        if (auto checked = codec::parse_exact_decimal(v->get_string()); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        return SqlValue::of_text(Kind::Decimal, std::string(v->get_string()));
    }
    return refused("unsupported SQL value type");
}

}  // namespace devoro::sql::types
