/*
 * Answers definition and reference queries by scanning the index from front to back. Both queries
 * first turn the cursor into a definition id and then collect ranges by that id, so they work
 * alike from a declaration and from a use. A cursor outside the text is an error, while a cursor
 * on no symbol is a success with an empty result. Nothing is kept between calls.
 */
#include "DEVORO/src/local_navigation/lookups.hpp"

#include <algorithm>

namespace devoro::local_navigation {

namespace {

// The end is excluded: for a name at characters 4 to 7 of a line, a cursor at 4 or 6 is on it and
// one at 7 is not.
bool contains(const TextRange& range, TextPosition at) { return range.start <= at && at < range.end; }

std::expected<std::optional<std::uint64_t>, NavigationError> symbol_at(const NavigationIndex& index,
                                                                       std::uint32_t line, std::uint32_t character) {
    // The offset itself is not used; the call separates a cursor outside the text, an error, from
    // one that touches no name, an empty value.
    if (!text::position_to_offset(index.text, line, character)) {
        return std::unexpected(NavigationError::InvalidPosition);
    }
    const TextPosition at{line, character};
    // Definitions are searched first, so a name listed both as a definition and as a reference
    // yields the definition's own id.
    for (const auto& d : index.definitions) {
        if (contains(d.name_range, at)) return d.id;
    }
    for (const auto& r : index.references) {
        if (contains(r.range, at)) return r.definition;
    }
    return std::optional<std::uint64_t>{};
}

// Null when no definition has the id. In that case definition_at answers none, and references_at
// still lists the uses but adds no declaration.
const NavigationDefinition* definition_of(const NavigationIndex& index, std::uint64_t key) {
    for (const auto& d : index.definitions) {
        if (d.id == key) return &d;
    }
    return nullptr;
}

}  // namespace

std::expected<std::optional<TextRange>, NavigationError> definition_at(const NavigationIndex& index,
                                                                       std::uint32_t line, std::uint32_t character) {
    const auto key = symbol_at(index, line, character);
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::optional<TextRange>{};
    const auto* d = definition_of(index, **key);
    if (!d) return std::optional<TextRange>{};
    return std::optional<TextRange>{d->name_range};
}

std::expected<std::vector<TextRange>, NavigationError> references_at(const NavigationIndex& index,
                                                                     std::uint32_t line, std::uint32_t character,
                                                                     bool include_declaration) {
    const auto key = symbol_at(index, line, character);
    if (!key) return std::unexpected(key.error());
    std::vector<TextRange> entries;
    if (!*key) return entries;
    for (const auto& r : index.references) {
        if (r.definition == **key) {
            // Checked before the push, so 256 entries fit and one more fails the whole query
            // instead of cutting the list short. The declaration counts too: 256 uses plus the
            // declaration is a failure.
            if (entries.size() == kMaxReferences) return std::unexpected(NavigationError::NavigationLimit);
            entries.push_back(r.range);
        }
    }
    if (include_declaration) {
        if (const auto* d = definition_of(index, **key)) {
            if (entries.size() == kMaxReferences) return std::unexpected(NavigationError::NavigationLimit);
            entries.push_back(d->name_range);
        }
    }
    // Ranges start on one line each, so their start positions order them as their offsets do.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TextRange& a, const TextRange& b) { return a.start < b.start; });
    // Unique drops only neighbours, so it depends on the sort above. The declaration was appended
    // last and the sort is stable, so where a use starts at the same place, the range of the use
    // is kept.
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const TextRange& a, const TextRange& b) { return a.start == b.start; }),
                  entries.end());
    return entries;
}

}  // namespace devoro::local_navigation
