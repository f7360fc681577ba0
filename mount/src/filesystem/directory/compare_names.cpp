/*
 * Compares two listings by name alone, so an entry whose metadata changed under the same name
 * appears in neither list.
 */
#include "mount/src/filesystem/directory/compare_names.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace voduzo::filesystem::directory {

ListingChanges compare_listing_names(const std::vector<std::string>& previous_names,
                                     std::vector<rudiv::enrichment::ListingItem> entries) {
    const std::unordered_set<std::string_view> before(previous_names.begin(), previous_names.end());
    std::unordered_set<std::string_view> now;
    for (const auto& entry : entries) now.insert(entry.display_name);

    ListingChanges changes;
    for (const auto& name : previous_names)
        if (!now.contains(name)) changes.removed.push_back(name);
    std::sort(changes.removed.begin(), changes.removed.end());
    // unique drops only adjacent repeats, so it relies on the sort before it.
    changes.removed.erase(std::unique(changes.removed.begin(), changes.removed.end()), changes.removed.end());
    // Entries are moved out only after the removed names are settled, because the set of current
    // names views strings inside them.
    for (auto& entry : entries)
        if (!before.contains(entry.display_name)) changes.added.push_back(std::move(entry));
    return changes;
}

}  // namespace voduzo::filesystem::directory
