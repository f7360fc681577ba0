#pragma once
// JSON Patch (RFC 6902) over the server's JSON values: the argument records,
// their reader, and the operations. A present null `value` is a value, as the
// RFC has it; `from` given as null counts as absent.

#include "product-mcp/src/json/decode.hpp"
#include "product-mcp/src/json/value.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quovanta_mcp::tools::workspace {

enum class JsonPatchOp { Add, Remove, Replace, Move, Copy, Test };

struct JsonPatchOperation {
    JsonPatchOp op = JsonPatchOp::Add;
    std::string path;
    std::optional<std::string> from;
    std::optional<mcp::json::Value> value;
};

struct JsonPatchArgs {
    std::string path;
    std::vector<JsonPatchOperation> patch;
    bool create_dirs = false;
};

mcp::json::DecodeResult decode_json_patch_args(const mcp::json::Value& v, JsonPatchArgs& out);

// Applies the operations in order; the first failure's message is returned
// and the document may then be partly changed (the caller drops it). The
// document is kept within `max_bytes` of compact JSON while it is built: an
// operation that would take it past is refused before it copies anything
// (copies can double the document at every step).
std::expected<void, std::string> apply_patch(mcp::json::Value& document,
                                             const std::vector<JsonPatchOperation>& operations,
                                             std::size_t max_bytes = std::size_t(256) << 20);

// The length of the value's compact JSON text, counted until it passes
// `cap` (then some number above `cap`).
std::size_t measured_size(const mcp::json::Value& value, std::size_t cap);

std::vector<std::string> pointer_tokens(std::string_view pointer);

}  // namespace quovanta_mcp::tools::workspace
