/*
 * Answers a directory read from the layout's mount folders, a recently stored listing, or the
 * host. read_directory takes a per-path lock before asking the host, so concurrent readers of one
 * path can share a result. list_on_host then picks a directory connection, a QSYS worker or the
 * main pair. Results pass through apply_directory_diff, which drops stale child data, publishes
 * properties, stores the listing and queues notifications; a listing reported unchanged is instead
 * confirmed and stored again by apply_outcome. The asked mark, taken before each request, lets the
 * cache refuse a listing that a change overtook.
 */
#include "mount/src/filesystem/directory/listing.hpp"

#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/cache/upkeep.hpp"
#include "mount/src/filesystem/content_session/consistency_gate.hpp"
#include "mount/src/filesystem/content_session/session.hpp"
#include "mount/src/filesystem/errors/failure.hpp"
#include "mount/src/filesystem/main_pair.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/mount_layout/mount_paths.hpp"

#include "rudiv/src/filesystem/remote_versions.hpp"

#include "base/log/log.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

namespace voduzo::filesystem::directory {

namespace {

using base::async::Awaitable;
using base::async::Duration;
using errors::NtStatus;

// Truncates toward zero: 1,999 nanoseconds are logged as 1 microsecond.
std::int64_t micros(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly. qsys.lib equals QSYS.LIB, while texts of different length never match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool is_qsys_component(std::string_view component) {
    return equals_ignoring_case(component, "QSYS.LIB") || equals_ignoring_case(component, "QSYS");
}

// What a QSYS worker or the main pair found against the previous listing.
struct ListingOutcome {
    // Starts true, so that only a worker's unchanged answer or an empty comparison clears it;
    // apply_outcome picks its branch by this flag.
    bool changed = true;
    ChangeSet changes;
    std::vector<std::string> warnings;
    Duration lock_wait{};
    Duration remote{};
    // The metadata cache's drops when the host was asked.
    cache::AskedAt asked;
};

// The working state of one host listing that outlives its suspensions.
struct HostListing {
    std::string path;
    // The baseline, read before the host is asked. When it is empty, the outcome's upserted
    // details are the whole listing instead of a difference.
    std::optional<cache::DirectoryListing> previous;
    Duration admission_wait{};
    // Zero selects the main pair; n from 1 up selects workers[n - 1].
    std::size_t qsys_worker = 0;
};

cache::UpkeepContext upkeep_context(MountFileSystem& context) {
    auto store = context.path_properties();
    cache::UpkeepContext upkeep{.cache = *context.caches(), .layout = *context.layout()};
    if (store) {
        // The callbacks capture store by value, so they do not refer to this function's local
        // after it returns. Without a property store they stay unset.
        upkeep.forget_properties = [store](std::string_view path) { store->forget(path); };
        upkeep.forget_subtree_properties = [store](std::string_view path) { store->forget_subtree(path); };
    }
    return upkeep;
}

// Buffered members show the size of the text the mount holds for their
// version; everything else keeps the listed size.
Listed<void> refresh_buffered_sizes(MountFileSystem& context, std::string_view directory, Entries& entries) {
    for (auto& entry : entries) {
        if (!entry.metadata.buffered || entry.metadata.directory) continue;
        // The result has two layers: an error ends the refresh, while an empty optional means that
        // no size is held and the listed one stays.
        auto size = cached_content_size(*context.caches(), child_path(directory, entry.name), entry.metadata);
        if (!size) return std::unexpected(size.error());
        if (*size) entry.metadata.size = **size;
    }
    return {};
}

void log_warnings(std::string_view path, const std::vector<std::string>& warnings) {
    for (const auto& warning : warnings)
        QV_WARN(kLogTarget, "ZEZUZ metadata enrichment warning", {"path", path}, {"warning", warning});
}

// Route A: a directory connection lists a plain IFS path.
Awaitable<Listed<Entries>> list_on_directory_connection(MountFileSystem& context, std::string path) {
    // The gate stays in the coroutine frame until the listing has been applied, so it also spans
    // the wait for the reply.
    auto gate = co_await content_session::acquire_read_gate(context.consistency_gate());
    auto previous = context.caches()->metadata.stored_listing(path);
    if (!previous) co_return std::unexpected(previous.error());
    auto slot = directory_queue::acquire_slot(context.directory_queue());
    if (!slot) co_return std::unexpected(slot.error());
    // Slot indexes count from zero here: with two sessions, 0 and 1 pass and 2 is refused before
    // it can index past the end.
    if (!*slot || (*slot)->index() >= context.directory_sessions().size()) {
        QV_ERROR(kLogTarget, "directory listing found no connection", {"invariant", "nonempty pool"});
        co_return std::unexpected(errors::STATUS_NONCONTINUABLE_EXCEPTION);
    }
    QV_DEBUG(kLogTarget, "selected least busy directory connection", {"directory_connection_index", (*slot)->index()},
             {"assigned_listings", (*slot)->assigned_listings()});
    auto session = context.directory_sessions()[(*slot)->index()];
    // Taken before the request is sent, so a change that arrives while the host is answering
    // counts as later than the listing, and store_listing can refuse to keep it.
    const auto asked = context.caches()->metadata.asked_now();
    content_session::ContentRequest request{content_session::DirectoryRequest{path}};
    auto reply = co_await content_session::run_request(session, std::move(request));
    directory_queue::release_slot(**slot);
    if (!reply) co_return std::unexpected(reply.error());
    auto* listed = std::get_if<content_session::DirectoryAnswer>(&*reply);
    if (!listed) co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);

    Details details = entries_without_metadata(std::move(listed->entries));
    std::vector<std::string> changed;
    std::vector<notifications::PendingNotification> notes;
    if (*previous) {
        auto changes = listing_changes((*previous)->details, details);
        // Must precede take_changed_names, which is given the removed names and upserted details
        // by move.
        notes = change_notifications(*context.layout(), path, *previous, changes.upserted, changes.removed);
        changed = take_changed_names(std::move(changes.removed), std::move(changes.upserted));
    }
    co_return apply_directory_diff(context, path, std::move(details), changed, std::move(notes), asked);
}

// A QSYS directory worker lists the path on its own connection pair.
Awaitable<Listed<ListingOutcome>> list_on_qsys_worker(MountFileSystem& context, const HostListing& listing) {
    QV_DEBUG(kLogTarget, "selected QSYS directory worker", {"path", listing.path},
             {"qsys_worker", listing.qsys_worker});
    const auto& workers = context.qsys_workers();
    // Worker numbers count from one, so the number may equal the size: with three workers, 3
    // selects workers[2] and 4 is refused.
    if (listing.qsys_worker > workers.size()) {
        QV_ERROR(kLogTarget, "directory listing found no QSYS worker", {"invariant", "selected QSYS pair"});
        co_return std::unexpected(errors::STATUS_NONCONTINUABLE_EXCEPTION);
    }
    content_session::QsysDirectoryRequest request{.path = listing.path,
                                                  .filters = &context.configuration().listing_filters,
                                                  .extended_names = context.extended()};
    // The earlier details let the worker answer with a difference or with no change at all. The
    // list is copied, but its items are shared.
    if (listing.previous) request.previous_details = listing.previous->details;
    // The request is built apart from the co_await: GCC 12 destroys
    // temporaries of a co_await expression twice.
    content_session::ContentRequest qsys_request{std::move(request)};
    const auto asked = context.caches()->metadata.asked_now();
    auto reply = co_await content_session::run_request(workers[listing.qsys_worker - 1], std::move(qsys_request));
    if (!reply) co_return std::unexpected(reply.error());
    if (auto* same = std::get_if<content_session::QsysListingUnchanged>(&*reply))
        co_return ListingOutcome{
            .changed = false, .lock_wait = same->queue_wait, .remote = same->remote_elapsed, .asked = asked};
    auto* answer = std::get_if<content_session::QsysListingAnswer>(&*reply);
    if (!answer) co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    co_return ListingOutcome{.changes = {std::move(answer->entries), std::move(answer->removed_names)},
                             .warnings = std::move(answer->warnings),
                             .lock_wait = answer->queue_wait,
                             .remote = answer->remote_elapsed,
                             .asked = asked};
}

// Route C (and QSYS slot 0): the host listing with member metadata over the
// main command/file pair.
Awaitable<Listed<ListingOutcome>> list_on_main_pair(MountFileSystem& context, const HostListing& listing) {
    auto& clock = context.clock();
    MainPairWait waits;
    const auto lock_start = clock.now();
    auto hold = co_await hold_main_pair(context, &waits);
    const auto lock_wait = clock.now() - lock_start;
    QV_DEBUG(kLogTarget, "acquired metadata session pair", {"command_lock_wait_us", micros(waits.command_wait)},
             {"file_session_lock_wait_us", micros(waits.file_wait)}, {"session_id", 0},
             {"qsys_worker", listing.qsys_worker}, {"path", listing.path});
    const auto asked = context.caches()->metadata.asked_now();
    const auto remote_start = clock.now();
    auto listed = co_await bounded_main_pair_request(
        context, rudiv::filesystem::list_with_member_metadata(
                     listing.path, hold.pair(), context.configuration().listing_filters, context.extended()));
    // Released before the result is examined, so the comparison with the previous listing does not
    // keep others from the pair.
    hold.release();
    const auto remote = clock.now() - remote_start;
    if (!listed)
        co_return std::unexpected(errors::status_for_failure(context.loss_report(), std::move(listed.error())));
    Details details = details_of(std::move(listed->first));
    ListingOutcome outcome{
        .warnings = std::move(listed->second), .lock_wait = lock_wait, .remote = remote, .asked = asked};
    if (!listing.previous) {
        // changed keeps its default of true even for an empty directory, which apply_outcome
        // requires when there is no previous listing.
        outcome.changes.upserted = std::move(details);
        co_return outcome;
    }
    outcome.changes = compare_listing_names(listing.previous->details, details);
    outcome.changed = !outcome.changes.empty();
    co_return outcome;
}

// Reads only timings from the outcome, so callers may pass one whose changes have already been
// moved out.
void log_completed(const HostListing& listing, const ListingOutcome& outcome, std::size_t entries) {
    QV_DEBUG(kLogTarget, "completed asynchronous ZEZUZ directory request", {"path", listing.path},
             {"uses_diff", listing.previous.has_value()}, {"lock_wait_us", micros(outcome.lock_wait)},
             {"remote_us", micros(outcome.remote)}, {"admission_wait_us", micros(listing.admission_wait)},
             {"qsys_worker", listing.qsys_worker}, {"entries", entries});
}

// What a QSYS worker or the main pair found becomes the listing.
Listed<Entries> apply_outcome(MountFileSystem& context, const HostListing& listing, ListingOutcome outcome) {
    const std::string& path = listing.path;
    if (!listing.previous) {
        // An unchanged answer without a baseline leaves no entries to fall back on, so it is
        // treated as an unexpected reply.
        if (!outcome.changed) return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
        log_warnings(path, outcome.warnings);
        auto entries = apply_directory_diff(context, path, std::move(outcome.changes.upserted), {}, {}, outcome.asked);
        if (entries) log_completed(listing, outcome, entries->size());
        return entries;
    }
    const auto& previous = *listing.previous;
    if (!outcome.changed) {
        // Copied because the previous listing is const here and the sizes are refreshed in place.
        // The details are stored again as they were, now under this request's asked mark.
        Entries entries = previous.entries;
        if (auto refreshed = refresh_buffered_sizes(context, path, entries); !refreshed)
            return std::unexpected(refreshed.error());
        if (auto store = context.path_properties()) confirm_path_properties(*store, child_paths(path, entries));
        auto stored = context.caches()->metadata.store_listing(path, {entries, previous.details}, outcome.asked);
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) QV_DEBUG(kLogTarget, "directory listing not kept: a change overtook it", {"path", path});
        log_warnings(path, outcome.warnings);
        log_completed(listing, outcome, entries.size());
        return entries;
    }
    auto& changes = outcome.changes;
    auto notes = change_notifications(*context.layout(), path, listing.previous, changes.upserted, changes.removed);
    QV_DEBUG(kLogTarget, "applied ZEZUZ directory diff", {"path", path}, {"upserted", changes.upserted.size()},
             {"removed", changes.removed.size()}, {"notifications", notes.size()});
    const auto changed = changed_names(changes.removed, changes.upserted);
    // With previous a, b, c, upserted b, d and removed a, the merged listing is b (new), c, d. The
    // changed names are a, b and d, so what the mount holds for c is not dropped.
    Details merged = merge_listing_details(previous.details, changes.upserted, changes.removed);
    log_warnings(path, outcome.warnings);
    auto entries = apply_directory_diff(context, path, std::move(merged), changed, std::move(notes), outcome.asked);
    if (entries) log_completed(listing, outcome, entries->size());
    return entries;
}

// The QSYS route (with `qsys`) and route C.
Awaitable<Listed<Entries>> list_on_metadata_pairs(MountFileSystem& context, std::string path, bool qsys) {
    std::optional<base::async::ReadGuard> gate;
    if (qsys) gate = co_await content_session::acquire_read_gate(context.consistency_gate());
    auto stored = context.caches()->metadata.stored_listing(path);
    if (!stored) co_return std::unexpected(stored.error());
    HostListing listing{.path = std::move(path), .previous = std::move(*stored)};

    // Declared outside the branch so that both live until the coroutine ends and cover the whole
    // host request. Locals are destroyed in reverse order, so the slot goes before the permit.
    std::optional<base::async::SemaphorePermit> permit;
    std::optional<directory_queue::DirectorySlot> slot;
    if (qsys) {
        auto& clock = context.clock();
        const auto admission_start = clock.now();
        // The permit is obtained before a slot is taken, so a listing that waits for admission
        // does not occupy a worker slot meanwhile.
        auto admitted = co_await context.operation_semaphore().acquire_or_closed();
        if (!admitted) co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
        permit.emplace(std::move(*admitted));
        auto taken = directory_queue::acquire_slot(context.qsys_worker_queue());
        if (!taken) co_return std::unexpected(taken.error());
        if (!*taken) {
            QV_ERROR(kLogTarget, "directory listing found no QSYS slot", {"invariant", "configured QSYS workers"});
            co_return std::unexpected(errors::STATUS_NONCONTINUABLE_EXCEPTION);
        }
        slot.emplace(std::move(**taken));
        listing.qsys_worker = slot->index();
        listing.admission_wait = clock.now() - admission_start;
    }
    Listed<ListingOutcome> outcome;
    // A listing that is not on the QSYS route keeps worker number 0 and reaches the main pair
    // through the same test.
    if (listing.qsys_worker >= 1) outcome = co_await list_on_qsys_worker(context, listing);
    else outcome = co_await list_on_main_pair(context, listing);
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return apply_outcome(context, listing, std::move(*outcome));
}

Awaitable<Listed<Entries>> list_on_host(MountFileSystem& context, std::string path) {
    // The directory request carries only a path, so active filters force the other route, where
    // they are passed along.
    const bool directory_connection =
        !context.filters_active() && is_plain_ifs_path(path) && !context.directory_sessions().empty();
    if (directory_connection) co_return co_await list_on_directory_connection(context, std::move(path));
    // With no workers, a QSYS path goes to the main pair, and list_on_metadata_pairs takes no
    // gate, permit or slot for it.
    const bool qsys_worker = mount_layout::is_qsys_path(path) && !context.qsys_workers().empty();
    co_return co_await list_on_metadata_pairs(context, std::move(path), qsys_worker);
}

}  // namespace

