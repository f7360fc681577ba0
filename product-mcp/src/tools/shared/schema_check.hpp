#pragma once
// Checks a tool's arguments against the input schema the tool advertises, so
// that a server accepts exactly what it tells the client it accepts.
//
// The part of JSON Schema the tools' schemas use: `type` (a name or a list),
// `properties`, `required`, `additionalProperties` (false or a schema),
// `items`, `enum`, `minimum`, `maximum`, `oneOf` and `anyOf`. Annotations
// (`description`, `default`, `examples`, `title`) describe and do not check.
// A keyword outside this list is named by `unknown_keyword`, so that a test
// keeps the schemas within what is checked.

#include "product-mcp/src/json/decode.hpp"
#include "product-mcp/src/json/value.hpp"

#include <optional>
#include <string>

namespace mcp::tools::shared {

// Nothing when `value` fits `schema`; else what does not, in the words of
// the argument decoders ("missing field `node`", "unknown field `x`",
// "invalid type: null, expected integer at `limit`").
json::DecodeResult check_against_schema(const json::Value& schema, const json::Value& value);

// The first keyword of `schema` (or of a schema inside it) that
// check_against_schema neither checks nor passes over as an annotation.
std::optional<std::string> unknown_keyword(const json::Value& schema);

}  // namespace mcp::tools::shared
