#pragma once
// Keeping the drive's memory true after the drive itself changed something on
// the host (a write, a create, a size change, a delete, a rename): whatever
// the caches, the path property store and the source-read baselines hold
// about the changed path must go or move, so that the next request sees the
// host as it now is. A path that several mount folders show (overlapping
// mount paths) is treated alike under every remote path that reaches it.
//
// The steps take one short lock at a time (property store, ordinary content
// cache, buffered content cache, metadata entries, metadata listings), never
// two together and never across host work; callers run them after the host
// change succeeded, while they still hold the content mutation gate. Each
// operation stops at the first lock left unusable, with
// STATUS_UNEXPECTED_NETWORK_ERROR; the steps before it stay done.

#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/entry_metadata.hpp"
#include "mount/src/filesystem/errors/status.hpp"
#include "mount/src/mount_layout/mount_paths.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

namespace voduzo::filesystem::cache {

using Upkeep = std::expected<void, errors::NtStatus>;

// What the upkeep uses of the drive context.
struct UpkeepContext {
    ContentCache& cache;
    const mount_layout::MountLayout& layout;
    // The metadata pipe's path property store: forgets one path, or a path
    // and everything below it. Empty: the mount has no store.
    std::function<void(std::string_view path)> forget_properties;
    std::function<void(std::string_view path)> forget_subtree_properties;
    // Clears the source-read baseline marks of a path and everything below
    // it; a status when the table's lock is unusable. Empty: no table.
    std::function<std::optional<errors::NtStatus>(std::string_view path)> clear_baseline_marks;
};

// After a write, a whole-member write, a create or a size change: the
// path's properties, content, buffered text and size, metadata, own listing
// and its parent's listing, under every equivalent remote path.
Upkeep invalidate_path(UpkeepContext& context, std::string_view path);

// After a delete, and for each name a new listing shows as changed: the
// same for the path and everything below it.
Upkeep forget_subtree_after_change(UpkeepContext& context, std::string_view path);

// After an entry was added, removed or renamed: what is kept about the
// folder that holds the path (its record and the listing it appears in),
// under every equivalent remote path, since the folder's times moved.
Upkeep forget_containing_folder(UpkeepContext& context, std::string_view path);

// After the drive made the folder `path` (and the upkeep of the create): an
// ordinary IFS folder, under every equivalent remote path.
Upkeep note_made_folder(UpkeepContext& context, std::string_view path);

// Everything at or below the path in the three caches, the parent's listing,
// and every content fill under way (a fill that began before now keeps nothing).
Upkeep invalidate_subtree(ContentCache& cache, std::string_view path);

}  // namespace voduzo::filesystem::cache

namespace voduzo::filesystem::ifs {

// After a rename: the aliases of both paths are dropped, the cached content
// and texts move from the old path to the new one (no host read needed), and
// the metadata cache learns the renamed entry under its new path.
cache::Upkeep refresh_after_rename(cache::UpkeepContext& context, std::string_view old_path, std::string_view new_path,
                                   EntryMetadata metadata);

}  // namespace voduzo::filesystem::ifs
