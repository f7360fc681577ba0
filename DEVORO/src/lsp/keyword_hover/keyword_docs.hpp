#pragma once
// The keyword and built-in function documentation shown on hover: nine constant
// tables compiled into the program, searched in a fixed order.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace devoro::lsp::keyword_hover {

// One documentation card. All texts are constant and live for the whole program.
struct KeywordDoc {
    // Upper case; one to four words separated by single spaces.
    std::string_view name;
    // One paragraph of plain text.
    std::string_view description;
    // Simplified syntax; may span several lines.
    std::string_view syntax;
    // Illustrative SQL; may span several lines.
    std::string_view example;
    // The topic's path below the configured documentation base address
    // (see lsp/documentation_site.hpp); the full link is base + topic.
    std::string_view topic;
};

// The tables, each defined in its own source file.
extern const std::span<const KeywordDoc> KEYWORD_DOCS;
extern const std::span<const KeywordDoc> STRING_FUNCTION_DOCS;
extern const std::span<const KeywordDoc> NUMERIC_AND_CAST_FUNCTION_DOCS;
extern const std::span<const KeywordDoc> DATETIME_FUNCTION_DOCS;
extern const std::span<const KeywordDoc> ARRAY_DATALINK_XML_FUNCTION_DOCS;
extern const std::span<const KeywordDoc> MISC_FUNCTION_DOCS;
extern const std::span<const KeywordDoc> SPECIAL_REGISTER_DOCS;
extern const std::span<const KeywordDoc> AGGREGATE_FUNCTION_DOCS;
extern const std::span<const KeywordDoc> OLAP_DOCS;

inline constexpr std::size_t DOCUMENTATION_TABLE_COUNT = 9;

// The nine tables in search order (keywords first, OLAP last).
std::array<std::span<const KeywordDoc>, DOCUMENTATION_TABLE_COUNT> documentation_tables();

}  // namespace devoro::lsp::keyword_hover
