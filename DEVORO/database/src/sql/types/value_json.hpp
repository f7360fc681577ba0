#pragma once
// The JSON input form of SQL values: a tagged object {"type", "value",
// "encoding"} read into an SqlValue under fixed bounds. The editor's parameter
// inputs and the elements of array parameters come in this form; the tagged
// form written for result rows (value_to_json) reads back through it.

#include "DEVORO/database/src/sql/types/types.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string_view>
#include <span>
#include <vector>

namespace devoro::sql::types {

inline constexpr std::size_t kMaxTextValueBytes = 393'216;
inline constexpr std::size_t kMaxTemporalValueBytes = 32;
inline constexpr std::size_t kMaxArrayValues = 256;
inline constexpr std::size_t kMaxInt64TextBytes = 20;
inline constexpr std::size_t kMaxBinaryValueChars = 87'384;
inline constexpr std::size_t kMaxBinaryValueBytes = 65'536;

// One tagged value; every refusal is an InvalidInput error with a fixed text
// (the floating, decimal and temporal readers' own errors pass unchanged).
Result<SqlValue> value_from_json(const boost::json::value& value);

// The `value` of a tagged array: a JSON array of at most 256 elements, read
// with array_elements_from_json.
Result<std::vector<SqlValue>> read_array_elements(const boost::json::value& elements);
// The elements of an array value in order, each a tagged value and none an
// array; the first failing element ends the read.
Result<std::vector<SqlValue>> array_elements_from_json(std::span<const boost::json::value> elements);

// Strict standard base64 (RFC 4648 alphabet, canonical padding, no unused
// bits set); none for any other text.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace devoro::sql::types
