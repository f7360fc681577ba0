#pragma once
// The metadata cache: what the host said about single remote paths (their
// EntryMetadata, or that they do not exist) and whole directory listings, kept
// for the mount's time-to-live so that the many questions Windows asks about
// one path or folder cost no host request. Not-found answers are kept for at
// most 5 seconds.
//
// Keys are remote paths compared byte for byte. The entry map and the listing
// map each sit behind their own short blocking lock; no operation holds both
// at once (the entry map is always visited first) and none holds one across a
// host request. A lock poisoned by a failed holder makes the operations answer
// STATUS_UNEXPECTED_NETWORK_ERROR; a step already done stays done.
//
// After a change made through the drive, `forget`, `invalidate` and `rename`
// keep the cache true; lookups and stores are used by the metadata lookup and
// the directory listings.
//
// Every drop (`forget`, the invalidations, `rename`) is counted. A host
// lookup or listing notes the count before it asks (`asked_now`) and stores
// its answer with it: the answer is kept only when no drop came meanwhile.
// An answer the host gave before a change must not cover what the change's
// upkeep left (an old size, a file that is gone, a name hidden), which it
// would for the time-to-live when the upkeep ran between the host's answer
// and its store. Drops outside the main pair reach a lookup there: a copy
// refreshed through the command pipe, a listing on a directory connection
// that found a child changed, the source monitor's forgets.

#include "base/async/clock.hpp"
#include "mount/src/filesystem/cache/in_flight.hpp"
#include "mount/src/filesystem/entry_metadata.hpp"
#include "mount/src/filesystem/errors/status.hpp"
#include "mount/src/filesystem/poison_lock.hpp"
#include "rudiv/src/enrichment/listing_item.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace voduzo::filesystem::cache {

using base::async::Duration;
using base::async::TimePoint;

// Why a path was reported missing: its name is not in an existing folder, or a
// folder on the way does not exist.
enum class AbsenceKind : std::uint8_t { NameNotFound = 0, PathNotFound = 1 };

struct Missing {
    AbsenceKind kind = AbsenceKind::NameNotFound;
    // The folder is known to be an ordinary IFS folder (the host's lookup
    // checked it, or the drive made it), so a new entry there is an ordinary
    // file. Not part of the answer's identity.
    bool ordinary_folder = false;
    friend bool operator==(Missing a, Missing b) { return a.kind == b.kind; }
};

// One entry of a listing as the drive shows it.
struct ListingEntry {
    std::string name;
    EntryMetadata metadata;
    friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};

// The host's details of a listing's entries, in the order of its entries;
// each detail is shared and immutable, so copies of a listing share them.
using ListingDetails = std::vector<std::shared_ptr<const rudiv::enrichment::ListingItem>>;

// A stored listing of one folder: its entries, the host's details of them and
// the instant it was stored.
struct DirectoryListing {
    std::vector<ListingEntry> entries;
    ListingDetails details;
    TimePoint stored_at{};
};

// The answer of the cache for one path: its metadata, missing, or unknown (ask
// the host).
struct Uncached {
    friend bool operator==(Uncached, Uncached) = default;
};
using CachedMetadata = std::variant<EntryMetadata, Missing, Uncached>;

// The cache's count of drops when a host answer was asked for.
struct AskedAt {
    std::uint64_t drops = 0;
};

// One metadata lookup of a path under way on the host. Concurrent lookups of
// the path block on it (threads) instead of asking the host again, and take
// its outcome: success (the answer is then in the cache) or the leader's
// status.
struct LookupSlot {
    enum class Outcome { Pending, Succeeded, Failed };
    std::mutex mutex;
    std::condition_variable done;
    Outcome outcome = Outcome::Pending;
    errors::NtStatus status = errors::STATUS_SUCCESS;
};

using LookupTable = PoisonLock<PathMap<std::shared_ptr<LookupSlot>>>;

// The leader of a lookup: publishes its outcome exactly once. Dropped without
// finishing (the leader ended early), it fails the lookup with
// STATUS_INTERNAL_ERROR so that its waiters are released. The table must
// outlive it.
class LookupFlight {
public:
    LookupFlight(LookupTable& table, std::string path, std::shared_ptr<LookupSlot> slot)
        : table_(&table), path_(std::move(path)), slot_(std::move(slot)) {}
    LookupFlight(LookupFlight&& other) noexcept
        : table_(other.table_), path_(std::move(other.path_)), slot_(std::move(other.slot_)) {}
    LookupFlight& operator=(LookupFlight&&) = delete;
    ~LookupFlight();

    // Records the outcome, retires the table's entry of the path (when it is
    // still this lookup) and wakes every waiter.
    void finish(bool failed, errors::NtStatus status);

private:
    LookupTable* table_;
    std::string path_;
    std::shared_ptr<LookupSlot> slot_;  // null once finished
};

// Blocks until the lookup ends: success, or the leader's failure status.
std::expected<void, errors::NtStatus> wait_lookup(LookupSlot& slot);

// Missing answers are used for at most this long, whatever the time-to-live.
inline constexpr Duration kMissingLifetime = std::chrono::seconds(5);

class MetadataCache {
public:
    // `filters_active`: the listings are filtered, so a name absent from a
    // listing proves nothing.
    MetadataCache(base::async::Clock& clock, Duration time_to_live, bool filters_active = false);

    Duration time_to_live() const { return time_to_live_; }

    // The path's entry while fresh (an expired one is removed), else its
    // parent's listing while younger than the time-to-live, else Uncached.
    std::expected<CachedMetadata, errors::NtStatus> lookup(std::string_view path);
    std::expected<void, errors::NtStatus> store(std::string_view path, EntryMetadata metadata);
    std::expected<void, errors::NtStatus> store_missing(std::string_view path, AbsenceKind kind,
                                                        bool ordinary_folder = false);

