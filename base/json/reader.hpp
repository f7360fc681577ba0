#pragma once
// The one way JSON from outside enters the program: a strict reader with
// explicit bounds. Size is checked before parsing starts, nesting depth while
// parsing. Duplicate object keys, trailing data, comments, trailing commas,
// NaN/Infinity, invalid UTF-8 and integers that fit neither int64 nor uint64
// are refused. Integer literals become int64 (uint64 above INT64_MAX); only
// literals with a fraction or exponent become double.

#include "base/error.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base::json {

enum class DuplicateKeys { Reject, KeepLast };
enum class Numbers { Values, ExactText };

struct ReadLimits {
    std::size_t max_bytes;
    std::size_t max_depth;  // a top-level object or array is depth 1
    DuplicateKeys duplicate_keys = DuplicateKeys::Reject;
    Numbers numbers = Numbers::Values;
};
// The bounds and the two choices above.
using ReadOptions = ReadLimits;

class JsonError final : public Error {
public:
    enum class Kind {
        TooLarge,           // text longer than max_bytes
        TooDeep,            // nesting beyond max_depth
        DuplicateKey,       // one key twice in an object
        Syntax,             // not JSON (including invalid UTF-8)
        TrailingData,       // more after the value
        IntegerOutOfRange,  // integer literal outside int64/uint64
        InvalidUtf8,        // writer: text that is not UTF-8
    };

    JsonError(Kind kind, std::string message, std::size_t offset = 0)
        : kind_(kind), message_(std::move(message)), offset_(offset) {}

    Kind kind() const { return kind_; }
    // Byte offset in the input where the problem was found (reader errors).
    std::size_t offset() const { return offset_; }
    std::string display() const override { return message_; }
    std::string debug() const override;

private:
    Kind kind_;
    std::string message_;
    std::size_t offset_;
};

// Parses exactly one JSON value (surrounding white space allowed).
std::expected<boost::json::value, JsonError> read(std::string_view text, const ReadOptions& options);

// What reading found out about the value on the way, for a caller that
// bounds it further without walking it again.
struct ReadFacts {
    // The nesting of the deepest value: 0 for the value read, 1 for its
    // members or elements, and so on.
    std::size_t depth = 0;
    // The length of the compact text `write` gives for the value.
    std::uint64_t written_size = 0;
};
std::expected<boost::json::value, JsonError> read(std::string_view text, const ReadOptions& options, ReadFacts& facts);
// The same, the value's nodes taken from `storage` (a resource of the
// caller's for the value's lifetime).
std::expected<boost::json::value, JsonError> read(std::string_view text, const ReadOptions& options, ReadFacts& facts,
                                                  boost::json::storage_ptr storage);

// A number held by its exact text (as `Numbers::ExactText` reads them): a
// string value marked by a prefix that no UTF-8 text can hold, so it can come
// from nowhere but here. `text` must be a JSON number (checked: else null).
boost::json::value number_text_value(std::string_view text);
// The text of a number-text value; none for every other value.
std::optional<std::string_view> number_text(const boost::json::value& value);
// A JSON number of any form: int64, uint64, double or number text.
bool is_number(const boost::json::value& value);
// True when `text` is one JSON number literal, nothing around it.
bool is_number_literal(std::string_view text);

}  // namespace base::json
