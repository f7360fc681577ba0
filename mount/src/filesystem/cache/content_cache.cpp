/*
 * Lets one reader fetch a file while others wanting the same path wait for it, and puts locking
 * around the ordinary and the source content caches. fill_or_join returns a hit, a refusal or a
 * SharedFillGuard; the guard's owner fetches the bytes and ends the fill through complete, abandon
 * or the guard's destructor. Ending a fill removes its registration under the lock and notifies
 * waiters after the lock is released. Source fills follow the same pattern with their own lock and
 * guard, and no lock is held across a suspension.
 */
#include "mount/src/filesystem/cache/content_cache.hpp"

#include "base/log/log.hpp"

#include <utility>

namespace voduzo::filesystem::cache {

namespace {

constexpr std::string_view kCacheLogTarget = "voduzo::filesystem::cache";

// The two signals of a fill, taken under the lock and notified after it.
struct FillSignals {
    // Shared ownership lets the signals outlive the in-flight entry, which is erased before they
    // are notified.
    std::shared_ptr<std::condition_variable> threads;
    std::shared_ptr<base::async::Notify> tasks;

    // Must run before the fill is removed; without a registered fill both pointers are null and
    // notify does nothing.
    static FillSignals of(const PathMap<InFlightFill>& in_flight, std::string_view key) {
        auto it = in_flight.find(key);
        if (it == in_flight.end()) return {};
        return {it->second.blocked_threads, it->second.tasks};
    }
    void notify() const {
        if (threads) threads->notify_all();
        if (tasks) tasks->notify_all();
    }
};

}  // namespace

ContentCache::ContentCache(base::async::Clock& clock_, Duration time_to_live_, bool content_cache)
    : clock(clock_), time_to_live(time_to_live_), metadata(clock_, time_to_live_) {
    // Without content_cache the ordinary capacity stays 0, and eligible then refuses every file.
    if (content_cache) {
        // Not shared yet: these locks cannot be poisoned.
        auto ordinary = content.lock();
        (*ordinary)->capacity = kContentCacheCapacity;
        (*ordinary)->per_file_limit = kContentCachePerFileLimit;
        auto buffered = source.lock();
        (*buffered)->capacity = kContentCacheCapacity;
    }
}

void apply_small_file_cache(ContentCache& cache, bool small_file_cache) {
    if (!small_file_cache) return;
    auto ordinary = cache.content.lock();
    // A capacity already set is left alone, so this never shrinks a cache the constructor switched
    // on. If the lock fails, the settings stay as they are.
    if (!ordinary || (*ordinary)->capacity != 0) return;
    (*ordinary)->capacity = kSmallFileCacheCapacity;
    (*ordinary)->per_file_limit = kSmallFileCachePerFileLimit;
}

base::async::Awaitable<std::expected<FillOutcome, errors::NtStatus>> fill_or_join(std::shared_ptr<ContentCache> cache,
                                                                                  std::string key,
                                                                                  EntryMetadata metadata) {
    // Each pass decides afresh. If A owns the fill while B and C wait, a completed fill normally
    // gives both a hit; if A abandons it, one of them becomes the owner and the other waits again.
    for (;;) {
        std::shared_ptr<base::async::Notify> notifier;
        {
            auto locked = cache->content.lock();
            if (!locked) co_return std::unexpected(locked.error());
            OrdinaryContentCache& ordinary = **locked;
            // A stale entry is dropped by this call, and the reader goes on to fill the path anew.
            // Null also covers ineligible files, hence the separate test below.
            if (auto hit = content::validated_entry(ordinary, key, metadata)) {
                QV_DEBUG(kCacheLogTarget, "ordinary content cache", {"path", key}, {"cache_outcome", "hit"},
                         {"remote_fetch_count", 0});
                co_return FillOutcome{FillOutcome::Kind::Hit, std::move(hit), nullptr};
            }
            if (!ordinary.eligible(metadata)) {
                QV_DEBUG(kCacheLogTarget, "ordinary content cache", {"path", key}, {"cache_outcome", "ineligible"});
                co_return FillOutcome{FillOutcome::Kind::Ineligible, nullptr, nullptr};
            }
            // The lookup and the registration share one lock, so two readers cannot both become
            // owner.
            if (content::begin_fill(ordinary, key)) {
                QV_DEBUG(kCacheLogTarget, "ordinary content cache fill owner", {"path", key},
                         {"cache_outcome", "miss"});
                // The fill now depends on this guard: an owner that drops the outcome abandons the
                // fill and lets the waiters go on.
                co_return FillOutcome{FillOutcome::Kind::FillOwner, nullptr,
                                      std::make_unique<SharedFillGuard>(cache, key)};
            }
            // begin_fill has just found a registration under this same lock, so the lookup finds
            // it too.
            notifier = content::fill_notifier(ordinary, key);
        }
        QV_DEBUG(kCacheLogTarget, "content cache waiter", {"path", key}, {"cache_outcome", "in_flight_join"},
                 {"remote_fetch_count", 0});
        // Registered before the check below: an end of the fill after the
        // check still wakes this wait.
        auto waiter = notifier->register_waiter();
        bool still_running = false;
        {
            auto locked = cache->content.lock();
            if (!locked) co_return std::unexpected(locked.error());
            auto it = (*locked)->in_flight.find(key);
            // Comparing notifiers tells this fill from a later one of the same path. If the first
            // has ended and another has begun, the loop goes round and joins the new one instead
            // of waiting on the old signal.
            still_running = it != (*locked)->in_flight.end() && it->second.tasks == notifier;
        }
        // Invalidations wake this wait as well, so waking does not prove that the fill has ended.
        if (still_running) co_await waiter.wait();
    }
}

// A success can hold null: the fill was invalidated or no longer registered, and its bytes are
// dropped. Callers must tell that from an error and from an empty file.
std::expected<SharedBytes, errors::NtStatus> complete_shared_fill(ContentCache& cache, std::string_view path,
                                                                  const EntryMetadata& metadata,
                                                                  std::vector<std::uint8_t> bytes) {
    FillSignals signals;
    SharedBytes result;
    {
        auto locked = cache.content.lock();
        if (!locked) return std::unexpected(locked.error());
        signals = FillSignals::of((*locked)->in_flight, path);
        // Removal and insertion happen under one lock; otherwise another reader could find neither
        // fill nor entry and fetch the file again.
        if (remove_in_flight(**locked, path))
            result = insert_ordinary_content(**locked, path, metadata, std::move(bytes));
    }
    signals.notify();
    return result;
}

std::expected<void, errors::NtStatus> abandon_shared_fill(ContentCache& cache, std::string_view path) {
    FillSignals signals;
    {
        auto locked = cache.content.lock();
        if (!locked) return std::unexpected(locked.error());
        signals = FillSignals::of((*locked)->in_flight, path);
        (void)remove_in_flight(**locked, path);
    }
    signals.notify();
    return {};
}

// Covers an owner that leaves early, by an error return or an exception. The result is discarded
// because a destructor cannot return it.
SharedFillGuard::~SharedFillGuard() {
    if (!completed_) (void)abandon_shared_fill(*cache_, path_);
}

std::expected<SharedBytes, errors::NtStatus> SharedFillGuard::complete(const EntryMetadata& metadata,
                                                                       std::vector<std::uint8_t> bytes) {
    // Set before the fill is ended, so the destructor cannot end it a second time, when the path
    // may already have a new fill by another reader.
    completed_ = true;
    return complete_shared_fill(*cache_, path_, metadata, std::move(bytes));
}

std::expected<void, errors::NtStatus> SharedFillGuard::abandon() {
    completed_ = true;
    return abandon_shared_fill(*cache_, path_);
}

// Unlike complete_shared_fill, this returns the text even when the fill is outdated; only the
// storing is skipped.
std::expected<SharedBytes, errors::NtStatus> complete_source_fill(ContentCache& cache, std::string_view path,
                                                                  const EntryMetadata& metadata,
                                                                  std::vector<std::uint8_t> text) {
    SharedBytes shared = share_bytes(std::move(text));
    FillSignals signals;
    {
        auto locked = cache.source.lock();
        if (!locked) return std::unexpected(locked.error());
        // Source fills are looked up under the normalized key, so the raw path must be converted
        // here.
        signals = FillSignals::of((*locked)->in_flight, normalized_key(path));
        if (source::finish_fill(**locked, path)) source::store(**locked, path, metadata, shared);
    }
    signals.notify();
    return shared;
}

// Stores text without owning a fill. It calls no finish_fill, but signals the waiters of a fill
// under way so that they can look again.
std::expected<void, errors::NtStatus> store_source_content(ContentCache& cache, std::string_view path,
                                                           const EntryMetadata& metadata, SharedBytes text) {
    FillSignals signals;
    {
        auto locked = cache.source.lock();
        if (!locked) return std::unexpected(locked.error());
        signals = FillSignals::of((*locked)->in_flight, normalized_key(path));
        source::store(**locked, path, metadata, std::move(text));
    }
    signals.notify();
    return {};
}

std::expected<void, errors::NtStatus> record_source_version(ContentCache& cache, std::string_view path,
                                                            ContentStamp stamp) {
    auto locked = cache.source.lock();
    if (!locked) return std::unexpected(locked.error());
    source::record_version(**locked, path, std::move(stamp));
    return {};
}

SourceFillGuard::~SourceFillGuard() { release_source_fill(*this); }

std::expected<SharedBytes, errors::NtStatus> SourceFillGuard::complete(const EntryMetadata& metadata,
                                                                       std::vector<std::uint8_t> text) {
    completed_ = true;
    return complete_source_fill(*cache_, path_, metadata, std::move(text));
}

// May be called early and again from the destructor: the flag makes the later call do nothing, and
// a completed fill is left alone.
void release_source_fill(SourceFillGuard& guard) {
    if (guard.completed_) return;
    guard.completed_ = true;
    FillSignals signals;
    {
        auto locked = guard.cache_->source.lock();
        if (!locked) return;
        signals = FillSignals::of((*locked)->in_flight, normalized_key(guard.path_));
        (void)source::finish_fill(**locked, guard.path_);
    }
    signals.notify();
}

// More than a query: a match renews the entry's last use, and a stale entry is removed.
std::expected<bool, errors::NtStatus> cached_content_entry(ContentCache& cache, std::string_view path,
                                                           const EntryMetadata& metadata) {
    auto locked = cache.content.lock();
    if (!locked) return std::unexpected(locked.error());
    return content::validated_entry(**locked, path, metadata) != nullptr;
}

}  // namespace voduzo::filesystem::cache

namespace voduzo::filesystem {

std::expected<std::optional<std::uint64_t>, errors::NtStatus> cached_content_size(cache::ContentCache& cache,
                                                                                  std::string_view path,
                                                                                  const EntryMetadata& metadata) {
    // An ineligible file gives an empty optional without taking the lock; the error is kept for a
    // lock that fails.
    if (!cache::buffered_eligible(metadata)) return std::nullopt;
    auto locked = cache.source.lock();
    if (!locked) return std::unexpected(locked.error());
    return cache::validated_size(**locked, path, metadata);
}

}  // namespace voduzo::filesystem
