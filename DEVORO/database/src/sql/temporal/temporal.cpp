/*
 * Validates date, time and timestamp texts and converts them between the canonical form and the
 * native character fields. Both directions rely on valid_canonical: decoding first turns native
 * punctuation into canonical and then checks it, while encoding checks first and then rewrites a
 * copy. Dates are punctuated alike in both forms, so only times and timestamps are rewritten. Each
 * rewrite swaps one character for another, so text lengths compare directly with the descriptor's
 * byteLength. That relies on a CCSID with one byte per character, which check_temporal_descriptor
 * tests.
 */
#include "DEVORO/database/src/sql/temporal/temporal.hpp"

#include "DEVORO/database/src/sql/codec/codec.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include "base/secure_buffer.hpp"

#include <algorithm>
#include <string>

namespace devoro::sql::temporal {
namespace {

constexpr std::string_view kInvalidCanonical = "invalid SQL temporal calendar, time or canonical format";

// Indexes without a bounds check, so callers must compare the size of the text before calling.
bool digits_at(std::string_view t, std::initializer_list<std::size_t> positions) {
    return std::ranges::all_of(positions, [&](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; });
}

// Expects digits that were already checked. Callers read at most four of them, so the int cannot
// overflow.
int number(std::string_view t, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
}

bool valid_date(std::string_view t) {
    // The size test comes first because the later operands index up to position 9.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !digits_at(t, {0, 1, 2, 3, 5, 6, 8, 9})) return false;
    const int year = number(t, 0, 4), month = number(t, 5, 2), day = number(t, 8, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // By this rule 2024 and 2000 are leap years, while 1900 and 2023 are not.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    // The month is known to be 1 to 12 here, which keeps the table index within 0 to 11.
    const int last = month == 2 && leap ? 29 : lengths[month - 1];
    return day <= last;
}

// A valid HH:MM:SS; `midnight_end` tells whether it is 24:00:00.
bool valid_time(std::string_view t, bool& midnight_end) {
    if (t.size() != 8 || t[2] != ':' || t[5] != ':' || !digits_at(t, {0, 1, 3, 4, 6, 7})) return false;
    const int hour = number(t, 0, 2), minute = number(t, 3, 2), second = number(t, 6, 2);
    // Hour 24 passes this line; the return below then narrows it to exactly 24:00:00. A leap
    // second such as 23:59:60 is refused.
    if (hour > 24 || minute > 59 || second > 59) return false;
    midnight_end = hour == 24;
    return hour < 24 || (minute == 0 && second == 0);
}

bool valid_canonical(std::string_view t, SqlType type) {
    // The longest accepted text is a timestamp with 12 fraction digits: 19 characters, a dot and
    // 12 more make 32.
    if (t.size() > 32 || !std::ranges::all_of(t, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return false;
    bool midnight = false;
    switch (type) {
        case SqlType::date:
            return valid_date(t);
        case SqlType::time:
            return valid_time(t, midnight);
        case SqlType::timestamp: {
            // Length 20 would be a dot without a digit, so it is left out. This test also keeps
            // the fixed positions and substr calls below within the text.
            if (t.size() != 19 && (t.size() < 21 || t.size() > 32)) return false;
            if (t[10] != ' ' || !valid_date(t.substr(0, 10)) || !valid_time(t.substr(11, 8), midnight)) return false;
            if (t.size() == 19) return true;
            const auto fraction = t.substr(20);
            if (t[19] != '.' || !std::ranges::all_of(fraction, [](char c) { return c >= '0' && c <= '9'; }))
                return false;
            // End-of-day midnight allows no time after it: 24:00:00.000 passes and 24:00:00.001 is
            // refused.
            return !midnight || std::ranges::all_of(fraction, [](char c) { return c == '0'; });
        }
        default:
            return false;
    }
}

ZezuzError data(std::string_view message) { return new_zezuz_error(ErrorCategory::Data, std::string(message)); }

}  // namespace

Result<void> parse_temporal(std::string_view text, SqlType type) {
    if (!valid_canonical(text, type))
        return std::unexpected(new_zezuz_error(ErrorCategory::InvalidInput, std::string(kInvalidCanonical)));
    return {};
}

Result<void> check_temporal_descriptor(SqlType type, std::uint32_t width, std::uint16_t encoding_ccsid) {
    bool width_ok = false;
    if (type == SqlType::date) width_ok = width == 10;
    else if (type == SqlType::time) width_ok = width == 8;
    else if (type == SqlType::timestamp) width_ok = width == 19 || (width >= 21 && width <= 32);
    bool encoding_ok = false;
    // A wrong width skips the conversion and ends in the same refusal as an unusable CCSID.
    if (width_ok) {
        constexpr std::string_view probe = "0123456789-.:";
        auto encoded = zezuz::ccsid::encode(probe, encoding_ccsid);
        // Equal sizes rule out wide encodings: under CCSID 1200 (UTF-16) the 13 probe characters
        // would take 26 bytes. The decoding below then confirms that each character comes back
        // unchanged.
        if (encoded && encoded->size() == probe.size()) {
            auto back = zezuz::ccsid::decode(*encoded, encoding_ccsid);
            encoding_ok = back && *back == probe;
        }
    }
    if (!encoding_ok)
        return std::unexpected(
            new_zezuz_error(ErrorCategory::Unsupported, "unsupported SQL temporal width or encoding"));
    return {};
}

Result<SqlValue> decode_temporal_field(base::ByteSpan field, const SqlColumnDescriptor& descriptor) {
    SqlValue value;
    if (auto done = decode_temporal_field_into(field, descriptor, value); !done)
        return std::unexpected(std::move(done.error()));
    return value;
}

// The text is decoded straight into `out`, so a failure can leave a partly converted text there
// under the previous kind. Callers should use `out` only after success.
Result<void> decode_temporal_field_into(base::ByteSpan field, const SqlColumnDescriptor& descriptor, SqlValue& out) {
    std::string& text = out.text_storage();
    if (!codec::decode_ccsid_into(field, descriptor.encodingCcsid, text))
        return std::unexpected(data("SQL temporal decoding failed"));
    // Compares decoded characters with the field's byte length, so a CCSID that yields fewer or
    // more characters than bytes fails here.
    if (text.size() != descriptor.byteLength ||
        !std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::unexpected(data("SQL temporal native character width mismatch"));
    bool punctuation = true;
    // Date is the starting assumption. A column class other than the three temporal ones also gets
    // this far, but valid_canonical refuses it.
    SqlValue::Kind kind = SqlValue::Kind::Date;
    if (descriptor.dataType == SqlType::time) {
        kind = SqlValue::Kind::Time;
        // Native separators are required before they are replaced; otherwise a field already
        // holding 13:45:10 would pass as native.
        punctuation = text.size() == 8 && text[2] == '.' && text[5] == '.';
        if (punctuation) text[2] = text[5] = ':';
    } else if (descriptor.dataType == SqlType::timestamp) {
        kind = SqlValue::Kind::Timestamp;
        punctuation = text.size() >= 19 && text[10] == '-' && text[13] == '.' && text[16] == '.';
        if (punctuation) {
            text[10] = ' ';
            text[13] = text[16] = ':';
        }
    }
    if (!punctuation || !valid_canonical(text, descriptor.dataType))
        return std::unexpected(data("invalid SQL temporal native value or punctuation"));
    out.kind = kind;
    return {};
}

Result<std::vector<std::uint8_t>> encode_temporal_parameter(std::string_view text,
                                                            const SqlColumnDescriptor& descriptor) {
    // This check must precede the fixed-position writes below, since it guarantees the length they
    // need.
    if (auto checked = parse_temporal(text, descriptor.dataType); !checked) return std::unexpected(checked.error());
    // Precision is neither padded nor cut: a 19-character timestamp is refused for a marker of
    // width 26.
    if (text.size() != descriptor.byteLength)
        return std::unexpected(
            new_zezuz_error(ErrorCategory::InvalidInput, "SQL temporal precision differs from its marker width"));
    base::SecureString native(text);
    if (descriptor.dataType == SqlType::time) {
        native.data()[2] = native.data()[5] = '.';
    } else if (descriptor.dataType == SqlType::timestamp) {
        native.data()[10] = '-';
        native.data()[13] = native.data()[16] = '.';
    }
    auto encoded = zezuz::ccsid::encode(native.view(), descriptor.encodingCcsid);
    if (!encoded) return std::unexpected(data("SQL temporal encoding failed"));
    // The text already matches the marker width, so this makes the encoded bytes match it too.
    if (encoded->size() != text.size()) return std::unexpected(data("SQL temporal encoded width mismatch"));
    return std::move(*encoded);
}

}  // namespace devoro::sql::temporal
