#include "mount/src/filesystem/metadata_lookup.hpp"

#include "mount/src/filesystem/errors/failure.hpp"
#include "mount/src/filesystem/main_pair.hpp"
#include "mount/src/mount_layout/drive_paths.hpp"

#include "rudiv/src/filesystem/entries.hpp"
#include "rudiv/src/filesystem/remote_versions.hpp"
#include "rudiv/src/qsys/paths.hpp"

#include "base/log/log.hpp"

#include <chrono>
#include <utility>
#include <variant>

namespace voduzo::filesystem {

namespace {

using errors::NtStatus;

std::int64_t whole_micros(base::async::Duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

NtStatus missing_status(const cache::Missing& missing) {
    return missing.kind == cache::AbsenceKind::PathNotFound ? errors::STATUS_OBJECT_PATH_NOT_FOUND
                                                            : errors::STATUS_OBJECT_NAME_NOT_FOUND;
}

std::optional<std::vector<std::uint8_t>> token_bytes(const std::optional<std::string>& token) {
    if (!token) return std::nullopt;
    return std::vector<std::uint8_t>(token->begin(), token->end());
}

// Whether the mount holds content of the cached record's version, so that
// the record must be checked against the host before it is trusted.
DriveResult<bool> holds_content(MountFileSystem& context, std::string_view path, const EntryMetadata& cached) {
    auto& caches = *context.caches();
    if (cached.buffered) {
        {
            auto source = caches.source.lock();
            if (!source) return std::unexpected(source.error());
            if (cache::source::validated_entry(**source, path, cached)) return true;
        }
        auto size = cached_content_size(caches, path, cached);
        if (!size) return std::unexpected(size.error());
        return size->has_value();
    }
    auto content = caches.content.lock();
    if (!content) return std::unexpected(content.error());
    return (*content)->entries.contains(std::string(path));
}

bool same_version(const rudiv::filesystem::RemoteVersion& version, const EntryMetadata& cached) {
    return version.exists && version.directory == cached.directory &&
           version.modified_unix_seconds == cached.modified_seconds &&
           version.modified_nanoseconds == cached.modified_nanoseconds &&
           token_bytes(version.change_token) == cached.change_token;
}

bool content_differs(const EntryMetadata& fresh, const EntryMetadata& cached) {
    return fresh.size != cached.size || fresh.modified_seconds != cached.modified_seconds ||
           fresh.modified_nanoseconds != cached.modified_nanoseconds || fresh.change_token != cached.change_token;
}

// The version poll of a buffered record under the main pair: the member's
// own version, not its whole source file's member list.
base::async::Awaitable<DriveResult<std::optional<rudiv::filesystem::RemoteVersion>>> poll_version(
    MountFileSystem& context, std::string path) {
    auto hold = co_await hold_main_pair(context);
    auto polled =
        co_await bounded_main_pair_request(context, rudiv::filesystem::remote_version(hold.pair(), std::move(path)));
    hold.release();
    if (!polled)
        co_return std::unexpected(errors::status_for_failure(context.loss_report(), std::move(polled.error())));
    co_return std::optional<rudiv::filesystem::RemoteVersion>(std::move(*polled));
}

}  // namespace

namespace {

// The drive root has no host entry of its own: it shows the time the drive
// started.
const std::chrono::system_clock::time_point kDriveStarted = std::chrono::system_clock::now();

}  // namespace

EntryMetadata root_metadata() {
    EntryMetadata root{.directory = true};
    set_modified_time(root, kDriveStarted);
    return root;
}

bool is_drive_root(const MountFileSystem& context, std::string_view path) {
    const auto& layout = *context.layout();
    if (!layout.empty() && layout.front().mount_at == "/") return path == layout.front().path;
    return path.empty();
}

EntryMetadata metadata_of(const rudiv::enrichment::ListingItem& item) {
    EntryMetadata metadata{.size = item.entry.size,
                           .modified_seconds = item.entry.modified_seconds,
                           .modified_nanoseconds = item.entry.modified_nanos,
                           .accessed_seconds = item.entry.accessed_seconds,
                           .accessed_nanoseconds = item.entry.accessed_nanos,
                           .directory = item.entry.is_directory(),
                           .buffered = item.member.has_value(),
                           .read_only = item.entry.read_only && !item.member.has_value()};
    if (item.member) metadata.change_token = token_bytes(item.member->last_change);
    return metadata;
}

void queue_change_notifications(MountFileSystem& context, std::string_view remote_path, std::uint32_t filter,
                                std::uint32_t action) {
    for (auto& drive_path : mount_layout::drive_paths_of(*context.layout(), remote_path))
        context.notification_queue()->push({std::move(drive_path), filter, action});
}

DriveResult<void> forget_path(cache::ContentCache& caches, std::string_view path) {
    {
        auto source = caches.source.lock();
        if (!source) return std::unexpected(source.error());
        cache::remove_path_entries(**source, path);
    }
    {
        auto content = caches.content.lock();
        if (!content) return std::unexpected(content.error());
        cache::content::remove_path(**content, path);
    }
    return caches.metadata.forget(path);
}

namespace {

// A folder the host showed outside QSYS and reached through no link into it
// holds no QSYS object but through a link of its own: its entries are looked
// up by their attributes alone, as those of a folder the drive made (the
// first `git status` or `ls -l` of a tree made on the host looks up every
// name, which the conversion of where a link leads doubled). Kept as the
// drive's own folders are: for the time-to-live, and until it is renamed or
// removed through the drive. A folder at the top of the host's tree is not
// taken: it may be the root of another file system (an independent disk
// pool's holds a QSYS of its own).
void note_ordinary_folder(cache::MetadataCache& metadata_cache, std::string_view path,
                          const rudiv::enrichment::ListingItem& item) {
    if (!item.outside_qsys || !item.entry.is_directory() || item.entry.is_link() || rudiv::qsys::is_qsys_path(path))
        return;
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const auto slash = trimmed.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return;
    if (auto noted = metadata_cache.note_made_folder(trimmed); !noted)
        QV_DEBUG(kLogTarget, "ordinary folder not noted", {"path", path});
}

}  // namespace

base::async::Awaitable<DriveResult<EntryMetadata>> fresh_metadata(MountFileSystem& context, std::string path,
                                                                  bool reuse_completed_lookup) {
    auto& clock = context.clock();
    auto& metadata_cache = context.caches()->metadata;
    // 1. Both locks, command first.
    MainPairWait waits;
    auto hold = co_await hold_main_pair(context, &waits);
    QV_DEBUG(kLogTarget, "metadata locks acquired", {"command_lock_wait_us", whole_micros(waits.command_wait)},
             {"file_session_lock_wait_us", whole_micros(waits.file_wait)}, {"session_id", 0}, {"path", path});
    // Whatever the cache drops from here on may be of a change the host's
    // answer does not show: that answer is then not kept.
    auto asked = metadata_cache.asked_now();
    // 2. An answer stored while this lookup waited.
    if (reuse_completed_lookup) {
        auto cached = metadata_cache.lookup(path);
        if (!cached) co_return std::unexpected(cached.error());
        if (auto* present = std::get_if<EntryMetadata>(&*cached)) {
            QV_DEBUG(kLogTarget, "reused metadata populated while waiting", {"path", path});
            co_return *present;
        }
        if (auto* missing = std::get_if<cache::Missing>(&*cached)) {
            QV_DEBUG(kLogTarget, "reused missing metadata populated while waiting", {"path", path});
            co_return std::unexpected(missing_status(*missing));
        }
    }
    // 3. The host lookup; in (or of) a folder the drive made, by the entry's
    // attributes alone unless it is a link.
    auto ordinary = metadata_cache.in_made_folder(path);
    if (!ordinary) co_return std::unexpected(ordinary.error());
    const auto remote_start = clock.now();
    auto found = co_await bounded_main_pair_request(
        context, rudiv::filesystem::entry_metadata(path, hold.pair(), context.extended(), *ordinary));
    QV_DEBUG(kLogTarget, "remote metadata lookup completed", {"path", path},
             {"freshness_required", !reuse_completed_lookup},
             {"command_lock_wait_us", whole_micros(waits.command_wait)},
             {"remote_us", whole_micros(clock.now() - remote_start)}, {"success", found.has_value()});
    // 4. A host failure; not-found answers are remembered.
    if (!found) {
        const NtStatus status = errors::status_for_failure(context.loss_report(), std::move(found.error()));
        if (!errors::is_not_found(status)) co_return std::unexpected(status);
        hold.release();
        context.path_properties()->forget(path);
        cache::MetadataCache::OwnDrops own(metadata_cache, asked);
        if (auto forgotten = forget_path(*context.caches(), path); !forgotten)
            co_return std::unexpected(forgotten.error());
        const auto kind = status == errors::STATUS_OBJECT_NAME_NOT_FOUND ? cache::AbsenceKind::NameNotFound
                                                                         : cache::AbsenceKind::PathNotFound;
        // A name the host found missing in its folder outside QSYS: the host
        // checked that folder is no link into QSYS.
        const bool ordinary_folder =
            kind == cache::AbsenceKind::NameNotFound && !rudiv::qsys::is_qsys_path(path);
        auto stored = metadata_cache.store_missing(path, kind, ordinary_folder, asked);
        if (!stored) co_return std::unexpected(stored.error());
        if (!*stored) QV_DEBUG(kLogTarget, "missing entry not kept: a change overtook the lookup", {"path", path});
        co_return std::unexpected(status);
    }
    // 5. The first entry.
    auto& [items, warnings] = *found;
    for (const auto& warning : warnings)
        QV_WARN(kLogTarget, "ZEZUZ metadata enrichment warning", {"path", path}, {"warning", warning});
    if (items.empty()) {
        QV_WARN(kLogTarget, "ZEZUZ returned no stat entry", {"path", path});
        co_return std::unexpected(errors::ntstatus_for_error(
            base::box<base::IoError>(base::IoErrorKind::Other, "ZEZUZ returned no stat entry for " + path)));
    }
    const auto& item = items.front();
    note_ordinary_folder(metadata_cache, path, item);
    publish_path_properties(*context.path_properties(), path, item.entry);
    EntryMetadata record = metadata_of(item);
    // A member's entry gives its time; its change stamp comes from its
    // description (one request, not its whole source file's member list).
    if (record.buffered && !record.change_token) {
        auto stamp =
            co_await bounded_main_pair_request(context, rudiv::filesystem::member_change_stamp(hold.pair(), path));
        if (!stamp)
            co_return std::unexpected(errors::status_for_failure(context.loss_report(), std::move(stamp.error())));
        record.change_token = token_bytes(*stamp);
    }
    if (record.buffered && !record.directory) {
        auto size = cached_content_size(*context.caches(), path, record);
        if (!size) co_return std::unexpected(size.error());
        if (*size) record.size = **size;
    }
    QV_DEBUG(kLogTarget, "refreshed IFS metadata", {"path", path}, {"size", record.size},
             {"modified_unix_seconds", record.modified_seconds}, {"modified_nanoseconds", record.modified_nanoseconds},
             {"buffered", record.buffered});
    // 6. Released, then stored unless a change overtook the lookup (the
    // answer is still this lookup's).
    hold.release();
    auto stored = metadata_cache.store(path, record, asked);
    if (!stored) co_return std::unexpected(stored.error());
    if (!*stored) QV_DEBUG(kLogTarget, "metadata not kept: a change overtook the lookup", {"path", path});
    co_return record;
}

DriveResult<EntryMetadata> revalidate_metadata(MountFileSystem& context, std::string_view path_view) {
    if (is_drive_root(context, path_view)) return root_metadata();
    const std::string path(path_view);
    auto& metadata_cache = context.caches()->metadata;
    for (;;) {
        // 1.-2. The cache, and whether its answer may be trusted.
        auto cached = metadata_cache.lookup(path);
        if (!cached) return std::unexpected(cached.error());
        if (auto* missing = std::get_if<cache::Missing>(&*cached)) return std::unexpected(missing_status(*missing));
        std::optional<EntryMetadata> previous;
        if (auto* present = std::get_if<EntryMetadata>(&*cached)) {
            auto holds = holds_content(context, path, *present);
            if (!holds) return std::unexpected(holds.error());
            if (!*holds) return *present;
            QV_DEBUG(kLogTarget, "revalidating cached content", {"path", path}, {"buffered", present->buffered});
            previous = *present;
        }
        // 3. One lookup per path.
        auto begun = metadata_cache.begin_lookup(path);
        if (!begun) return std::unexpected(begun.error());
        if (auto* running = std::get_if<std::shared_ptr<cache::LookupSlot>>(&*begun)) {
            if (auto waited = cache::wait_lookup(**running); !waited) return std::unexpected(waited.error());
            auto after = metadata_cache.lookup(path);
            if (!after) return std::unexpected(after.error());
            if (auto* present = std::get_if<EntryMetadata>(&*after)) return *present;
            if (auto* missing = std::get_if<cache::Missing>(&*after)) return std::unexpected(missing_status(*missing));
            continue;  // expired already: start over
        }
        auto flight = std::move(std::get<cache::LookupFlight>(*begun));
        auto result = [&]() -> DriveResult<EntryMetadata> {
            // 4. Nothing cached: a lookup that may reuse a stored answer.
            if (!previous) return context.runtime().block_on(fresh_metadata(context, path, true));
            // 5. A buffered record: is its version still the host's?
            if (previous->buffered) {
                auto polled = context.runtime().block_on(poll_version(context, path));
                if (!polled) return std::unexpected(polled.error());
                if (!*polled) return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
                if (same_version(**polled, *previous)) {
                    QV_DEBUG(kLogTarget, "reused metadata after unchanged source-version poll", {"path", path});
                    EntryMetadata unchanged = *previous;
                    unchanged.buffered = true;
                    return unchanged;
                }
            }
            // 6. Asked again; what changed is notified.
            auto fresh = context.runtime().block_on(fresh_metadata(context, path, false));
            if (!fresh) {
                if (errors::is_not_found(fresh.error()))
                    queue_change_notifications(context, path, previous->directory ? kNotifyDirName : kNotifyFileName,
                                               kActionRemoved);
                return fresh;
            }
            if (content_differs(*fresh, *previous))
                queue_change_notifications(context, path, kNotifyContentChange, kActionModified);
            return fresh;
        }();
        // 7. The flight ends with the result.
        flight.finish(!result.has_value(), result ? errors::STATUS_SUCCESS : result.error());
        return result;
    }
}

DriveResult<EntryMetadata> lookup_entry(MountFileSystem& context, std::string_view path) {
    if (is_drive_root(context, path)) return revalidate_metadata(context, path);
    auto cached = context.caches()->metadata.lookup(path);
    if (!cached) return std::unexpected(cached.error());
    if (auto* present = std::get_if<EntryMetadata>(&*cached)) return *present;
    if (auto* missing = std::get_if<cache::Missing>(&*cached)) return std::unexpected(missing_status(*missing));
    return revalidate_metadata(context, path);
}

}  // namespace voduzo::filesystem
