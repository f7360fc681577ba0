#pragma once
// What changed between two listings of one directory, by entry name.

#include "rudiv/src/enrichment/listing_item.hpp"

#include <string>
#include <vector>

namespace voduzo::filesystem::directory {

struct ListingChanges {
    // New entries whose names were not listed before, in listing order.
    std::vector<rudiv::enrichment::ListingItem> added;
    // Earlier names no longer listed, in ascending byte order.
    std::vector<std::string> removed;
};

// Takes over the new entries.
ListingChanges compare_listing_names(const std::vector<std::string>& previous_names,
                                     std::vector<rudiv::enrichment::ListingItem> entries);

}  // namespace voduzo::filesystem::directory
