#pragma once
// Definition and references lookups at a cursor over a document's local
// navigation index. Names are half-open: a cursor just after a name's last
// character is not on it.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "DEVORO/src/local_navigation/local_navigation.hpp"

namespace devoro::local_navigation {

inline constexpr std::size_t kMaxReferences = 256;

// The range of the name that declares the symbol under the cursor, or none;
// InvalidPosition when the cursor is not in the text.
std::expected<std::optional<TextRange>, NavigationError> definition_at(const NavigationIndex& index,
                                                                       std::uint32_t line, std::uint32_t character);

// The occurrences of the symbol under the cursor (and its declaration when
// asked), in document order without repeats; NavigationLimit past 256 entries
// counted before repeats are removed.
std::expected<std::vector<TextRange>, NavigationError> references_at(const NavigationIndex& index,
                                                                     std::uint32_t line, std::uint32_t character,
                                                                     bool include_declaration);

}  // namespace devoro::local_navigation