bool is_layout_root(const MountFileSystem& context, std::string_view path) {
    const auto& layout = *context.layout();
    // A first mount at / sends the empty path on to a normal listing. An empty layout passes this
    // test and gives a root without entries.
    if (!layout.empty() && layout.front().mount_at == "/") return false;
    return path.empty();
}

Entries layout_root_listing(const MountFileSystem& context) {
    Entries entries;
    for (const auto& mount_path : *context.layout()) {
        std::string_view folder = mount_path.mount_at;
        if (folder.starts_with('/')) folder.remove_prefix(1);
        entries.push_back({std::string(folder), EntryMetadata{.directory = true}});
    }
    return entries;
}

bool is_plain_ifs_path(std::string_view path) {
    if (path.empty() || path.front() != '/' || path == "/") return false;
    std::size_t start = 0;
    // The bound is inclusive, so a trailing slash yields one last empty component. For
    // /home/qsys.lib/x the components are an empty one, home and qsys.lib, where the path is
    // refused. After the last component start lies one past the size, which ends the loop.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (is_qsys_component(path.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

std::vector<std::string> child_paths(std::string_view directory, const Entries& entries) {
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const auto& entry : entries) paths.push_back(child_path(directory, entry.name));
    return paths;
}

Listed<std::optional<cache::DirectoryListing>> listing_if_fresh(cache::MetadataCache& metadata, std::string_view path) {
    // The shorter limit wins: a short cache lifetime is respected, and a long one cannot stretch
    // freshness beyond kFreshWindow.
    return metadata.listing_if_fresh(path, std::min(metadata.time_to_live(), kFreshWindow));
}

