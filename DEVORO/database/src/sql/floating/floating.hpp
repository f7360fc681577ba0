#pragma once
// REAL, DOUBLE and DECFLOAT values as users type them, read into the exact
// bit pattern of the native field: IEEE 754 binary32/binary64, or decimal64/
// decimal128 with densely packed decimal coefficients, without rounding the
// decimal classes. Bit patterns travel as text in one canonical form,
// "0x" and upper-case hexadecimal digits, and are read back in either case.

#include "DEVORO/database/src/sql/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace devoro::sql::floating {

using Pattern = unsigned __int128;

struct DecimalNumber {
    std::string coefficient;  // digits without leading zeros ("0" for zero)
    bool negative = false;
    std::int32_t exponent = 0;
};

// The syntax all floating classes share: sign, digits with at most one ".",
// optional exponent.
Result<DecimalNumber> parse_decimal_number(std::string_view text);

// The pattern of `text` for float32 (decimal false, wide false), float64
// (false, true), decfloat16 (true, false) or decfloat34 (true, true).
Result<Pattern> parse_exact_float(std::string_view text, bool decimal, bool wide);

// "0x" and the pattern's `bits` / 4 upper-case hexadecimal digits.
std::string pattern_text(Pattern pattern, int bits);

// The densely packed declet of three decimal digits (0 to 999).
std::uint16_t dpd_declet(unsigned three_digits);

}  // namespace devoro::sql::floating
