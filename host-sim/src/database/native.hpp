#pragma once
// Values in the native fields of the database server's rows and parameter
// markers, from the host's side: SQLite values written into fields of a
// described type (EBCDIC and other CCSID texts, packed and zoned decimals,
// DPD decimal floats, binary floats, temporal texts, graphic, binary,
// inline LOBs and locators), and marker fields read back into SQLite values.
// Writers fill exactly the type's width in place, so rows are built straight
// into a reply frame without a buffer per value.

#include "host-sim/src/database/types.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hostsim::database {

// A value as SQLite holds it (a view: text and blob point into SQLite's or
// the caller's storage).
struct Value {
    int kind = SQLITE_NULL;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    std::int64_t integer = 0;
    double real = 0;
    std::string_view text;  // text (UTF-8) or blob bytes
    static Value of(sqlite3_stmt* s, int column);
};

// Why a value cannot be written into its field; SQLCODE and SQLSTATE the
// statement then fails with.
struct FieldError {
    int sqlcode;
    std::string sqlstate;
    std::string text;
};

// Writes `v` (not null) into `out`, exactly `type.width` bytes. Locator
// columns receive `locator` instead of the value.
std::expected<void, FieldError> write_field(const SqlType& type, const Value& v, std::uint8_t* out,
                                            std::uint32_t locator = 0);

// Decimal text (optional sign, digits, optional fraction; an exponent is
// allowed) fitted to precision and scale: `precision` digit characters and
// the sign. Fraction digits beyond the scale are cut, as an assignment does.
struct ScaledDigits {
    bool negative = false;
    std::string digits;
};
std::expected<ScaledDigits, FieldError> scale_digits(std::string_view text, int precision, int scale);

void write_packed(const ScaledDigits& d, int precision, std::uint8_t* out);
void write_zoned(const ScaledDigits& d, int precision, std::uint8_t* out);
// Reads a packed or zoned field into decimal text; fails on bad nibbles.
std::expected<std::string, std::string> read_packed(wire::ByteView field, int precision, int scale);
std::expected<std::string, std::string> read_zoned(wire::ByteView field, int precision, int scale);

// IEEE 754 decimal64 (digits 16) or decimal128 (34) with DPD coefficients:
// from a coefficient (decimal digits, no sign) and exponent; the
// coefficient is rounded half-even to the format's digits. Fails when the
// exponent is out of the format's range.
struct Decimal128Bits {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
};
std::expected<Decimal128Bits, std::string> encode_decfloat(bool negative, std::string_view coefficient, int exponent,
                                                           int digits);
// The value of a decimal64 (high ignored) or decimal128 pattern as text
// ("-123E-2", "Infinity", "NaN").
std::string decode_decfloat(const Decimal128Bits& bits, int digits);
// The same value in the host's text of a decimal float: plain notation while
// the exponent is not positive and the adjusted exponent is -6 or more
// ("1.20", "0.000001"), else one digit before the point and an exponent
// ("-1.000000000000000E-383", "9.999999999999999E+384").
std::string decfloat_text(const Decimal128Bits& bits, int digits);
std::string decimal_float_text(bool negative, std::string_view coefficient, int exponent);
// Infinity, NaN and sNaN (any case, signed) in the format of `digits`.
std::optional<Decimal128Bits> decfloat_special(std::string_view text, int digits);

// Host text of `utf8` in `ccsid`: CCSID 37 through a table, the others
// through ICU. Fails on characters the CCSID cannot hold.
std::expected<void, std::string> encode_text(std::string_view utf8, std::uint16_t ccsid, wire::Bytes& out);

// A marker field as a value to bind: text and blob values own their bytes.
struct BoundValue {
    std::variant<std::monostate, std::int64_t, double, std::string, wire::Bytes> value;
};
std::expected<BoundValue, std::string> read_field(const SqlType& type, wire::ByteView field);

}  // namespace hostsim::database
