#pragma once
// Test helpers: apply LSP edits to a text, and format a whole document to text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DEVORO/src/formatting/formatting.hpp"

namespace devoro::formatting::test_support {

// Applies edits (in increasing, non-overlapping order) to the text they were made for.
std::string apply_edits(std::string_view text, const std::vector<TextEdit>& edits);

struct Options {
    std::uint32_t tab_size = 4;
    bool insert_spaces = true;
};

// The formatted text, or the failure.
std::expected<std::string, FormatFailure> format_text(std::string_view text, Options options = {},
                                                      std::optional<TextRange> range = std::nullopt);

// The significant shape of a text: every token's text, in order (whitespace dropped).
std::vector<std::string> token_texts(std::string_view text);

}  // namespace devoro::formatting::test_support
