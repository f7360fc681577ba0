#pragma once
// Native fields of the database server and the client's typed values, both
// ways: integers, binary and decimal floating patterns, booleans, packed and
// zoned decimals, fixed and varying text and binary fields, temporal fields.
// Nothing is rounded, truncated or padded silently: a value that does not fit
// its field exactly is refused. Pure functions.

#include "DEVORO/database/src/sql/types/types.hpp"

#include "base/bytes.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devoro::sql::codec {

inline constexpr std::size_t kMaxDecimalText = 66;
inline constexpr std::size_t kMaxTextParameter = 0x60000;
inline constexpr std::size_t kMaxBinaryParameter = 0x10000;

// One field of a row; never null (the caller reads the null indicator first).
Result<SqlValue> decode_native_value(base::ByteSpan field, const SqlColumnDescriptor& descriptor);
// The same value written over `out`, whose text storage is reused (rows
// decoded into the values of the previous page); `out` is unspecified when
// the field is refused.
Result<void> decode_native_value_into(base::ByteSpan field, const SqlColumnDescriptor& descriptor, SqlValue& out);
// One value for one marker; a null gives `byteLength` zero bytes.
Result<std::vector<std::uint8_t>> encode_parameter_value(const SqlValue& value, const SqlColumnDescriptor& marker);

// Text in `ccsid` written over `out`, reusing its storage; false when the
// bytes are not text of the CCSID. Single-byte CCSIDs go through a table.
bool decode_ccsid_into(base::ByteSpan bytes, std::uint16_t ccsid, std::string& out);

Result<std::string> decode_packed_decimal(base::ByteSpan field, std::uint16_t precision, std::uint16_t scale);
Result<std::string> decode_zoned_decimal(base::ByteSpan field, std::uint16_t precision, std::uint16_t scale);

struct ExactDecimal {
    std::string integer_digits;
    bool negative = false;
    std::string fraction_digits;
};
// The syntax of decimal text: optional "-", digits, optionally "." and digits.
Result<ExactDecimal> parse_exact_decimal(std::string_view text);

struct ScaledDigits {
    bool negative = false;
    // The integer digits and exactly `scale` fraction digits.
    std::string digits;
};
// Fits decimal text to a precision and scale. Trailing zeros of the fraction
// beyond the scale are dropped (they do not change the value); any other digit
// that does not fit is refused, never rounded.
Result<ScaledDigits> scale_decimal_digits(std::string_view text, std::uint16_t precision, std::uint16_t scale);

Result<std::vector<std::uint8_t>> encode_packed_decimal(std::string_view text, std::uint16_t precision,
                                                        std::uint16_t scale);
Result<std::vector<std::uint8_t>> encode_zoned_decimal(std::string_view text, std::uint16_t precision,
                                                       std::uint16_t scale);

}  // namespace devoro::sql::codec

namespace devoro::sql::lob {

inline constexpr std::size_t kMaxMaterializedLob = 16'384;

// The contents of an inline LOB field: a 4-byte length (16-bit units for
// DBCLOB) and the contents, as text in the column's CCSID or as bytes. The
// 1-based column ordinal (0 when unknown) goes into a budget refusal.
Result<SqlValue> decode_lob_field(base::ByteSpan field, const SqlColumnDescriptor& descriptor,
                                  std::uint64_t ordinal = 0);

}  // namespace devoro::sql::lob
