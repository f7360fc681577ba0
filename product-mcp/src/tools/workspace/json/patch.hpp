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

// A document's compact JSON text and the memory its values hold (their
// records and the heap their texts take), counted until one passes its cap
// (then some number above it).
struct DocumentSize {
    std::size_t text = 0;
    std::size_t memory = 0;
};
DocumentSize measure_document(const mcp::json::Value& value, const DocumentSize& cap);

// The text a tool writes, and a small multiple of it for the values held
// while the document is built: a value takes far more room held than its
// text (an element `0,` is two bytes written and a whole record held).
inline constexpr DocumentSize kPatchBounds{std::size_t(256) << 20, std::size_t(4) * (std::size_t(256) << 20)};

// Applies the operations in order; the first failure's message is returned
// and the document may then be partly changed (the caller drops it). The
// document is kept within `bounds` while it is built: an operation that
// would take it past either is refused before it copies anything (copies
// can double the document at every step).
std::expected<void, std::string> apply_patch(mcp::json::Value& document,
                                             const std::vector<JsonPatchOperation>& operations,
                                             const DocumentSize& bounds = kPatchBounds);
// The same with a text bound of `max_text` bytes and the values held within
// four times that.
std::expected<void, std::string> apply_patch(mcp::json::Value& document,
                                             const std::vector<JsonPatchOperation>& operations, std::size_t max_text);

std::vector<std::string> pointer_tokens(std::string_view pointer);

}  // namespace quovanta_mcp::tools::workspace
