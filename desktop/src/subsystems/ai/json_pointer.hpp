#pragma once
// Looking a member up by a JSON Pointer (RFC 6901): "" is the whole value;
// "/a/0/b" walks the object member "a", the array element 0 and the member
// "b"; "~1" stands for "/" and "~0" for "~" in a token. An array index is
// digits without a leading zero. Anything else finds nothing.

#include "product-mcp/src/json/value.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quovanta::subsystems::ai {

const mcp::json::Value* json_pointer(const mcp::json::Value& value, std::string_view pointer);

// The value as a signed 64-bit integer (JSON-RPC ids), none for anything
// else or a number beyond the range.
std::optional<std::int64_t> signed_integer(const mcp::json::Value* value);

// The text at the pointer, or null when there is none or it is no text.
const std::string* pointer_text(const mcp::json::Value& value, std::string_view pointer);

}  // namespace quovanta::subsystems::ai