Listed<std::optional<Entries>> fresh_listing(MountFileSystem& context, std::string_view path) {
    auto fresh = listing_if_fresh(context.caches()->metadata, path);
    if (!fresh) return std::unexpected(fresh.error());
    // A miss is an empty optional, distinct from an error and from a fresh listing of an empty
    // directory.
    if (!*fresh) return std::optional<Entries>();
    Entries entries = std::move((*fresh)->entries);
    // Sizes are looked up on each reuse, because the text held for a buffered member may have
    // changed since the listing was stored.
    if (auto refreshed = refresh_buffered_sizes(context, path, entries); !refreshed)
        return std::unexpected(refreshed.error());
    return std::optional<Entries>(std::move(entries));
}

Listed<std::shared_ptr<base::async::Mutex>> listing_lock(cache::ContentCache& caches, std::string_view path) {
    auto map = caches.listings_in_flight.lock();
    if (!map) return std::unexpected(map.error());
    // A lock only the map still holds belongs to no listing any more.
    std::erase_if(**map, [](const auto& item) { return item.second.use_count() <= 1; });
    // Lookup and insertion happen under one hold of the map lock, so two readers of a path cannot
    // each create a mutex. The returned pointer raises the use count, which protects the mutex
    // from the sweep above.
    if (auto it = (*map)->find(path); it != (*map)->end()) return it->second;
    auto lock = std::make_shared<base::async::Mutex>();
    (*map)->insert_or_assign(std::string(path), lock);
    return lock;
}

