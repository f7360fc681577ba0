#pragma once
// UTF-8 as the client reads it from the service and the terminal, and the
// code points that field texts and drawn cells hold.

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik {

// One UTF-8 sequence at the start of `bytes`: its code point and length;
// `length` 0 when the bytes so far may still become one (cut short),
// `valid` false (length 1) for a byte that starts none.
struct Utf8Step {
    char32_t code = 0;
    std::size_t length = 0;
    bool valid = false;
};
Utf8Step decode_utf8_step(std::string_view bytes);

// Malformed bytes as U+FFFD.
std::u32string utf32_of(std::string_view text);
std::string utf8_of(std::u32string_view text);

}  // namespace brenvik
