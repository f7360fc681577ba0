/*
 * Both lookups scan the mapped values from start to end, because what they match is not the map's
 * key; an empty map gives false.
 */
#include "zoredidaruv/src/debugger/metadata/retained_identity.hpp"

#include <algorithm>

namespace zoredidaruv::debugger::metadata {

bool text_used_elsewhere(const std::map<std::string, std::string>& watch_identities, std::string_view text) {
    // An entry whose key is the text itself does not count: for w1, {w1: w1} gives false and {w2:
    // w1} gives true.
    return std::any_of(watch_identities.begin(), watch_identities.end(),
                       [&](const auto& entry) { return entry.first != text && entry.second == text; });
}

bool find_matching_entry(const std::map<std::string, RetainedEntry>& entries, const RetainedIdentity& identity,
                         std::uint32_t first, std::uint32_t second) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
        const auto& value = entry.second;
        return value.identity == identity && value.first == first && value.second == second;
    });
}

}  // namespace zoredidaruv::debugger::metadata