// The drops of step 1 must run before step 2 publishes properties, because the upkeep callbacks
// forget entries in the property store and could erase the new values. An empty changed list, as
// on a first listing, drops nothing. An error at any step returns before the notifications are
// queued.
Listed<Entries> apply_directory_diff(MountFileSystem& context, std::string_view directory, Details details,
                                     const std::vector<std::string>& changed,
                                     std::vector<notifications::PendingNotification> notifications,
                                     cache::AskedAt asked) {
    // 1. What the mount held of changed children goes (the listing's own
    // drops, which do not overtake it).
    auto upkeep = upkeep_context(context);
    {
        cache::MetadataCache::OwnDrops own(context.caches()->metadata, asked);
        for (const auto& name : changed) {
            if (auto forgot = cache::forget_subtree_after_change(upkeep, child_path(directory, name)); !forgot)
                return std::unexpected(forgot.error());
        }
    }
    // 2. The entries, with their properties published.
    auto store = context.path_properties();
    Entries entries;
    entries.reserve(details.size());
    for (const auto& detail : details) {
        const std::string path = child_path(directory, detail->display_name);
        if (store) publish_path_properties(*store, path, detail->entry);
        EntryMetadata metadata = metadata_of(*detail);
        // The same rule as in refresh_buffered_sizes, so a listing just read and one reused later
        // take their sizes from the same source.
        if (metadata.buffered && !metadata.directory) {
            auto size = cached_content_size(*context.caches(), path, metadata);
            if (!size) return std::unexpected(size.error());
            if (*size) metadata.size = **size;
        }
        entries.push_back({detail->display_name, std::move(metadata)});
    }
    // 3.-4. Confirmed and stored.
    if (store) store->confirm(child_paths(directory, entries));
    // Not kept when a change overtook the listing: its entries are still
    // the answer.
    auto stored = context.caches()->metadata.store_listing(directory, {entries, std::move(details)}, asked);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) QV_DEBUG(kLogTarget, "directory listing not kept: a change overtook it", {"path", directory});
    // 5. Watchers hear of the changes on the next notification tick.
    notifications::flush_queued(*context.notification_queue(), std::move(notifications));
    return entries;
}

