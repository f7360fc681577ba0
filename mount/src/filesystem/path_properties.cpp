/*
 * Drops, refreshes and publishes entries of a store shared between threads, each change made under
 * its mutex. Publishing goes through the metadata pipe's functions, while the rest edit the map
 * directly. Both the path asked for and the stored keys must pass through the same normalization
 * to meet.
 */
#include "mount/src/filesystem/path_properties.hpp"

#include "mount/src/filesystem/cache/metadata.hpp"
#include "mount/src/filesystem/cache/source/buffered.hpp"

namespace voduzo::filesystem {

std::string lookup_key(std::string_view remote_path) { return cache::normalized_key(remote_path); }

void publish_path_properties(PathPropertiesStore& store, std::string_view remote_path,
                             const rudiv::ifs::AttributeEntry& entry) {
    if (auto record = metadata_pipe::properties_from_entry(remote_path, entry))
        metadata_pipe::store_properties(store, remote_path, std::move(*record));
}

void PathPropertiesStore::forget(std::string_view remote_path) {
    std::lock_guard lock(mutex_);
    entries_.erase(lookup_key(remote_path));
}

void PathPropertiesStore::confirm(const std::vector<std::string>& remote_paths) {
    const auto now = clock_.now();
    std::lock_guard lock(mutex_);
    for (const auto& path : remote_paths) {
        if (auto found = entries_.find(lookup_key(path)); found != entries_.end()) found->second.stored_at = now;
    }
}

void PathPropertiesStore::forget_subtree(std::string_view remote_path) {
    // Without the trim, a key "/a/" would miss "/a/b", since the test below expects the slash
    // right after the key.
    std::string key = lookup_key(remote_path);
    while (!key.empty() && key.back() == '/') key.pop_back();
    std::lock_guard lock(mutex_);
    if (key.empty()) {
        entries_.clear();
        return;
    }
    std::erase_if(entries_, [&](const auto& item) {
        const std::string& k = item.first;
        // The slash test keeps siblings: for key "/a/b", "/a/b/c" goes and "/a/bc" stays.
        return k == key || (k.size() > key.size() && k.starts_with(key) && k[key.size()] == '/');
    });
}

}  // namespace voduzo::filesystem
