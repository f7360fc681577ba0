#pragma once
// What the user is typing at the cursor as far as keywords are concerned.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "DEVORO/src/syntax/keyword_completion.hpp"

namespace devoro::syntax {

struct KeywordPrefix {
    std::string prefix;           // ASCII upper case; two words joined by one blank
    std::string tail;             // blanks typed between the prefix word and the cursor
    std::size_t first_token = 0;  // tokens [first_token, end_token) are replaced
    std::size_t end_token = 0;
    std::uint64_t start = 0;  // byte range a chosen keyword replaces
    std::uint64_t end = 0;

    friend bool operator==(const KeywordPrefix&, const KeywordPrefix&) = default;
};

// The two-word keywords whose words are joined across a blank.
inline constexpr std::pair<std::string_view, std::string_view> KEYWORD_PAIRS[] = {
    {"GROUP", "BY"}, {"ORDER", "BY"}, {"LEFT", "JOIN"}, {"RIGHT", "JOIN"}};

// The keyword prefix at the cursor for a list of upper-case keywords (two-word
// keywords hold one blank), or none when no keyword of the list can be typed there.
std::optional<KeywordPrefix> keyword_prefix_at(TokenRefs tokens, std::string_view text, std::uint64_t cursor,
                                               std::span<const std::string_view> keywords);

}  // namespace devoro::syntax
