#pragma once
// The ordinary content cache: whole small IFS files kept across Windows file
// handles, so that repeated reads of one file cost one host read. Entries are
// validated by size and modification time, evicted least recently used first
// within a byte capacity, and filled by one reader at a time per path while the
// others wait (the in-flight map). Every invalidation raises the generation, so
// bytes fetched by a fill that began before it are neither kept nor served.
//
// Keys are the remote path exactly as the read passes it (no case folding).
// Every function here expects the caller to hold the cache's lock (the
// ContentCache's `content` member); they never block and never suspend.

#include "mount/src/filesystem/cache/in_flight.hpp"
#include "mount/src/filesystem/cache/last_use.hpp"
#include "mount/src/filesystem/entry_metadata.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::filesystem::cache {

struct CachedContent {
    // Order of last use (stored or validated hit); smaller is older.
    std::uint64_t last_use = 0;
    SharedBytes content;
    std::uint64_t size = 0;
    std::uint64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
};

inline constexpr std::uint64_t kDefaultPerFileLimit = 16'777'216;

struct OrdinaryContentCache {
    PathMap<CachedContent> entries;
    LastUseOrder order;  // the keys of `entries` by their last use
    PathMap<InFlightFill> in_flight;
    std::uint64_t bytes_used = 0;
    std::uint64_t generation = 0;
    std::uint64_t capacity = 0;  // 0: the cache is off
    std::uint64_t per_file_limit = kDefaultPerFileLimit;

    // A file this cache may keep: cache on, a plain file, within both limits.
    bool eligible(const EntryMetadata& metadata) const;
};

namespace content {

// The kept content of `key` when it matches the metadata's size and time; a
// stale entry is removed. Null when absent, stale or ineligible.
SharedBytes validated_entry(OrdinaryContentCache& cache, std::string_view key, const EntryMetadata& metadata);

// Registers a fill of `key` under the current generation; false when one is
// already under way.
bool begin_fill(OrdinaryContentCache& cache, std::string_view key);

// The task notifier of the fill under way for `key`, if any.
std::shared_ptr<base::async::Notify> fill_notifier(OrdinaryContentCache& cache, std::string_view key);

// Invalidates one path: wakes the waiters of every fill, raises the generation
// and drops the path's entry.
void remove_path(OrdinaryContentCache& cache, std::string_view key);

// Drops the entries at or under `key` (the generation is the caller's concern).
void remove_subtree(OrdinaryContentCache& cache, std::string_view key);

// Moves the entries at or under `old_path` below `new_path` after dropping
// whatever was at or under `new_path`; wakes every fill's waiters and raises
// the generation. Backslashes in both paths count as slashes.
void rename_entries(OrdinaryContentCache& cache, std::string_view old_path, std::string_view new_path);

}  // namespace content

// Shares the fetched bytes and keeps them when the file is eligible and the
// length equals the metadata's size, evicting least recently used entries
// until they fit. Returns the shared bytes either way.
SharedBytes insert_ordinary_content(OrdinaryContentCache& cache, std::string_view key, const EntryMetadata& metadata,
                                    std::vector<std::uint8_t> bytes);

// Ends the fill of `key`: true when one was registered and its generation is
// the current one.
bool remove_in_flight(OrdinaryContentCache& cache, std::string_view key);

}  // namespace voduzo::filesystem::cache
