#pragma once
// Typed variables of the program model as the host keeps and shows them.
// Every variable owns the bytes a program sees (a PACKED(7,2) field is four
// bytes of packed decimal, a CHAR field bytes in its CCSID), so entry
// parameters land in their variables byte for byte and a write changes
// exactly what a later read shows. Formatting turns the bytes into the
// debug server's display text; parsing a written value turns text into
// bytes the way the host assigns it (decimal scale, character padding).

#include "host-sim/src/wire/bytes.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::debugger {

enum class VarType { Char, Varchar, Int2, Int4, Int8, Packed, Zoned, Float, FixedL, Ind, Struct, Array, Ptr };

// The debug server's type codes of the variable kinds.
std::uint32_t type_code(VarType t, std::uint32_t float_bytes);
std::optional<VarType> var_type_from_name(std::string_view name);

// Elements an array may have.
inline constexpr std::uint32_t kMaxArrayElements = 10000;

struct VariableDecl {
    std::string name;
    VarType type = VarType::Char;
    std::uint32_t length = 1;       // Char, Varchar (capacity), FixedL: bytes
    std::uint32_t prefix = 2;       // Varchar: 2 or 4 length bytes
    std::uint32_t digits = 0;       // Packed, Zoned, FixedL with digits
    std::uint32_t scale = 0;
    std::uint32_t float_bytes = 8;  // Float: 4 or 8
    std::uint32_t ccsid = 0;        // Char, Varchar: 0 = the job's
    std::vector<VariableDecl> fields;        // Struct
    std::shared_ptr<VariableDecl> element;   // Array
    std::uint32_t count = 0;                 // Array
    std::int32_t low = 1;                    // Array: index of the first element
    std::string initial;                     // scalar initial value (display form); empty: zero/blank
    std::vector<std::string> initial_elements;  // Array of scalars: initial values, first ones

    // Bytes the variable takes.
    std::size_t size() const;
    bool scalar() const { return type != VarType::Struct && type != VarType::Array; }
};

// Parses a declaration of the configuration (strict) at `path`.
std::expected<VariableDecl, std::string> parse_decl(const boost::json::value& v, const std::string& path, int depth = 0);

// The initial bytes of a variable in a job of `job_ccsid`.
std::expected<wire::Bytes, std::string> initial_bytes(const VariableDecl& d, std::uint32_t job_ccsid);

// The display text of a scalar's bytes.
std::string format_scalar(const VariableDecl& d, wire::ByteView bytes, std::uint32_t job_ccsid);
// The same text of an integer scalar (INT2, INT4, INT8) written at `out`,
// which has room for 20 characters: where it ends; null for another type.
char* format_integer(const VariableDecl& d, wire::ByteView bytes, char* out);

// How a written value is assigned.
enum class WriteMode { Exact, Round };
// The bytes of `text` assigned to a scalar, as the host assigns it: decimal
// values to the declared scale (digits beyond it cut, or rounded), character
// values padded with blanks or cut to the field. Fails for text the type
// does not take ("value is not a number", "value does not fit").
std::expected<wire::Bytes, std::string> assign_scalar(const VariableDecl& d, std::string_view text,
                                                      std::uint32_t job_ccsid, WriteMode mode = WriteMode::Exact);

// A C string literal as the C debugger reads it: the text between double
// quotes, with the escapes \", \', \\, \0, \n, \r and \t decoded;
// nothing when `text` is not one such literal.
std::optional<std::string> c_string_literal(std::string_view text);
// `text` quoted as an RPG or CL character literal (apostrophes, an apostrophe
// inside doubled), the form assign_scalar takes.
std::string apostrophe_literal(std::string_view text);

// A decimal value as a signed digit string and scale, for comparisons.
struct Decimal {
    bool negative = false;
    std::string digits;  // without leading zeros, "0" for zero
    std::uint32_t scale = 0;
};
std::optional<Decimal> parse_decimal_text(std::string_view text);
// -1, 0, 1
int compare_decimal(const Decimal& a, const Decimal& b);

// A scalar value for conditions: a number or a text.
struct Scalar {
    bool numeric = false;
    Decimal number;
    std::string text;
};
Scalar scalar_value(const VariableDecl& d, wire::ByteView bytes, std::uint32_t job_ccsid);

// Packed and zoned decimal images of a digit string (sign and scale applied
// by the caller): used for entry parameters and their checks.
wire::Bytes packed_bytes(const Decimal& v, std::uint32_t digits, std::uint32_t scale);
wire::Bytes zoned_bytes(const Decimal& v, std::uint32_t digits, std::uint32_t scale);

}  // namespace hostsim::debugger
