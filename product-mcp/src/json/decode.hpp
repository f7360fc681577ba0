#pragma once
// Reading records from JSON values, with the error texts agents know from the
// JSON-RPC records and tool arguments ("missing field `path`", "invalid type:
// null, expected a string", "duplicate field `path`", ...).
//
// A record arrives as an object (members visited in name order) or as an
// array of its members in declaration order. Each field says how absence and
// null count and how its value is read.

#include "product-mcp/src/json/value.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mcp::json {

// An error text, or nothing when the value was read.
using DecodeResult = std::optional<std::string>;

enum class Presence {
    Required,  // absence is "missing field"; null only where the reader takes it
    Optional,  // absence and null both leave the member empty
    Default,   // absence runs on_absent; a present value (null too) goes to the reader
};

struct Field {
    std::string_view name;
    Presence presence;
    std::function<DecodeResult(const Value&)> read;
    std::function<void()> on_absent = {};
};

struct RecordSpec {
    std::string_view name;
    bool deny_unknown = false;
    // A member named twice in the text is refused ("duplicate field").
    bool refuse_repeats = true;
    // Shortest array form accepted.
    std::size_t min_array = 0;
};

DecodeResult decode_record(const Value& value, const RecordSpec& spec, std::span<const Field> fields);

DecodeResult read_text(const Value& v, std::string& out);
DecodeResult read_bool(const Value& v, bool& out);
DecodeResult read_i64(const Value& v, std::int64_t& out);
DecodeResult read_i32(const Value& v, std::int32_t& out);
DecodeResult read_u64(const Value& v, std::uint64_t& out);
// A name of `names`, given as the string or as {"name": null}.
DecodeResult read_enum(const Value& v, std::span<const std::string_view> names, std::size_t& index);
// A JSON array whose elements each go through `element`.
DecodeResult read_list(const Value& v, const std::function<DecodeResult(const Value&)>& element);

std::string invalid_type(const Value& found, std::string_view expected);

}  // namespace mcp::json
