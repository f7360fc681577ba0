/*
 * Keeps texts by normalized path and hands one out only while its content stamp equals the one in
 * the caller's metadata. On a miss, entry_for_path registers a fill, and once the text has been
 * read finish_fill tells whether it is still current and may go to store. The text map, the byte
 * count and the last-use order describe the same texts, so they have to change together. Removals
 * and renames raise the generation before they touch an entry, which outdates the fills already
 * registered.
 */
#include "mount/src/filesystem/cache/source/buffered.hpp"

#include <algorithm>
#include <utility>

namespace voduzo::filesystem::cache {

namespace {

// The fills stay registered after the wake; finish_fill removes them and answers false because
// their generation is older. One counter serves all paths, so invalidating one member also
// outdates the fills of unrelated members.
void begin_invalidation(BufferedContentCache& cache) {
    for (const auto& [key, fill] : cache.in_flight) fill.wake_all();
    ++cache.generation;
}

void drop_text(BufferedContentCache& cache, std::string_view key) {
    if (auto it = cache.buffered.find(key); it != cache.buffered.end()) {
        // The size and the use number are read from the entry, so both are settled before the
        // erase.
        cache.bytes_used = saturating_sub(cache.bytes_used, it->second.text->size());
        cache.order.forget(it->second.last_use);
        cache.buffered.erase(it);
    }
}

// `display` with its first `old_length` bytes replaced by `to`.
std::string moved_path(const std::string& display, std::size_t old_length, const std::string& to) {
    // With display "/a/Old/x", old_length 6 and to "/b/New" the result is "/b/New/x". The min
    // keeps substr from throwing when the display path is shorter than the replaced part.
    return to + display.substr(std::min(old_length, display.size()));
}

}  // namespace

// One byte replaces one byte, so a key is as long as its path; rename_entries relies on this when
// it cuts display paths by the old name's length.
std::string normalized_key(std::string_view path) {
    std::string key(path);
    for (char& c : key) {
        if (c == '\\') c = '/';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

std::optional<std::uint64_t> validated_size(BufferedContentCache& cache, std::string_view path,
                                            const EntryMetadata& metadata) {
    // This counts as a use of the text, and drops a kept text of another version.
    if (auto text = source::validated_entry(cache, path, metadata)) return text->size();
    if (!buffered_eligible(metadata)) return std::nullopt;
    auto it = cache.sizes.find(normalized_key(path));
    if (it == cache.sizes.end() || it->second.stamp != stamp_of(metadata)) return std::nullopt;
    return it->second.size;
}

bool entry_for_path(BufferedContentCache& cache, std::string_view path) {
    std::string key = normalized_key(path);
    if (cache.in_flight.contains(key)) return false;
    InFlightFill fill;
    fill.generation = cache.generation;
    cache.in_flight.emplace(std::move(key), std::move(fill));
    return true;
}

std::shared_ptr<std::condition_variable> shared_entry(BufferedContentCache& cache, std::string_view path) {
    auto it = cache.in_flight.find(normalized_key(path));
    return it == cache.in_flight.end() ? nullptr : it->second.blocked_threads;
}

void remove_path_entries(BufferedContentCache& cache, std::string_view path) {
    begin_invalidation(cache);
    const std::string key = normalized_key(path);
    drop_text(cache, key);
    cache.sizes.erase(key);
}

namespace source {

SharedBytes validated_entry(BufferedContentCache& cache, std::string_view path, const EntryMetadata& metadata) {
    if (cache.capacity == 0 || !buffered_eligible(metadata)) return nullptr;
    const std::string key = normalized_key(path);
    auto it = cache.buffered.find(key);
    if (it != cache.buffered.end() && it->second.stamp == stamp_of(metadata)) {
        // The new use number must be written back, because drop_text later passes it to the order
        // to remove the matching record.
        it->second.last_use = cache.order.use(it->second.last_use, it->first);
        return it->second.text;
    }
    drop_text(cache, key);
    return nullptr;
}

std::shared_ptr<base::async::Notify> fill_notifier(BufferedContentCache& cache, std::string_view path) {
    auto it = cache.in_flight.find(normalized_key(path));
    return it == cache.in_flight.end() ? nullptr : it->second.tasks;
}

bool finish_fill(BufferedContentCache& cache, std::string_view path) {
    auto it = cache.in_flight.find(normalized_key(path));
    if (it == cache.in_flight.end()) return false;
    // Compared before the erase destroys the fill. An outdated fill is removed too, so that the
    // next reader can register a new one.
    const bool current = it->second.generation == cache.generation;
    cache.in_flight.erase(it);
    return current;
}

SharedBytes store(BufferedContentCache& cache, std::string_view path, const EntryMetadata& metadata, SharedBytes text) {
    if (!buffered_eligible(metadata)) return text;
    const std::string key = normalized_key(path);
    const std::uint64_t length = text->size();
    if (cache.capacity != 0 && length <= kMaxBufferedText && length <= cache.capacity) {
        cache.sizes.erase(key);
        // The replaced text goes first, so that its bytes do not push out other texts.
        drop_text(cache, key);
        // With capacity 100, 80 bytes used and a new text of 30, 110 is too much; dropping an
        // oldest text of 25 leaves 55, and 85 fits. The order record of a key without a text is
        // discarded, so the loop still advances.
        while (saturating_add(cache.bytes_used, length) > cache.capacity && cache.order.oldest()) {
            const std::string oldest = *cache.order.oldest();
            if (cache.buffered.contains(oldest)) drop_text(cache, oldest);
            else cache.order.forget_oldest();
        }
        cache.bytes_used = saturating_add(cache.bytes_used, length);
        auto [it, _] =
            cache.buffered.insert_or_assign(key, BufferedEntry{with_slashes(path), stamp_of(metadata), 0, text});
        it->second.last_use = cache.order.use(0, it->first);
        return text;
    }
    // The drop must come before record_version, which returns early while a text is kept; the line
    // after it would then set a length on an entry without this version's stamp.
    drop_text(cache, key);
    record_version(cache, path, stamp_of(metadata));
    cache.sizes[key].size = length;
    return text;
}

void record_version(BufferedContentCache& cache, std::string_view path, ContentStamp stamp) {
    const std::string key = normalized_key(path);
    if (cache.buffered.contains(key)) return;
    std::optional<std::uint64_t> size;
    // A size of 1200 recorded for the same stamp is carried over; under a different stamp it
    // becomes unknown, so an old length is not reported for new content.
    if (auto it = cache.sizes.find(key); it != cache.sizes.end() && it->second.stamp == stamp) size = it->second.size;
    cache.sizes.insert_or_assign(key, SizeEntry{size, with_slashes(path), std::move(stamp)});
}

void remove_subtree(BufferedContentCache& cache, std::string_view path) {
    begin_invalidation(cache);
    const std::string key = normalized_key(path);
    for (auto it = cache.buffered.begin(); it != cache.buffered.end();) {
        if (at_or_under(normalized_key(it->second.display_path), key)) {
            // Done by hand instead of through drop_text, whose erase would invalidate the iterator
            // this loop continues from.
            cache.bytes_used = saturating_sub(cache.bytes_used, it->second.text->size());
            cache.order.forget(it->second.last_use);
            it = cache.buffered.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(cache.sizes, [&](const auto& item) { return at_or_under(item.first, key); });
}

void rename_entries(BufferedContentCache& cache, std::string_view old_path, std::string_view new_path) {
    begin_invalidation(cache);
    const std::string from = with_slashes(old_path);
    const std::string to = with_slashes(new_path);
    const std::string old_key = normalized_key(from);

    // The keys are collected first, since extracting and inserting while walking the map would
    // disturb the walk.
    std::vector<std::string> moving;
    for (const auto& [key, entry] : cache.buffered)
        if (at_or_under(key, old_key)) moving.push_back(key);
    for (const auto& key : moving) {
        // Taken out before the target key is cleared: when a rename changes only letter case, both
        // keys are equal, and drop_text then finds nothing instead of dropping the text being
        // moved.
        auto node = cache.buffered.extract(key);
        cache.bytes_used = saturating_sub(cache.bytes_used, node.mapped().text->size());
        std::string display = moved_path(node.mapped().display_path, from.size(), to);
        std::string new_key = normalized_key(display);
        drop_text(cache, new_key);
        cache.bytes_used = saturating_add(cache.bytes_used, node.mapped().text->size());
        node.mapped().display_path = std::move(display);
        node.key() = std::move(new_key);
        // The order must learn the new key, or eviction would look for the text under its old
        // name. The use number stays, so a rename does not make a text look recently used.
        cache.order.rekey(node.mapped().last_use, node.key());
        cache.buffered.insert(std::move(node));
    }

    moving.clear();
    for (const auto& [key, entry] : cache.sizes)
        if (at_or_under(key, old_key)) moving.push_back(key);
    for (const auto& key : moving) {
        auto node = cache.sizes.extract(key);
        std::string display = moved_path(node.mapped().display_path, from.size(), to);
        std::string new_key = normalized_key(display);
        // Inserting a node does nothing when its key is taken, so the size held for the replaced
        // target has to go first.
        cache.sizes.erase(new_key);
        node.mapped().display_path = std::move(display);
        node.key() = std::move(new_key);
        cache.sizes.insert(std::move(node));
    }
}

}  // namespace source

}  // namespace voduzo::filesystem::cache
