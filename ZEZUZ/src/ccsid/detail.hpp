#pragma once
// Internal helpers of the CCSID module.

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <optional>

namespace zezuz::ccsid::detail {

// One step of UTF-8 decoding at `pos`: a code point and its length, or an invalid
// sequence of `error_length` bytes, or a sequence cut off by the end of the text.
struct Utf8Step {
    char32_t code_point;
    std::size_t length;        // 0 on error
    std::size_t error_length;  // bytes of the invalid sequence
    bool incomplete;
};

Utf8Step next_utf8(std::string_view text, std::size_t pos);
// The validation error text for malformed UTF-8, or nothing when valid.
std::optional<std::string> validate_utf8(std::string_view text);
std::expected<std::string, std::string> decode_utf16be(ByteSpan bytes);

}  // namespace zezuz::ccsid::detail
