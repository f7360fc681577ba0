#pragma once
// Reading the settings files' small JSON records: each one is an object with
// named members (others ignored) or, in the positional form, an array of its
// values in field order. Texts name the key or the position at fault.

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta_lib::json_record {

// The values of `fields` in `value`, null for a field that is absent (an
// array shorter than the fields). Fails for a value that is neither an
// object nor an array, and for an array longer than the fields.
std::expected<std::vector<const boost::json::value*>, std::string> fields_of(const boost::json::value& value,
                                                                             std::span<const std::string_view> fields,
                                                                             std::string_view record);

std::expected<bool, std::string> boolean(const boost::json::value& value, std::string_view field);
// A non-negative integer up to `max`.
std::expected<std::uint64_t, std::string> unsigned_integer(const boost::json::value& value, std::string_view field,
                                                           std::uint64_t max);

// Empty or only white space: a file that reads as no settings at all.
inline bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// The JSON text read under the files' bounds (duplicate keys refused, only
// white space after the value), or the reader's description.
std::expected<boost::json::value, std::string> parse(std::string_view text, std::size_t max_bytes);

}  // namespace quovanta_lib::json_record
