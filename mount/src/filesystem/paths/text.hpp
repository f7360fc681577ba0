#pragma once
// Characters of the UTF-8 texts that paths and labels are made of.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace voduzo::filesystem::paths {

// Takes the next character off the front of `text`; nullopt (and nothing
// taken) when the text is empty or does not start with valid UTF-8.
std::optional<char32_t> take_code_point(std::string_view& text);

// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The characters Unicode counts as white space.
bool is_white_space(char32_t c);

// Whether the text starts or ends with a white-space character.
bool starts_with_white_space(std::string_view text);
bool ends_with_white_space(std::string_view text);

// ASCII letters lower-cased (upper-cased); every other byte as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Every character lower-cased by its simple Unicode mapping; nullopt for text
// that is not UTF-8.
std::optional<std::string> unicode_lower(std::string_view text);

}  // namespace voduzo::filesystem::paths
