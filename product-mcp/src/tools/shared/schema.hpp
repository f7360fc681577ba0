#pragma once
// Builders for the JSON Schema objects the tools advertise.

#include "product-mcp/src/json/value.hpp"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace mcp::tools::shared {

inline json::Value property(std::string_view type, std::string_view description) {
    json::Object o;
    o.set("type", type);
    o.set("description", description);
    return o;
}

inline json::Value property(std::string_view type, std::string_view description, json::Value default_value) {
    json::Object o;
    o.set("type", type);
    o.set("description", description);
    o.set("default", std::move(default_value));
    return o;
}

// An integer member the tool reads as unsigned: the schema says so
// ("minimum": 0), so that a value it admits is one the tool accepts.
inline json::Value unsigned_property(std::string_view description) {
    auto p = property("integer", description);
    p.as_object().set("minimum", 0);
    return p;
}

inline json::Value unsigned_property(std::string_view description, std::uint64_t default_value) {
    auto p = property("integer", description, default_value);
    p.as_object().set("minimum", 0);
    return p;
}

// {"type":"object","properties":{...},"required":[...]} and, when closed,
// "additionalProperties": false.
inline json::Value object_schema(std::initializer_list<std::pair<std::string_view, json::Value>> properties,
                                 std::initializer_list<std::string_view> required, bool closed = false) {
    json::Object props;
    for (const auto& [name, schema] : properties) props.set(std::string(name), schema);
    json::Array req;
    for (auto name : required) req.push_back(json::Value(name));
    json::Object o;
    o.set("type", "object");
    o.set("properties", std::move(props));
    o.set("required", std::move(req));
    if (closed) o.set("additionalProperties", false);
    return o;
}

}  // namespace mcp::tools::shared
