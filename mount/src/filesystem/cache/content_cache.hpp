#pragma once
// The ContentCache: everything the drive has learned from the host, shared by
// the file-system context and every task that uses it for the life of the
// mount. It gathers the metadata cache, the ordinary content cache (whole
// small IFS files), the buffered content cache (source-member texts and their
// sizes) and the map of listings under way, each behind its own short blocking
// lock. The ordinary and the buffered cache's locks are never held together.
//
// Reads of an IFS file go through fill_or_join: the file is served from the
// cache, or the read joins a fill another read has under way, or it becomes
// the one that fills (and must end the fill: SharedFillGuard). Buffered texts
// are filled the same way through SourceFillGuard.

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/mutex.hpp"
#include "mount/src/filesystem/cache/content.hpp"
#include "mount/src/filesystem/cache/metadata.hpp"
#include "mount/src/filesystem/cache/source/buffered.hpp"
#include "mount/src/filesystem/entry_metadata.hpp"
#include "mount/src/filesystem/errors/status.hpp"
#include "mount/src/filesystem/poison_lock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::filesystem::cache {

// Sizes of the caches per option.
inline constexpr std::uint64_t kContentCacheCapacity = 134'217'728;     // --content-cache, both caches
inline constexpr std::uint64_t kContentCachePerFileLimit = 16'777'216;  // --content-cache
inline constexpr std::uint64_t kSmallFileCacheCapacity = 8'388'608;     // --small-file-cache alone
inline constexpr std::uint64_t kSmallFileCachePerFileLimit = 65'536;

struct ContentCache {
    // The holder as `--content-cache` decides (off: both content caches off).
    ContentCache(base::async::Clock& clock, Duration time_to_live, bool content_cache);

    base::async::Clock& clock;
    Duration time_to_live;
    MetadataCache metadata;
    PoisonLock<OrdinaryContentCache> content;
    PoisonLock<BufferedContentCache> source;
    // Listings under way: one lock per remote directory path.
    PoisonLock<PathMap<std::shared_ptr<base::async::Mutex>>> listings_in_flight;
};

// Applies `--small-file-cache`: only when the ordinary cache is still off it
// becomes an 8 MiB cache of files up to 64 KiB. Call before sharing the holder.
void apply_small_file_cache(ContentCache& cache, bool small_file_cache);

class SharedFillGuard;

// What a read of an IFS file does next.
struct FillOutcome {
    enum class Kind { Hit, FillOwner, Ineligible };
    Kind kind = Kind::Ineligible;
    SharedBytes content;                    // Hit: the whole file
    std::unique_ptr<SharedFillGuard> fill;  // FillOwner: end the fill through it
};

// Finds the file in the ordinary cache, or joins the fill under way for it
// (waiting, then looking again), or registers this read as the filler.
// A waiter never takes content or an error from the fill it joined.
base::async::Awaitable<std::expected<FillOutcome, errors::NtStatus>> fill_or_join(std::shared_ptr<ContentCache> cache,
                                                                                  std::string key,
                                                                                  EntryMetadata metadata);

// Ends the path's fill with the fetched bytes and wakes its waiters. The bytes
// come back shared (and kept when eligible) while the fill is current; a fill
// that an invalidation overtook gives null (read the range from the host).
std::expected<SharedBytes, errors::NtStatus> complete_shared_fill(ContentCache& cache, std::string_view path,
                                                                  const EntryMetadata& metadata,
                                                                  std::vector<std::uint8_t> bytes);

// Ends the path's fill without content and wakes its waiters (one of them
// becomes the next filler).
std::expected<void, errors::NtStatus> abandon_shared_fill(ContentCache& cache, std::string_view path);

// The filler's obligation: ends the fill exactly once. Dropping it unended
// (the read failed or its task was dropped) abandons the fill.
class SharedFillGuard {
public:
    SharedFillGuard(std::shared_ptr<ContentCache> cache, std::string path)
        : cache_(std::move(cache)), path_(std::move(path)) {}
    SharedFillGuard(const SharedFillGuard&) = delete;
    SharedFillGuard& operator=(const SharedFillGuard&) = delete;
    ~SharedFillGuard();

    std::expected<SharedBytes, errors::NtStatus> complete(const EntryMetadata& metadata,
                                                          std::vector<std::uint8_t> bytes);
    std::expected<void, errors::NtStatus> abandon();
    const std::string& path() const { return path_; }

private:
    std::shared_ptr<ContentCache> cache_;
    std::string path_;
    bool completed_ = false;
};

// Buffered texts. All fail with STATUS_UNEXPECTED_NETWORK_ERROR on a poisoned lock.

// Ends the path's fill with the converted text, keeps it (or its length) when
// the fill is still current, and wakes its waiters. Returns the text shared.
std::expected<SharedBytes, errors::NtStatus> complete_source_fill(ContentCache& cache, std::string_view path,
                                                                  const EntryMetadata& metadata,
                                                                  std::vector<std::uint8_t> text);
// Stores a text read or written outside a fill and wakes the waiters of a
// fill of the path, if one runs (it stays registered).
std::expected<void, errors::NtStatus> store_source_content(ContentCache& cache, std::string_view path,
                                                           const EntryMetadata& metadata, SharedBytes text);
// Notes a new version of the path whose text is not at hand.
std::expected<void, errors::NtStatus> record_source_version(ContentCache& cache, std::string_view path,
                                                            ContentStamp stamp);

// The filler's obligation for a buffered text, as SharedFillGuard.
class SourceFillGuard {
public:
    SourceFillGuard(std::shared_ptr<ContentCache> cache, std::string path)
        : cache_(std::move(cache)), path_(std::move(path)) {}
    SourceFillGuard(const SourceFillGuard&) = delete;
    SourceFillGuard& operator=(const SourceFillGuard&) = delete;
    ~SourceFillGuard();

    std::expected<SharedBytes, errors::NtStatus> complete(const EntryMetadata& metadata,
                                                          std::vector<std::uint8_t> text);
    const std::string& path() const { return path_; }

private:
    friend void release_source_fill(SourceFillGuard& guard);
    std::shared_ptr<ContentCache> cache_;
    std::string path_;
    bool completed_ = false;
};

// Ends an unended fill without a text and wakes its waiters (what dropping the
// guard does). Does nothing once the guard completed, or on a poisoned lock.
void release_source_fill(SourceFillGuard& guard);

// Whether the ordinary content cache holds the file's content for the
// metadata's version (a stale entry is dropped on the way).
std::expected<bool, errors::NtStatus> cached_content_entry(ContentCache& cache, std::string_view path,
                                                           const EntryMetadata& metadata);

}  // namespace voduzo::filesystem::cache

namespace voduzo::filesystem {

// The text length of the entry's version, if known, for listings, Open and
// the metadata lookup; none for entries that are no buffered view.
std::expected<std::optional<std::uint64_t>, errors::NtStatus> cached_content_size(cache::ContentCache& cache,
                                                                                  std::string_view path,
                                                                                  const EntryMetadata& metadata);

}  // namespace voduzo::filesystem
