#pragma once
// The language server's reader of one JSON message body with bounds on the
// number of values, the nesting depth and the object keys, checked before
// the work they would cost.

#include "DEVORO/src/text/json_cursor.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace devoro::lsp {

inline constexpr std::size_t kMaxMessageValues = 4'096;
// A longer body may hold one value for every this many of its bytes: the
// value budget grows with the byte bound, so a message of many small parts
// (an editor's content changes after a formatting) is read whole, while the
// memory its values take stays a fixed multiple of its length.
inline constexpr std::size_t kMessageBytesPerValue = 8;
inline constexpr std::size_t kMaxMessageDepth = 32;
inline constexpr std::size_t kMaxKeyBytes = 256;

// One value at `depth`; every value read, nested ones included, takes one
// from `remaining`. Failures: "JSON limit", "invalid number", "duplicate or
// oversized key", or the reader's own "invalid JSON".
std::expected<boost::json::value, std::string> read_bounded_json(std::size_t& remaining, std::size_t depth,
                                                                 text::JsonCursor& reader);

// The values a body of `bytes` may hold: 4,096, or one per 8 bytes when more.
std::size_t message_value_budget(std::size_t bytes);

// A whole message body: its value budget from depth 0, then only white space.
std::expected<boost::json::value, std::string> read_bounded_message(std::string_view body);

}  // namespace devoro::lsp
