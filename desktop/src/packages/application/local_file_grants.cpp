/*
 * Keeps two grant maps under one mutex, one replaced wholesale by discovery and one filled as
 * windows open, and answers read checks from their union.
 */
#include "desktop/src/packages/application/local_file_grants.hpp"

#include "desktop/src/packages/application/file_checks.hpp"

namespace quovanta::application {

namespace fs = std::filesystem;

void LocalFileGrants::replace_view_grants(FolderGrants view_folders, const std::set<std::string, std::less<>>& registered) {
    std::lock_guard guard(lock_);
    // The old map leaves in the parameter, which outlives the guard, so it is freed after the
    // mutex is released.
    views_.swap(view_folders);
    for (auto it = windows_.begin(); it != windows_.end();) {
        // erase() returns the next iterator, so only the surviving branch advances.
        if (registered.contains(it->first)) ++it;
        else it = windows_.erase(it);
    }
}

void LocalFileGrants::grant_window_folder(std::string_view id, const fs::path& folder) {
    std::lock_guard guard(lock_);
    auto it = windows_.find(id);
    if (it == windows_.end()) it = windows_.emplace(std::string(id), std::set<fs::path>{}).first;
    it->second.insert(folder);
}

std::vector<fs::path> LocalFileGrants::folders_of(std::string_view id) const {
    std::lock_guard guard(lock_);
    // A folder granted both ways appears once.
    std::set<fs::path> all;
    for (const auto* map : {&views_, &windows_})
        if (auto it = map->find(id); it != map->end()) all.insert(it->second.begin(), it->second.end());
    return {all.begin(), all.end()};
}

bool LocalFileGrants::allows(std::string_view id, const fs::path& canonical_file) const {
    // Works on the copy from folders_of, which takes the lock itself; locking here too would
    // deadlock, as the mutex is not recursive.
    for (const auto& folder : folders_of(id))
        if (is_within(folder, canonical_file)) return true;
    return false;
}

}  // namespace quovanta::application
