#include "mount/src/filesystem/ifs/write/host_changes.hpp"

#include "mount/src/filesystem/operations/file_info.hpp"

#include "rudiv/src/filesystem/entries.hpp"
#include "rudiv/src/filesystem/rename.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/qsys/paths.hpp"

#include "base/log/log.hpp"

#include <cstdio>

namespace voduzo::filesystem::ifs::write {

using boost::asio::awaitable;

namespace {

using Done = std::expected<void, NtStatus>;

// The status of a failed host change; a lost connection is reported.
template <class Error>
NtStatus host_failure(HostChangeContext& context, Error error) {
    return errors::status_for_failure(context.loss, std::move(error));
}

Done notify_change(HostChangeContext& context, std::string_view path, std::uint32_t filter, std::uint32_t action) {
    if (!context.notify) return {};
    if (auto failed = context.notify(path, filter, action)) return std::unexpected(*failed);
    return {};
}

// The cache upkeep and then the notification of a change that succeeded.
Done after_change(HostChangeContext& context, cache::Upkeep upkeep, std::string_view path, std::uint32_t filter,
                  std::uint32_t action) {
    if (!upkeep) return upkeep;
    return notify_change(context, path, filter, action);
}

// The folder that holds `path` had an entry added or removed: its record
// goes, so that its next lookup shows the host's new times. (The kernel
// drops its own copy of a folder's attributes when an entry is made, removed
// or renamed through the mount.)
Done folder_changed(HostChangeContext& context, std::string_view path) {
    return cache::forget_containing_folder(context.upkeep, path);
}

// Whether a rename from `from` to `to` gives a source member the name of
// another member of its own source file.
bool replaces_member(std::string_view from, std::string_view to) {
    using namespace rudiv::qsys;
    const auto source = parse_native_path(from);
    const auto destination = source ? parse_native_path(to) : std::nullopt;
    return destination && in_same_source_file(*source, *destination) &&
           !ascii_iequals(source->member, destination->member);
}

// A create the host refused because the name is taken: what the drive kept
// of the name (most often that it was missing, as the lookup before the
// create found it) is another job's past, and goes, so that the caller's
// next look at the name (an open(2) with O_CREAT opens what is there) asks
// the host. The refusal stays the answer.
NtStatus name_taken(HostChangeContext& context, std::string_view path, NtStatus status) {
    if (status == errors::STATUS_OBJECT_NAME_COLLISION) (void)cache::invalidate_path(context.upkeep, path);
    return status;
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace

awaitable<std::expected<CreatedFile, NtStatus>> create_file(HostChangeContext& context, std::string path,
                                                            bool ordinary) {
    if (context.read_only) co_return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    auto gate = co_await content_session::acquire_mutation_gate(context.gate);
    zezuz::Result<rudiv::filesystem::FileWriteOutcome> created;
    if (ordinary) {
        auto files = co_await context.metadata.files.lock.acquire();
        created = co_await rudiv::filesystem::create_empty_ordinary_file(context.metadata.files.session, path);
    } else {
        auto hold = co_await sessions::lock_pair(context.metadata);
        created = co_await rudiv::filesystem::create_empty_file(sessions::borrow(context.metadata), path);
    }
    if (!created)
        co_return std::unexpected(name_taken(context, path, host_failure(context, std::move(created.error()))));
    auto done =
        after_change(context, cache::invalidate_path(context.upkeep, path), path, kNotifyFileName, kActionAdded);
    if (done) done = folder_changed(context, path);
    if (!done) co_return std::unexpected(done.error());
    co_return CreatedFile{created->member};
}

awaitable<std::expected<void, NtStatus>> create_directory(HostChangeContext& context, std::string path) {
    if (context.read_only) co_return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    auto gate = co_await content_session::acquire_mutation_gate(context.gate);
    auto files = co_await context.metadata.files.lock.acquire();
    auto created = co_await rudiv::filesystem::create_directory(context.metadata.files.session, path);
    files.reset();
    if (!created)
        co_return std::unexpected(name_taken(context, path, host_failure(context, std::move(created.error()))));
    auto done = after_change(context, cache::invalidate_path(context.upkeep, path), path, kNotifyDirName, kActionAdded);
    if (!done) co_return done;
    if (done = folder_changed(context, path); !done) co_return done;
    // Made by the drive: an ordinary folder, whose entries' lookups need no
    // checks of where links lead.
    co_return cache::note_made_folder(context.upkeep, path);
}

awaitable<std::expected<void, NtStatus>> set_file_size(HostChangeContext& context, std::string path,
                                                       std::uint64_t new_size) {
    if (context.read_only) co_return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    auto gate = co_await content_session::acquire_mutation_gate(context.gate);
    auto hold = co_await sessions::lock_pair(context.metadata);
    auto changed = co_await rudiv::filesystem::truncate_file(sessions::borrow(context.metadata), path, new_size);
    hold.release();
    if (!changed) co_return std::unexpected(host_failure(context, std::move(changed.error())));
    co_return after_change(context, cache::invalidate_path(context.upkeep, path), path, kNotifySizeChange,
                           kActionModified);
}

awaitable<std::expected<void, NtStatus>> change_attributes(HostChangeContext& context, std::string path,
                                                           AttributeChange change) {
    if (context.read_only) co_return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    auto date = [](const std::optional<std::pair<std::uint32_t, std::uint32_t>>& time)
        -> std::optional<rudiv::ifs::protocol::AttributeDate> {
        if (!time) return std::nullopt;
        return rudiv::ifs::protocol::AttributeDate{.seconds = time->first, .microseconds = time->second};
    };
    std::optional<std::uint32_t> attributes;
    if (change.read_only)
        attributes = *change.read_only ? rudiv::ifs::protocol::kAttributeReadOnly : rudiv::ifs::protocol::kAttributeNormal;
    auto gate = co_await content_session::acquire_mutation_gate(context.gate);
    auto files = co_await context.metadata.files.lock.acquire();
    auto changed = co_await rudiv::ifs::change_attributes(context.metadata.files.session, path, date(change.modified),
                                                          date(change.accessed), attributes);
    files.reset();
    if (!changed) co_return std::unexpected(host_failure(context, std::move(changed.error())));
    co_return after_change(context, cache::invalidate_path(context.upkeep, path), path, kNotifySizeChange,
                           kActionModified);
}

awaitable<std::expected<void, NtStatus>> delete_entry(HostChangeContext& context, std::string path, bool directory) {
    if (context.read_only) co_return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    auto gate = co_await content_session::acquire_mutation_gate(context.gate);
    auto hold = co_await sessions::lock_pair(context.metadata);
    auto deleted = co_await rudiv::filesystem::delete_path(path, sessions::borrow(context.metadata), false);
    hold.release();
    if (!deleted) co_return std::unexpected(host_failure(context, std::move(deleted.error())));
    auto done = after_change(context, cache::forget_subtree_after_change(context.upkeep, path), path,
                             directory ? kNotifyDirName : kNotifyFileName, kActionRemoved);
    if (!done) co_return done;
    co_return folder_changed(context, path);
}

awaitable<std::expected<void, NtStatus>> rename_entry(HostChangeContext& context, std::string old_path,
                                                      std::string new_path, bool replace_if_exists,
                                                      EntryMetadata metadata) {
    if (context.read_only) co_return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    auto gate = co_await content_session::acquire_mutation_gate(context.gate);
    auto hold = co_await sessions::lock_pair(context.metadata);
    auto renamed = co_await rudiv::filesystem::rename_path(
        context.metadata.command.session, context.metadata.files.session, old_path, new_path, replace_if_exists);
    if (!renamed) {
        const NtStatus status = host_failure(context, std::move(renamed.error()));
        // The host renames a member only to a free name. A rename that may
        // replace (an editor saving through a temporary member) removes the
        // other member first and renames again, under the same hold.
        if (status != errors::STATUS_OBJECT_NAME_COLLISION || !replace_if_exists ||
            !replaces_member(old_path, new_path))
            co_return std::unexpected(status);
        auto removed = co_await rudiv::filesystem::delete_path(new_path, sessions::borrow(context.metadata), false);
        if (!removed) co_return std::unexpected(host_failure(context, std::move(removed.error())));
        renamed = co_await rudiv::filesystem::rename_path(context.metadata.command.session,
                                                          context.metadata.files.session, old_path, new_path, false);
        if (!renamed) {
            hold.release();
            const NtStatus failed = host_failure(context, std::move(renamed.error()));
            // The other member is gone all the same.
            auto forgotten = after_change(context, cache::forget_subtree_after_change(context.upkeep, new_path),
                                          new_path, kNotifyFileName, kActionRemoved);
            co_return std::unexpected(forgotten ? failed : forgotten.error());
        }
    }
    hold.release();
    const std::uint32_t filter = metadata.directory ? kNotifyDirName : kNotifyFileName;
    auto moved = after_change(context, refresh_after_rename(context.upkeep, old_path, new_path, std::move(metadata)),
                              old_path, filter, kActionRemoved);
    if (!moved) co_return moved;
    if (auto left = folder_changed(context, old_path); !left) co_return left;
    if (auto entered = folder_changed(context, new_path); !entered) co_return entered;
    co_return notify_change(context, new_path, filter, kActionAdded);
}

awaitable<std::expected<CreatedEntry, NtStatus>> create_entry(HostChangeContext& context, std::string path,
                                                              bool directory, std::uint64_t allocation_size,
                                                              std::uint32_t create_options,
                                                              std::uint32_t granted_access,
                                                              std::chrono::system_clock::time_point now,
                                                              bool ordinary_file) {
    QV_DEBUG(kWriteLogTarget, "creating IFS entry", {"path", path}, {"create_options", hex(create_options)},
             {"granted_access", hex(granted_access)}, {"is_directory", directory},
             {"allocation_size", allocation_size});
    CreatedEntry entry;
    entry.metadata.directory = directory;
    set_modified_time(entry.metadata, now);
    if (directory) {
        auto created = co_await create_directory(context, path);
        if (!created) co_return std::unexpected(created.error());
        co_return entry;
    }
    auto created = co_await create_file(context, path, ordinary_file);
    if (!created) co_return std::unexpected(created.error());
    entry.metadata.buffered = created->buffered;
    if (created->buffered) entry.buffered_content = cache::share_bytes({});
    co_return entry;
}

}  // namespace voduzo::filesystem::ifs::write
