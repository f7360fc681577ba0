#pragma once
// The buffered content cache: the converted UTF-8 texts of source members (and
// other entries served as one buffered whole-file view), per member the text of
// the version last read, and, when the text itself is not kept, at least its
// length for that version, which is the size Windows is shown. Concurrent first
// reads of one member share one host read through an in-flight fill; the
// waiters are threads (blocked on the fill's condition variable with this
// cache's lock) or tasks (on its notifier).
//
// Keys are normalized (backslashes to slashes, ASCII letters lower-cased), so
// paths that differ only in letter case or separators share one entry. Texts
// are kept up to 64 MiB each within the capacity, evicted least recently used
// first. Every invalidation wakes the waiters of every fill and raises the
// generation, so a fill that began before it stores nothing.
//
// Every function here expects the caller to hold the cache's lock (the
// ContentCache's `source` member); they never block and never suspend.

#include "mount/src/filesystem/cache/content_stamp.hpp"
#include "mount/src/filesystem/cache/in_flight.hpp"
#include "mount/src/filesystem/cache/last_use.hpp"
#include "mount/src/filesystem/entry_metadata.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::filesystem::cache {

// The largest text the cache keeps; longer ones leave only their length.
inline constexpr std::uint64_t kMaxBufferedText = 67'108'864;

struct BufferedEntry {
    std::string display_path;  // backslashes turned into slashes, case kept
    ContentStamp stamp;        // the version the text belongs to
    std::uint64_t last_use = 0;
    SharedBytes text;
};

struct SizeEntry {
    std::optional<std::uint64_t> size;  // the text length of this version, when known
    std::string display_path;
    ContentStamp stamp;
};

struct BufferedContentCache {
    PathMap<BufferedEntry> buffered;
    PathMap<SizeEntry> sizes;
    PathMap<InFlightFill> in_flight;
    std::uint64_t generation = 0;
    std::uint64_t bytes_used = 0;
    std::uint64_t capacity = 0;  // 0: no text is kept and no fill registered; sizes still work
    LastUseOrder order;          // the keys of `buffered` by their last use
};

// Backslashes to slashes, then ASCII A-Z to lower case; other bytes unchanged.
std::string normalized_key(std::string_view path);

// Whether an entry belongs in this cache: a buffered view, not a directory.
inline bool buffered_eligible(const EntryMetadata& metadata) { return metadata.buffered && !metadata.directory; }

// The text length of the metadata's version, from a kept text or a size entry.
std::optional<std::uint64_t> validated_size(BufferedContentCache& cache, std::string_view path,
                                            const EntryMetadata& metadata);

// Registers a fill of the path under the current generation; false when one
// is already under way.
bool entry_for_path(BufferedContentCache& cache, std::string_view path);

// The blocked-thread signal of the path's fill under way, if any.
std::shared_ptr<std::condition_variable> shared_entry(BufferedContentCache& cache, std::string_view path);

// Invalidates one path: wakes every fill's waiters, raises the generation,
// drops the path's text and size.
void remove_path_entries(BufferedContentCache& cache, std::string_view path);

namespace source {

// The kept text of the metadata's version; a text of another version is
// dropped. Null when none (or when the cache is off or the entry ineligible).
SharedBytes validated_entry(BufferedContentCache& cache, std::string_view path, const EntryMetadata& metadata);

// The task notifier of the path's fill under way, if any.
std::shared_ptr<base::async::Notify> fill_notifier(BufferedContentCache& cache, std::string_view path);

// Ends the path's fill: true when one was registered under the current generation.
bool finish_fill(BufferedContentCache& cache, std::string_view path);

// Keeps the text for the metadata's version when it fits, else remembers its
// length for that version. Returns the same text.
SharedBytes store(BufferedContentCache& cache, std::string_view path, const EntryMetadata& metadata, SharedBytes text);

// Notes a new version whose text is not at hand: its size stays known only if
// the version is the one already recorded. Leaves a kept text alone (it is
// found stale at its next lookup).
void record_version(BufferedContentCache& cache, std::string_view path, ContentStamp stamp);

// Invalidates the path and everything below it.
void remove_subtree(BufferedContentCache& cache, std::string_view path);

// Moves the texts and sizes at or under `old_path` below `new_path`.
void rename_entries(BufferedContentCache& cache, std::string_view old_path, std::string_view new_path);

}  // namespace source

}  // namespace voduzo::filesystem::cache
