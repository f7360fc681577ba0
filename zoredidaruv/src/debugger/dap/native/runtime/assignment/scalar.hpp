#pragma once
// The typed values an assignment writes into a native variable: which
// debug-server types take a literal, how a literal of the stopped view's
// language becomes the text sent to the host (integers canonical, decimals
// in plain notation, logicals as 0 or 1, text literals as typed), and how
// the value read back after the write is compared with what was written.
// Pure functions; every refusal is InvalidInput.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/encoding.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime::assignment {

using encoding::AssignmentLanguage;
using Int128 = __int128;

enum class ScalarKind : std::uint8_t { Integer = 0, Logical = 1, Decimal = 2, Text = 3 };

// What is written into a variable.
struct ScalarValue {
    // The text sent to the debug server.
    std::string text;
    ScalarKind kind = ScalarKind::Text;
    // Logical only: 0 or 1.
    std::uint8_t logical = 0;
    // Integer only.
    Int128 integer = 0;
    // Text only: the literal's characters without its quotes and escapes.
    std::string unquoted;
};

// Whether the value read back after the write shows what was written:
// integers and logicals by value; decimals by value at the precision the
// host shows (a packed or zoned value at the scale of its display, the
// written value cut to it; a float at the significant digits of its
// display, the written value converted to the float's width); text as the
// literal's characters padded with blanks or cut to the field. A value that
// does not read as its type does not match.
bool literal_fits_type(const ScalarValue& expected, const protocol::VariableNode& read_back);

// Removes every entry equal to `name`, keeping the order of the rest.
void remove_matching_names(std::vector<std::string>& names, std::string_view name);

}  // namespace zoredidaruv::debugger::dap::native::runtime::assignment

namespace zoredidaruv::debugger::dap::native::runtime::assignment::scalar {

// A number: the value is `digits` times ten to `exponent`; no leading and
// no trailing zero in `digits` ("0" for zero, which is never negative).
struct DecimalLiteral {
    std::string digits;
    std::int32_t exponent = 0;
    bool negative = false;
    friend bool operator==(const DecimalLiteral&, const DecimalLiteral&) = default;
};

inline constexpr std::size_t kMaxDecimalBytes = 256;
inline constexpr std::size_t kMaxMantissaDigits = 128;
inline constexpr std::int32_t kMaxExponent = 4096;
inline constexpr std::size_t kMaxTextLiteralBytes = 2048;

// 1 to 256 ASCII bytes: an optional sign, digits with at most one point
// (128 digits at most, not both sides empty), an optional exponent of 1 to
// 5 characters (a sign and digits, magnitude at most 4,096).
std::optional<DecimalLiteral> parse_decimal_literal(std::string_view text);
// The value when it is an integer of at most 39 digits that fits 128 bits.
std::optional<Int128> decimal_to_integer(const DecimalLiteral& value);
// Plain notation ("0.05", "1200"); the exponent form ("1e4096") when the
// plain text would pass 2,048 bytes.
std::string decimal_to_plain_text(const DecimalLiteral& value);
// "0", "'0'", "false", "FALSE" give 0; "1", "'1'", "true", "TRUE" give 1.
std::optional<std::uint8_t> parse_logical_literal(std::string_view text);
// 2 to 2,048 bytes without control characters. RPG and CL: apostrophes,
// two standing for one. C and C++: double quotes or apostrophes, with the
// escapes \" \' \0 \\ \n \r \t. The closing quote ends the text.
bool is_quoted_text_literal(AssignmentLanguage language, std::string_view text);
// The characters of a quoted text literal of the language.
std::string unquote_text_literal(AssignmentLanguage language, std::string_view text);
// A quoted text literal of the language for the characters, or none when
// they cannot be written as one.
std::optional<std::string> quote_text_literal(AssignmentLanguage language, std::string_view characters);

// A variable a literal may be written into: no children, a type code that
// takes literals (FIXEDL in RPG and CL only), every text at most 4,096 bytes.
bool is_assignable_scalar(AssignmentLanguage language, const protocol::VariableNode& node);

// The value a literal writes into the target.
Result<ScalarValue> parse_scalar_literal(AssignmentLanguage language, const protocol::VariableNode& target,
                                         std::string_view literal);
// The value that copies the source variable's current value into the target.
Result<ScalarValue> scalar_from_variable(AssignmentLanguage language, const protocol::VariableNode& target,
                                         const protocol::VariableNode& source);

// The canonical decimal text of a 128-bit integer.
std::string integer_text(Int128 value);

// Whether a type code is numeric (the integers, FLOAT, DOUBLE, PACKED and the zoned types).
bool is_numeric_type(std::uint32_t code);

}  // namespace zoredidaruv::debugger::dap::native::runtime::assignment::scalar
