#pragma once
// Small text rules the AI subsystem applies to what its peers send.

#include <string>
#include <string_view>

namespace quovanta::subsystems::ai {

// Removes Unicode white space (the White_Space property) at both ends of a
// UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// ASCII letters in lower case; every other byte unchanged.
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Every occurrence of `from` (not empty) replaced by `to`, left to right.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace quovanta::subsystems::ai
