#pragma once
// Small text operations the MCP servers share: Unicode white-space trimming,
// the strict decimal reader of lengths and settings, and the stderr line sink.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace mcp {

// Removes Unicode White_Space characters at both ends (valid UTF-8 assumed;
// other bytes are kept).
std::string_view trim_unicode(std::string_view text);
// Only at the end.
std::string_view trim_unicode_end(std::string_view text);

// An unsigned 64-bit decimal: optional "+", then one or more digits, nothing
// else. Errors: "cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

// One diagnostic line (without its line feed).
using Log = std::function<void(std::string_view line)>;

// Writes each line to standard error at once, unbuffered, with a line feed.
Log stderr_log();

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace mcp
