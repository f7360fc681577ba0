#pragma once
// Go to definition, find references and document symbols from the document alone:
// the common table expression names and correlation names an SQL document
// defines, and where it uses them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "DEVORO/src/scope/scope.hpp"
#include "DEVORO/src/text/text.hpp"

namespace devoro::local_navigation {

enum class NavigationError : std::uint8_t {
    DocumentLimit = 0,
    StatementLimit = 1,
    TokenLimit = 2,
    NestingLimit = 3,
    InvalidPosition = 4,
    InvalidIdentity = 5,
    InvalidContext = 6,
    UnsupportedDocument = 7,
    NavigationLimit = 8,
};

struct NavigationDefinition {
    std::string name;
    std::uint64_t id = 0;
    TextRange name_range;
    // Where the name is visible: a correlation name's token, or a common table
    // expression from its name to its closing parenthesis (may span lines).
    TextRange extent;
    scope::DefinitionKind kind = scope::DefinitionKind::CorrelationName;
};

struct NavigationReference {
    TextRange range;
    std::uint64_t definition = 0;
};

struct NavigationIndex {
    std::vector<NavigationDefinition> definitions;  // by name start
    std::vector<NavigationReference> references;    // by start
    std::string_view text;
};

inline constexpr std::uint64_t kMaxDocumentBytes = 262144;

std::expected<NavigationIndex, NavigationError> navigate(std::string_view document, std::optional<TextPosition> cursor);
std::expected<NavigationIndex, NavigationError> navigate_at(std::string_view document, std::uint32_t line,
                                                            std::uint32_t character);
std::expected<NavigationIndex, NavigationError> navigate_document(std::string_view document);

}  // namespace devoro::local_navigation
