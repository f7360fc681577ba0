#pragma once
// What the fuzz targets of MCP JSON values share.

#include "product-mcp/src/json/value.hpp"

#include <string>

namespace fuzz {

// Whether a key or string anywhere in `value` holds a line feed: an error
// text that names such a piece of the input may then span lines.
inline bool holds_line_feed(const mcp::json::Value& value) {
    if (value.is_string()) return value.as_string().find('\n') != std::string::npos;
    if (value.is_array()) {
        for (const auto& element : value.as_array())
            if (holds_line_feed(element)) return true;
    }
    if (value.is_object()) {
        for (const auto& member : value.as_object())
            if (member.key.find('\n') != std::string::npos || holds_line_feed(member.value)) return true;
    }
    return false;
}

}  // namespace fuzz
