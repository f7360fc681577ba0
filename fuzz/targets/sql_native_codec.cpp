// The SQL client's native-value codec (DEVORO) and host-sim's, against each
// other. The first byte picks a column shape (type, width, precision, scale,
// CCSID), the second sizes it, the rest is one native field. Checked:
//   - a field the client decodes encodes back into a field that decodes to
//     the same value: decode(encode(x)) = x;
//   - decoding into a value that holds an earlier row's value gives the same
//     value as decoding afresh;
//   - host-sim reads the field the client wrote as the same integer, text or
//     decimal, and the client reads a field host-sim wrote from the same
//     integer or text as that integer or text (two independent codecs agree).

#include "DEVORO/database/src/sql/codec/codec.hpp"
#include "fuzz/support/check.hpp"
#include "host-sim/src/database/native.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sql = devoro::sql;
namespace hs = hostsim::database;

namespace {

struct Shape {
    std::uint16_t type;
    std::uint32_t width;  // 0: from the size byte
    std::uint16_t ccsid;
};

constexpr std::array<Shape, 25> kShapes = {{
    {500, 2, 0},     {496, 4, 0},     {492, 8, 0},     {480, 4, 0},     {480, 8, 0},    {996, 8, 0},   {996, 16, 0},
    {2436, 1, 0},    {484, 0, 0},     {488, 0, 0},     {452, 0, 37},    {452, 0, 1208}, {448, 0, 37},  {448, 0, 1208},
    {448, 0, 273},   {468, 0, 1200},  {464, 0, 13488}, {384, 10, 37},   {388, 8, 37},   {392, 26, 37}, {912, 0, 65535},
    {908, 0, 65535}, {452, 0, 65535}, {392, 19, 37},   {464, 0, 65535},
}};

std::optional<sql::SqlColumnDescriptor> descriptor_of(const Shape& shape, std::uint8_t sizing) {
    sql::SqlColumnDescriptor d{.nativeType = shape.type, .ccsid = shape.ccsid, .encodingCcsid = shape.ccsid};
    d.byteLength = shape.width;
    if (shape.type == 996) d.precision = shape.width == 8 ? 16 : 34;
    if (shape.type == 484 || shape.type == 488) {
        d.precision = static_cast<std::uint16_t>(1 + sizing % 31);
        d.scale = static_cast<std::uint16_t>((sizing / 31) % (d.precision + 1));
        d.byteLength = shape.type == 484 ? d.precision / 2u + 1 : d.precision;
    } else if (shape.width == 0) {
        d.byteLength = 2 + sizing % 62;
        if (shape.type == 468 || shape.type == 464) d.byteLength &= ~1U;
    }
    auto type = sql::resolve_native_type(d.nativeType, d.byteLength, d.precision, d.scale, d.ccsid);
    if (!type) return std::nullopt;
    d.dataType = *type;
    return d;
}

// host-sim's description of the same column.
hs::SqlType hostsim_type(const sql::SqlColumnDescriptor& d) {
    return hs::SqlType{.code = d.type_code(),
                       .width = d.byteLength,
                       .precision = d.precision,
                       .scale = d.scale,
                       .ccsid = d.ccsid,
                       .nullable = false};
}

bool integer_class(sql::SqlType t) {
    return t == sql::SqlType::int16 || t == sql::SqlType::int32 || t == sql::SqlType::int64;
}

// Text classes whose CCSID both codecs convert the same way and whose host
// form carries no padding of its own.
bool plain_text(const sql::SqlColumnDescriptor& d) { return d.dataType == sql::SqlType::varchar && d.ccsid != 65535; }

sql::SqlValue& kept_value() {
    static auto* value = new sql::SqlValue(sql::SqlValue::of_text(sql::SqlValue::Kind::Text, std::string(40, 'x')));
    return *value;
}

void client_then_hostsim(const sql::SqlColumnDescriptor& d, const sql::SqlValue& value,
                         const std::vector<std::uint8_t>& field) {
    auto read = hs::read_field(hostsim_type(d), field);
    FUZZ_CHECK(read.has_value(), "host-sim refused a field the client wrote: " + read.error());
    if (integer_class(d.dataType)) {
        const auto* n = std::get_if<std::int64_t>(&read->value);
        FUZZ_CHECK(n && *n == value.integer(), "host-sim read another integer than the client wrote");
    } else if (plain_text(d)) {
        const auto* text = std::get_if<std::string>(&read->value);
        FUZZ_CHECK(text && *text == value.text(), "host-sim read another text than the client wrote");
    } else if (d.dataType == sql::SqlType::decimal) {
        std::string text;
        if (const auto* s = std::get_if<std::string>(&read->value)) text = *s;
        else if (const auto* n = std::get_if<std::int64_t>(&read->value)) text = fmt::format("{}", *n);
        FUZZ_CHECK(text == value.text(),
                   "host-sim read another decimal than the client wrote: " + text + " vs " + value.text());
    }
}

void hostsim_then_client(const sql::SqlColumnDescriptor& d, const sql::SqlValue& value) {
    hs::Value v;
    if (integer_class(d.dataType)) {
        v.kind = SQLITE_INTEGER;
        v.integer = value.integer();
    } else if (plain_text(d)) {
        v.kind = SQLITE_TEXT;
        v.text = value.text();
    } else {
        return;
    }
    std::vector<std::uint8_t> field(d.byteLength);
    auto written = hs::write_field(hostsim_type(d), v, field.data());
    FUZZ_CHECK(written.has_value(), "host-sim refused a value the client decoded: " + written.error().text);
    auto back = sql::codec::decode_native_value(field, d);
    FUZZ_CHECK(back.has_value(), "the client refused a field host-sim wrote: " + back.error().display());
    FUZZ_CHECK(*back == value, "the client read another value than host-sim wrote");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    auto d = descriptor_of(kShapes[data[0] % kShapes.size()], data[1]);
    if (!d) return 0;
    const auto rest = fuzz::as_bytes(data + 2, size - 2);
    std::vector<std::uint8_t> field(d->byteLength, 0);
    std::copy_n(rest.begin(), std::min<std::size_t>(rest.size(), field.size()), field.begin());

    auto value = sql::codec::decode_native_value(field, *d);
    sql::SqlValue& kept = kept_value();
    auto into = sql::codec::decode_native_value_into(field, *d, kept);
    FUZZ_CHECK(value.has_value() == into.has_value(), "decoding in place and afresh disagree on the field");
    if (!value) return 0;
    FUZZ_CHECK(kept == *value, "a value decoded in place differs from the same value decoded afresh");

    auto encoded = sql::codec::encode_parameter_value(*value, *d);
    FUZZ_CHECK(encoded.has_value(), "a decoded value does not encode back: " + encoded.error().display());
    FUZZ_CHECK(encoded->size() == d->byteLength, "an encoded field of another width");
    auto again = sql::codec::decode_native_value(*encoded, *d);
    FUZZ_CHECK(again.has_value(), "a field the client wrote does not decode: " + again.error().display());
    FUZZ_CHECK(*again == *value, "decode(encode(x)) differs from x");

    client_then_hostsim(*d, *value, *encoded);
    hostsim_then_client(*d, *value);
    return 0;
}