Awaitable<Listed<Entries>> read_directory(MountFileSystem& context, std::string path) {
    // 1. The drive root of mount folders.
    if (is_layout_root(context, path)) co_return layout_root_listing(context);
    // 2. A fresh listing.
    auto fresh = fresh_listing(context, path);
    if (!fresh) co_return std::unexpected(fresh.error());
    if (*fresh) {
        QV_DEBUG(kLogTarget, "reused fresh directory listing", {"path", path});
        co_return std::move(**fresh);
    }
    // 3. One listing of a path at a time; a waiter reuses what the one before
    // it stored.
    auto lock = listing_lock(*context.caches(), path);
    if (!lock) co_return std::unexpected(lock.error());
    // This reference stays in the frame during the whole host listing and keeps the use count
    // above one, so the sweep in listing_lock leaves the mutex in the map for later readers.
    auto per_path = *lock;
    auto held = co_await per_path->lock();
    // Checked again under the lock, since another reader may have stored a listing during the
    // wait. If that attempt failed or its listing was not kept, this reader asks the host itself.
    auto completed = fresh_listing(context, path);
    if (!completed) co_return std::unexpected(completed.error());
    if (*completed) {
        QV_DEBUG(kLogTarget, "reused completed directory listing", {"path", path});
        co_return std::move(**completed);
    }
    // 4.-7. The host.
    co_return co_await list_on_host(context, std::move(path));
}

Awaitable<Listed<Entries>> list_directory_async(MountFileSystem& context, std::string path) {
    // The request id is drawn only when debug logging is on, so otherwise none is used up here.
    if (base::log::enabled(base::log::Level::Debug, kLogTarget)) {
        QV_DEBUG(kLogTarget, "list_directory_async", {"path", path}, {"adapter_request_id", context.next_request_id()});
    }
    co_return co_await read_directory(context, std::move(path));
}

}  // namespace voduzo::filesystem::directory