    // The count of drops now: noted before a host answer is asked for.
    AskedAt asked_now() const;
    // The stores of a host answer asked for at `asked`: kept only while no
    // drop came since (true); overtaken by one, nothing is stored (false).
    std::expected<bool, errors::NtStatus> store(std::string_view path, EntryMetadata metadata, AskedAt asked);
    std::expected<bool, errors::NtStatus> store_missing(std::string_view path, AbsenceKind kind,
                                                        bool ordinary_folder, AskedAt asked);
    std::expected<bool, errors::NtStatus> store_listing(std::string_view path, DirectoryListing listing,
                                                        AskedAt asked);

    // While it lives, the drops this thread makes in the cache are the
    // asker's own (a lookup that found its path gone forgets what was held
    // of it; a listing forgets the children it found changed): they move
    // `asked` along instead of overtaking it. Synchronous code only: no
    // suspension while it lives.
    class OwnDrops {
    public:
        OwnDrops(MetadataCache& cache, AskedAt& asked);
        OwnDrops(const OwnDrops&) = delete;
        OwnDrops& operator=(const OwnDrops&) = delete;
        ~OwnDrops();

    private:
        friend class MetadataCache;
        const MetadataCache* cache_;
        AskedAt* asked_;
        OwnDrops* outer_;
    };

    // A folder the drive made itself is an ordinary IFS folder, no link into
    // QSYS: for the time-to-live, and until it is renamed or removed through
    // the drive, the host lookups of it and of its entries need none of the
    // checks of where a link leads (`tar x`, `cp -r` and `git clone` look up
    // every name before they create it).
    std::expected<void, errors::NtStatus> note_made_folder(std::string_view path);
    // Whether `path`, or the folder holding it, is such a folder.
    std::expected<bool, errors::NtStatus> in_made_folder(std::string_view path);

    // Stores a folder's listing, stamped now (replacing the previous one),
    // after storing each entry's metadata under its child path (fetched now).
    // Entries of children no longer listed stay as they are.
    std::expected<void, errors::NtStatus> store_listing(std::string_view path, DirectoryListing listing);
    // The stored listing while younger than `limit`.
    std::expected<std::optional<DirectoryListing>, errors::NtStatus> listing_if_fresh(std::string_view path,
                                                                                      Duration limit);
    // The stored listing whatever its age.
    std::expected<std::optional<DirectoryListing>, errors::NtStatus> stored_listing(std::string_view path);

    // Drops the path's entry and listing; the parent's listing is kept as the
    // previous listing of the next host listing but is stale for every reader.
    std::expected<void, errors::NtStatus> forget(std::string_view path);
    // Drops the path's entry and listing and the parent's listing.
    std::expected<void, errors::NtStatus> invalidate(std::string_view path);
    // An entry was added to or removed from the path's folder, whose times
    // moved: drops the folder's own entry and the listing that holds it.
    std::expected<void, errors::NtStatus> invalidate_folder_of(std::string_view path);
    // Drops every entry and listing at or under the path, and the listing of
    // its parent.
    std::expected<void, errors::NtStatus> invalidate_subtree(std::string_view path);
    // Drops everything at or under either path and both parents' listings, and
    // stores the renamed entry's metadata under the new path.
    std::expected<void, errors::NtStatus> rename(std::string_view old_path, std::string_view new_path,
                                                 EntryMetadata metadata);

    // Makes the caller the leader of the path's lookup (a LookupFlight), or
    // hands it the lookup already under way to wait for.
    std::expected<std::variant<std::shared_ptr<LookupSlot>, LookupFlight>, errors::NtStatus> begin_lookup(
        std::string_view path);

    struct Entry {
        std::variant<EntryMetadata, Missing> value;
        TimePoint fetched{};
    };
    PoisonLock<PathMap<Entry>>& entry_map() { return entries_; }
    PoisonLock<PathMap<DirectoryListing>>& listing_map() { return listings_; }

private:
    base::async::Clock& clock_;
    Duration time_to_live_;
    bool filters_active_;
    PoisonLock<PathMap<Entry>> entries_;
    PoisonLock<PathMap<DirectoryListing>> listings_;
    // The folders the drive made and when; never locked with the other maps.
    PoisonLock<PathMap<TimePoint>> made_folders_;
    // Counted with the entry map's lock held, before the drop's first erase,
    // so that a store checking it under that lock never lands after a drop
    // it did not see.
    std::atomic<std::uint64_t> drops_{0};
    void count_drop();
    // The one store of an entry and of a listing: with `asked`, only while no
    // drop came since (false when one did); without, always.
    std::expected<bool, errors::NtStatus> put_entry(std::string_view path, std::variant<EntryMetadata, Missing> value,
                                                    const AskedAt* asked);
    std::expected<bool, errors::NtStatus> put_listing(std::string_view path, DirectoryListing listing,
                                                      const AskedAt* asked);
    // `path` was renamed, removed or changed: folders at or under it are no
    // longer known to be the drive's.
    std::expected<void, errors::NtStatus> unsure_of(std::string_view path);
    LookupTable lookups_;
};

// The folder that holds `path`: the part before its last slash, or the root
// "/" when that slash is the first character or there is none.
std::string parent_path(std::string_view path);

// The remote path of a child: "/name" under "/", else "parent/name".
std::string child_path(std::string_view parent, std::string_view name);

// now - then < limit, without overflow for instants far apart.
bool younger_than(TimePoint now, TimePoint then, Duration limit);

}  // namespace voduzo::filesystem::cache
