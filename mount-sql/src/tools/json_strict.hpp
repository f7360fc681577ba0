#pragma once
// The broker's one reader of JSON text: pipe frames, control lines and the
// mount's replies all pass through it. A member name given twice in one object
// (names compared once their escapes are decoded), nesting beyond 127 levels
// and anything after the value but white space are refused; numbers keep their
// exact text, so "1.0" is never an integer and an id is echoed as it came.

#include "base/error.hpp"
#include "base/json/reader.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace mount_sql::tools {

inline constexpr std::size_t MAX_JSON_DEPTH = 127;
// No text the broker reads is longer than a frame of the broker pipe.
inline constexpr std::size_t MAX_JSON_TEXT_BYTES = 8'388'608;
// How the broker reads every JSON text: the bounds above, repeated names
// refused, numbers kept as their text.
inline constexpr base::json::ReadOptions STRICT_READ{.max_bytes = MAX_JSON_TEXT_BYTES,
                                                     .max_depth = MAX_JSON_DEPTH,
                                                     .duplicate_keys = base::json::DuplicateKeys::Reject,
                                                     .numbers = base::json::Numbers::ExactText};

// Reads `text` refusing repeated member names at any depth (the error
// "Duplicate JSON key ..." with its line and column), over-deep nesting and
// trailing characters; the value it built on the way is handed back.
base::Result<boost::json::value> check_duplicate_keys(std::string_view text);

// One JSON value from `text`, or the reason it is not one (with the line and
// column where reading stopped).
base::Result<boost::json::value> parse_json_strict(std::string_view text);

// The text of a JSON string value; none for every other value (a number read
// with its exact text included).
std::optional<std::string_view> json_text(const boost::json::value& value);

}  // namespace mount_sql::tools
