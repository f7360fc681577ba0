#pragma once
// TOML documents as JSON values, for the configuration files the desktop
// writes for coding agents (the agent sessions' config.toml, the installer's
// entries in the user's Codex configuration).
//
// Reading: tables (inline ones too) become objects, arrays arrays, strings,
// integers, floats and booleans their JSON kinds. Dates and times have no
// JSON form; they become strings holding their TOML text.
//
// Writing: objects become tables, members in ascending byte order; an object
// inside an object is a table section of its own with its dotted name, an
// array of objects an array of tables. Null has no TOML form and makes the
// write fail, as does an integer above the signed 64-bit range. Comments and
// the layout of a document read earlier do not survive.

#include "product-mcp/src/json/value.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quovanta::config {

// The parse error's text ("... (line L, column C)") on failure.
std::expected<mcp::json::Value, std::string> toml_to_value(std::string_view text);

// The document's text (ends with a line feed unless empty); the reason on
// failure ("null cannot be stored in TOML", ...). The top level must be an
// object.
std::expected<std::string, std::string> value_to_toml(const mcp::json::Value& value);

// The text as the inside of a TOML basic string ("..." without the quotes):
// quote, backslash and the control characters escaped.
std::string toml_escaped(std::string_view text);

}  // namespace quovanta::config
