/*
 * Keeps the parts of the ordinary content cache in step: the entries, their use order, the byte
 * count, the fills under way and the generation. A reader tries validated_entry, then begin_fill;
 * when its bytes have arrived, remove_in_flight tells whether they are still current, and only
 * then should insert_ordinary_content keep them. Removals go through drop_entry, so the byte count
 * and the order follow the map.
 */
#include "mount/src/filesystem/cache/content.hpp"

#include <utility>

namespace voduzo::filesystem::cache {

namespace {

// Ends no fill: the registrations stay, and a woken waiter has to look at the cache again.
void wake_every_fill(const PathMap<InFlightFill>& in_flight) {
    for (const auto& [key, fill] : in_flight) fill.wake_all();
}

// Removes an entry and its place in the use order; the next entry.
PathMap<CachedContent>::iterator drop_entry(OrdinaryContentCache& cache, PathMap<CachedContent>::iterator it) {
    // The count and the order are corrected first, because both read the entry that erase
    // destroys.
    cache.bytes_used = saturating_sub(cache.bytes_used, it->second.content->size());
    cache.order.forget(it->second.last_use);
    return cache.entries.erase(it);
}

}  // namespace

bool OrdinaryContentCache::eligible(const EntryMetadata& metadata) const {
    // The capacity test is needed for empty files: a size of 0 would pass both limits even with
    // the cache off.
    return capacity != 0 && !metadata.directory && !metadata.buffered && metadata.size <= capacity &&
           metadata.size <= per_file_limit;
}

namespace content {

SharedBytes validated_entry(OrdinaryContentCache& cache, std::string_view key, const EntryMetadata& metadata) {
    if (!cache.eligible(metadata)) return nullptr;
    auto it = cache.entries.find(key);
    if (it == cache.entries.end()) return nullptr;
    auto& entry = it->second;
    // Any difference counts as stale, so a file put back with an older time is dropped as well.
    if (entry.size == metadata.size && entry.modified_seconds == metadata.modified_seconds &&
        entry.modified_nanoseconds == metadata.modified_nanoseconds) {
        entry.last_use = cache.order.use(entry.last_use, it->first);
        return entry.content;
    }
    drop_entry(cache, it);
    return nullptr;
}

bool begin_fill(OrdinaryContentCache& cache, std::string_view key) {
    if (cache.in_flight.contains(key)) return false;
    InFlightFill fill;
    // A fill begun at generation 4 is outdated once an invalidation raises the cache to 5.
    fill.generation = cache.generation;
    cache.in_flight.emplace(std::string(key), std::move(fill));
    return true;
}

std::shared_ptr<base::async::Notify> fill_notifier(OrdinaryContentCache& cache, std::string_view key) {
    auto it = cache.in_flight.find(key);
    return it == cache.in_flight.end() ? nullptr : it->second.tasks;
}

void remove_path(OrdinaryContentCache& cache, std::string_view key) {
    wake_every_fill(cache.in_flight);
    // The generation belongs to the whole cache, so fills of other paths are outdated too; their
    // stored entries stay.
    ++cache.generation;
    if (auto it = cache.entries.find(key); it != cache.entries.end()) drop_entry(cache, it);
}

void remove_subtree(OrdinaryContentCache& cache, std::string_view key) {
    for (auto it = cache.entries.begin(); it != cache.entries.end();) {
        if (at_or_under(it->first, key)) {
            it = drop_entry(cache, it);
        } else {
            ++it;
        }
    }
}

void rename_entries(OrdinaryContentCache& cache, std::string_view old_path, std::string_view new_path) {
    wake_every_fill(cache.in_flight);
    ++cache.generation;
    const std::string from = with_slashes(old_path);
    const std::string to = with_slashes(new_path);
    remove_subtree(cache, to);
    // Keys are collected first, because moving entries while iterating would disturb the loop.
    std::vector<std::string> moving;
    for (const auto& [key, entry] : cache.entries)
        if (at_or_under(key, from)) moving.push_back(key);
    for (const auto& key : moving) {
        // The node keeps its content and last use, so bytes_used and its age do not change. From
        // "/a" to "/b", "/a/x" becomes "/b" plus "/x".
        auto node = cache.entries.extract(key);
        std::string moved = to + key.substr(from.size());
        if (auto it = cache.entries.find(moved); it != cache.entries.end()) drop_entry(cache, it);
        node.key() = std::move(moved);
        // Eviction finds entries by the key in the order, so that key must change with the map's.
        cache.order.rekey(node.mapped().last_use, node.key());
        cache.entries.insert(std::move(node));
    }
}

}  // namespace content

SharedBytes insert_ordinary_content(OrdinaryContentCache& cache, std::string_view key, const EntryMetadata& metadata,
                                    std::vector<std::uint8_t> bytes) {
    bytes.shrink_to_fit();
    SharedBytes shared = share_bytes(std::move(bytes));
    const std::uint64_t length = shared->size();
    if (!cache.eligible(metadata) || length != metadata.size) return shared;

    if (auto it = cache.entries.find(key); it != cache.entries.end()) drop_entry(cache, it);
    // With capacity 100, 90 used and 30 to add, dropping an oldest entry of 25 leaves 65, and 95
    // fits. An eligible file is no larger than the capacity, so an emptied cache has room.
    while (saturating_add(cache.bytes_used, length) > cache.capacity && cache.order.oldest()) {
        auto oldest = cache.entries.find(*cache.order.oldest());
        // A place in the order without an entry is discarded, or the loop would meet it forever.
        if (oldest == cache.entries.end()) cache.order.forget_oldest();
        else drop_entry(cache, oldest);
    }
    cache.bytes_used = saturating_add(cache.bytes_used, length);
    auto [it, _] = cache.entries.insert_or_assign(
        std::string(key), CachedContent{0, shared, length, metadata.modified_seconds, metadata.modified_nanoseconds});
    it->second.last_use = cache.order.use(0, it->first);
    return shared;
}

// The registration goes even when outdated, so that the next reader can begin a new fill.
bool remove_in_flight(OrdinaryContentCache& cache, std::string_view key) {
    auto it = cache.in_flight.find(key);
    if (it == cache.in_flight.end()) return false;
    const bool current = it->second.generation == cache.generation;
    cache.in_flight.erase(it);
    return current;
}

}  // namespace voduzo::filesystem::cache
