/*
 * Answers path lookups from remembered metadata, remembered absences and directory listings, and
 * discards them when something changes. A lookup tries the entry map first, then the parent's
 * listing; on a miss, one requester asks the host as the LookupFlight while the others block in
 * wait_lookup on its slot. Each map has its own lock, and the functions here take these one after
 * another, never nested. A counter of drops links the two directions: a store given an AskedAt is
 * refused if the counter has moved since, so an answer older than a change cannot return to the
 * cache. A poisoned lock comes back as an error status.
 */
#include "mount/src/filesystem/cache/metadata.hpp"

#include "rudiv/src/qsys/paths.hpp"

#include "base/log/log.hpp"

#include <algorithm>
#include <utility>

namespace voduzo::filesystem::cache {

namespace {

constexpr std::string_view kMetadataLogTarget = "voduzo::filesystem::cache::metadata";

// At most this many folders the drive made are kept; past it a new one is
// not (its lookups take the long way).
constexpr std::size_t kMaxMadeFolders = 4096;

// The innermost OwnDrops scope of this thread, if any.
thread_local MetadataCache::OwnDrops* own_drops = nullptr;

}  // namespace

// Scopes form a per-thread stack linked through outer_, so they must end in reverse order on the
// thread that opened them. The scope keeps only the address of `asked`, which therefore has to
// outlive it.
MetadataCache::OwnDrops::OwnDrops(MetadataCache& cache, AskedAt& asked)
    : cache_(&cache), asked_(&asked), outer_(own_drops) {
    own_drops = this;
}

MetadataCache::OwnDrops::~OwnDrops() { own_drops = outer_; }

// Called with the entries_ lock held, which is what orders the count against put_entry and lets
// the atomic be relaxed.
void MetadataCache::count_drop() {
    drops_.fetch_add(1, std::memory_order_relaxed);
    // The thread's own drops also advance the AskedAt of its open scopes for this cache, so they
    // do not refuse its own later store. With both at 5, an own drop makes both 6 and the store
    // passes; a drop by another thread then makes drops_ 7 against 6, and it is refused.
    for (auto* own = own_drops; own; own = own->outer_)
        if (own->cache_ == this) ++own->asked_->drops;
}

// Take this before asking the host: a drop that happens earlier than this call goes unnoticed by
// the later store.
AskedAt MetadataCache::asked_now() const { return {drops_.load(std::memory_order_relaxed)}; }

// Expects forward slashes. "/a/b" gives "/a"; "/a", "a" and "/" itself all give "/", so walking
// upwards ends at the root and never at an empty path.
std::string parent_path(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// The comparison is strict: with a limit of 5, an age of 4 is younger and an age of 5 is not. A
// `then` later than `now` gives a negative age and counts as young. The 128-bit difference cannot
// overflow, even for a time point at the minimum, which forget may store.
bool younger_than(TimePoint now, TimePoint then, Duration limit) {
    const __int128 age = static_cast<__int128>(now.time_since_epoch().count()) - then.time_since_epoch().count();
    return age < static_cast<__int128>(limit.count());
}

MetadataCache::MetadataCache(base::async::Clock& clock, Duration time_to_live, bool filters_active)
    : clock_(clock), time_to_live_(time_to_live), filters_active_(filters_active) {}

std::expected<CachedMetadata, errors::NtStatus> MetadataCache::lookup(std::string_view path) {
    // Read before the locks are taken, so an entry stored by another thread meanwhile may be later
    // than `now`; younger_than accepts that as fresh.
    const TimePoint now = clock_.now();
    bool entry_expired = false;
    {
        auto entries = entries_.lock();
        if (!entries) return std::unexpected(entries.error());
        if (auto it = (*entries)->find(path); it != (*entries)->end()) {
            const bool missing = std::holds_alternative<Missing>(it->second.value);
            // An absence is believed for the shorter of the two lifetimes, so a short
            // time_to_live_ still limits it.
            const Duration limit = missing ? std::min(time_to_live_, kMissingLifetime) : time_to_live_;
            if (younger_than(now, it->second.fetched, limit)) {
                QV_DEBUG(kMetadataLogTarget, "metadata namespace cache hit", {"path", path}, {"cache_source", "entry"});
                if (missing) return std::get<Missing>(it->second.value);
                return std::get<EntryMetadata>(it->second.value);
            }
            (*entries)->erase(it);
            entry_expired = true;
        }
    }
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The root, an empty path or one ending in a slash has no last name to search for in a parent
    // listing.
    if (name.empty()) return Uncached{};
    bool parent_cached = false;
    {
        auto listings = listings_.lock();
        if (!listings) return std::unexpected(listings.error());
        if (auto it = (*listings)->find(parent_path(path)); it != (*listings)->end()) {
            parent_cached = true;
            // An expired listing is left in place, unlike an expired entry, because stored_listing
            // still hands it out.
            if (younger_than(now, it->second.stored_at, time_to_live_)) {
                QV_DEBUG(kMetadataLogTarget, "metadata namespace cache hit", {"path", path},
                         {"cache_source", "directory"});
                const auto& entries = it->second.entries;
                auto child =
                    std::find_if(entries.begin(), entries.end(), [&](const ListingEntry& e) { return e.name == name; });
                // The host finds a library, file or member whatever the case
                // of its name (`hello.rpgle` is HELLO's text, and a member
                // made as `new.rpgle` is listed as NEW.rpgle): so does the
                // listing, or a name would be there or not by whether its
                // folder was listed.
                if (child == entries.end() && rudiv::qsys::is_qsys_path(path))
                    child = std::find_if(entries.begin(), entries.end(), [&](const ListingEntry& e) {
                        return rudiv::qsys::ascii_iequals(e.name, name);
                    });
                if (child != entries.end()) return child->metadata;
                // Absence from a fresh listing proves the name missing only without filters; with
                // them the listing may lack a name the host has, so the caller must ask.
                if (!filters_active_) return Missing{AbsenceKind::NameNotFound};
                return Uncached{};
            }
        }
    }
    QV_DEBUG(kMetadataLogTarget, "metadata namespace cache miss", {"path", path}, {"entry_expired", entry_expired},
             {"parent_cached", parent_cached});
    return Uncached{};
}

// The search and the registration happen under one lock, so two requests for a path cannot both
// become its flight. A caller that gets a slot passes it to wait_lookup; one that gets the flight
// does the lookup and calls finish.
std::expected<std::variant<std::shared_ptr<LookupSlot>, LookupFlight>, errors::NtStatus> MetadataCache::begin_lookup(
    std::string_view path) {
    auto table = lookups_.lock();
    if (!table) return std::unexpected(table.error());
    if (auto it = (*table)->find(path); it != (*table)->end()) return it->second;
    auto slot = std::make_shared<LookupSlot>();
    (*table)->emplace(std::string(path), slot);
    return LookupFlight(lookups_, std::string(path), std::move(slot));
}

// Covers a flight dropped before it finished, for example on an early return: without this its
// waiters would block forever. They receive STATUS_INTERNAL_ERROR.
LookupFlight::~LookupFlight() {
    if (!slot_) return;
    QV_ERROR(kMetadataLogTarget, "metadata lookup abandoned; released waiting requests", {"path", path_});
    finish(true, errors::STATUS_INTERNAL_ERROR);
}

void LookupFlight::finish(bool failed, errors::NtStatus status) {
    // Moving the slot out makes a second finish, or the destructor after a finish, do nothing.
    auto slot = std::move(slot_);
    if (!slot) return;
    {
        auto table = table_->lock();  // poisoned: the waiters are still released
        {
            // The outcome changes under the mutex the waiters check it with, so none can miss the
            // wake-up between its check and its sleep. It is also set before the slot leaves the
            // table: a request that still finds the slot sees it ended once it has the mutex, and
            // later ones start a new lookup.
            std::lock_guard lock(slot->mutex);
            slot->outcome = failed ? LookupSlot::Outcome::Failed : LookupSlot::Outcome::Succeeded;
            slot->status = status;
        }
        if (table) {
            if (auto it = (*table)->find(path_); it != (*table)->end() && it->second == slot) (*table)->erase(it);
        }
    }
    slot->done.notify_all();
}

// Blocks the calling thread until the flight ends, and returns at once if it already has. Success
// carries no metadata; the waiter has to consult the cache again for the result.
std::expected<void, errors::NtStatus> wait_lookup(LookupSlot& slot) {
    std::unique_lock lock(slot.mutex);
    slot.done.wait(lock, [&] { return slot.outcome != LookupSlot::Outcome::Pending; });
    if (slot.outcome == LookupSlot::Outcome::Failed) return std::unexpected(slot.status);
    return {};
}

std::expected<bool, errors::NtStatus> MetadataCache::put_entry(std::string_view path,
                                                               std::variant<EntryMetadata, Missing> value,
                                                               const AskedAt* asked) {
    auto entries = entries_.lock();
    if (!entries) return std::unexpected(entries.error());
    // The check and the insertion share the entries_ lock with count_drop. A drop therefore either
    // counted first and is seen here, or erases after this insertion. The counter covers the whole
    // cache, so a drop of an unrelated path refuses the store too. False means not stored, which
    // is no error.
    if (asked && drops_.load(std::memory_order_relaxed) != asked->drops) return false;
    (*entries)->insert_or_assign(std::string(path), Entry{std::move(value), clock_.now()});
    return true;
}

// Without an AskedAt the store is unconditional, whatever was dropped in the meantime.
std::expected<void, errors::NtStatus> MetadataCache::store(std::string_view path, EntryMetadata metadata) {
    if (auto stored = put_entry(path, std::move(metadata), nullptr); !stored) return std::unexpected(stored.error());
    return {};
}

std::expected<void, errors::NtStatus> MetadataCache::store_missing(std::string_view path, AbsenceKind kind,
                                                                   bool ordinary_folder) {
    if (auto stored = put_entry(path, Missing{kind, ordinary_folder}, nullptr); !stored)
        return std::unexpected(stored.error());
    return {};
}

std::expected<bool, errors::NtStatus> MetadataCache::store(std::string_view path, EntryMetadata metadata,
                                                           AskedAt asked) {
    return put_entry(path, std::move(metadata), &asked);
}

std::expected<bool, errors::NtStatus> MetadataCache::store_missing(std::string_view path, AbsenceKind kind,
                                                                   bool ordinary_folder, AskedAt asked) {
    return put_entry(path, Missing{kind, ordinary_folder}, &asked);
}

std::expected<void, errors::NtStatus> MetadataCache::note_made_folder(std::string_view path) {
    auto made = made_folders_.lock();
    if (!made) return std::unexpected(made.error());
    const TimePoint now = clock_.now();
    // Expired folders are swept only when the map is full, which keeps ordinary calls cheap. If
    // all are still young, the call succeeds without recording anything.
    if ((*made)->size() >= kMaxMadeFolders)
        std::erase_if(**made, [&](const auto& item) { return !younger_than(now, item.second, time_to_live_); });
    if ((*made)->size() >= kMaxMadeFolders) return {};
    (*made)->insert_or_assign(std::string(path), now);
    return {};
}

// Looks at the path and its direct parent only: after "/a" was made, "/a" and "/a/b" give true but
// "/a/b/c" does not. Expired notes met on the way are removed.
std::expected<bool, errors::NtStatus> MetadataCache::in_made_folder(std::string_view path) {
    auto made = made_folders_.lock();
    if (!made) return std::unexpected(made.error());
    if ((*made)->empty()) return false;
    const TimePoint now = clock_.now();
    for (const std::string& folder : {std::string(path), parent_path(path)}) {
        auto it = (*made)->find(folder);
        if (it == (*made)->end()) continue;
        if (younger_than(now, it->second, time_to_live_)) return true;
        (*made)->erase(it);
    }
    return false;
}

// Withdraws the made-folder notes at and below the path. The dropping functions that use it do so
// first, so if this lock is poisoned they return with entries and listings untouched.
std::expected<void, errors::NtStatus> MetadataCache::unsure_of(std::string_view path) {
    auto made = made_folders_.lock();
    if (!made) return std::unexpected(made.error());
    if (!(*made)->empty()) std::erase_if(**made, [&](const auto& item) { return at_or_under(item.first, path); });
    return {};
}

std::expected<bool, errors::NtStatus> MetadataCache::put_listing(std::string_view path, DirectoryListing listing,
                                                                 const AskedAt* asked) {
    const auto overtaken = [&] { return asked && drops_.load(std::memory_order_relaxed) != asked->drops; };
    {
        auto entries = entries_.lock();
        if (!entries) return std::unexpected(entries.error());
        if (overtaken()) return false;
        const TimePoint now = clock_.now();
        // Each child also becomes an entry of its own, so a later lookup of it needs no search
        // through the listing. These entries stay even if the listing itself is refused below.
        for (const auto& entry : listing.entries)
            (*entries)->insert_or_assign(child_path(path, entry.name), Entry{entry.metadata, now});
    }
    auto listings = listings_.lock();
    if (!listings) return std::unexpected(listings.error());
    // A drop between the two maps has erased the entries it concerns and
    // erases its listings after this: the listing itself must not stay.
    if (overtaken()) return false;
    listing.stored_at = clock_.now();
    (*listings)->insert_or_assign(std::string(path), std::move(listing));
    return true;
}

std::expected<void, errors::NtStatus> MetadataCache::store_listing(std::string_view path, DirectoryListing listing) {
    if (auto stored = put_listing(path, std::move(listing), nullptr); !stored) return std::unexpected(stored.error());
    return {};
}

std::expected<bool, errors::NtStatus> MetadataCache::store_listing(std::string_view path, DirectoryListing listing,
                                                                   AskedAt asked) {
    return put_listing(path, std::move(listing), &asked);
}

// The caller chooses the age limit here instead of time_to_live_, and gets a copy that later
// changes to the cache do not affect.
std::expected<std::optional<DirectoryListing>, errors::NtStatus> MetadataCache::listing_if_fresh(std::string_view path,
                                                                                                 Duration limit) {
    auto listings = listings_.lock();
    if (!listings) return std::unexpected(listings.error());
    auto it = (*listings)->find(path);
    if (it == (*listings)->end() || !younger_than(clock_.now(), it->second.stored_at, limit)) return std::nullopt;
    return it->second;
}

// Ignores age, so it also returns a listing that forget has made stale.
std::expected<std::optional<DirectoryListing>, errors::NtStatus> MetadataCache::stored_listing(std::string_view path) {
    auto listings = listings_.lock();
    if (!listings) return std::unexpected(listings.error());
    auto it = (*listings)->find(path);
    if (it == (*listings)->end()) return std::nullopt;
    return it->second;
}

// Differs from invalidate in keeping the parent's listing, only aged. Entries and listings below
// the path are not touched; invalidate_subtree removes those.
std::expected<void, errors::NtStatus> MetadataCache::forget(std::string_view path) {
    if (auto unsure = unsure_of(path); !unsure) return unsure;
    {
        auto entries = entries_.lock();
        if (!entries) return std::unexpected(entries.error());
        count_drop();
        (*entries)->erase(std::string(path));
    }
    auto listings = listings_.lock();
    if (!listings) return std::unexpected(listings.error());
    (*listings)->erase(std::string(path));
    if (auto it = (*listings)->find(parent_path(path)); it != (*listings)->end()) {
        // Stale for every reader at once; still the previous listing of the next one.
        const TimePoint now = clock_.now();
        // Setting the time back by exactly time_to_live_ is enough because younger_than is strict:
        // at 100 with a lifetime of 10 it becomes 90, and 10 < 10 is false. Near the clock's
        // smallest value the subtraction would overflow, so the minimum is used instead.
        const __int128 back = static_cast<__int128>(now.time_since_epoch().count()) - time_to_live_.count();
        const bool representable = back >= static_cast<__int128>(TimePoint::min().time_since_epoch().count());
        it->second.stored_at = representable ? now - time_to_live_ : TimePoint::min();
    }
    return {};
}

std::expected<void, errors::NtStatus> MetadataCache::invalidate(std::string_view path) {
    if (auto unsure = unsure_of(path); !unsure) return unsure;
    {
        auto entries = entries_.lock();
        if (!entries) return std::unexpected(entries.error());
        count_drop();
        (*entries)->erase(std::string(path));
    }
    auto listings = listings_.lock();
    if (!listings) return std::unexpected(listings.error());
    (*listings)->erase(std::string(path));
    (*listings)->erase(parent_path(path));
    return {};
}

// For a change that alters the containing folder itself. For "/a/b/c" it drops the entry of "/a/b"
// and the listings of "/a/b" and "/a", the latter because it carries the metadata of "/a/b". The
// entry of the path and the made-folder notes remain.
std::expected<void, errors::NtStatus> MetadataCache::invalidate_folder_of(std::string_view path) {
    const std::string folder = parent_path(path);
    {
        auto entries = entries_.lock();
        if (!entries) return std::unexpected(entries.error());
        count_drop();
        (*entries)->erase(folder);
    }
    auto listings = listings_.lock();
    if (!listings) return std::unexpected(listings.error());
    (*listings)->erase(folder);
    if (folder != "/") (*listings)->erase(parent_path(folder));
    return {};
}

std::expected<void, errors::NtStatus> MetadataCache::invalidate_subtree(std::string_view path) {
    if (auto unsure = unsure_of(path); !unsure) return unsure;
    {
        auto entries = entries_.lock();
        if (!entries) return std::unexpected(entries.error());
        count_drop();
        // at_or_under requires a slash after the key, so dropping "/a/b" takes "/a/b/c" but leaves
        // "/a/bc".
        std::erase_if(**entries, [&](const auto& item) { return at_or_under(item.first, path); });
    }
    auto listings = listings_.lock();
    if (!listings) return std::unexpected(listings.error());
    std::erase_if(**listings, [&](const auto& item) { return at_or_under(item.first, path); });
    (*listings)->erase(parent_path(path));
    return {};
}

std::expected<void, errors::NtStatus> MetadataCache::rename(std::string_view old_path, std::string_view new_path,
                                                            EntryMetadata metadata) {
    if (auto unsure = unsure_of(old_path); !unsure) return unsure;
    if (auto unsure = unsure_of(new_path); !unsure) return unsure;
    auto touched = [&](std::string_view key) { return at_or_under(key, old_path) || at_or_under(key, new_path); };
    {
        auto entries = entries_.lock();
        if (!entries) return std::unexpected(entries.error());
        count_drop();
        // Both subtrees go, since anything remembered below the new path described what was there
        // before. This must precede the insertion, or it would erase the new entry as well.
        std::erase_if(**entries, [&](const auto& item) { return touched(item.first); });
        (*entries)->insert_or_assign(std::string(new_path), Entry{std::move(metadata), clock_.now()});
    }
    auto listings = listings_.lock();
    if (!listings) return std::unexpected(listings.error());
    std::erase_if(**listings, [&](const auto& item) { return touched(item.first); });
    (*listings)->erase(parent_path(old_path));
    (*listings)->erase(parent_path(new_path));
    return {};
}

// Builds the keys that lookup and parent_path expect. The root is special so that "/" and "a" give
// "/a" rather than "//a", which no lookup of "/a" would find.
std::string child_path(std::string_view parent, std::string_view name) {
    std::string path;
    path.reserve(parent.size() + 1 + name.size());
    if (parent != "/") path.append(parent);
    path.append("/").append(name);
    return path;
}

}  // namespace voduzo::filesystem::cache
