#include "mount/src/filesystem/operations/open.hpp"

#include "mount/src/filesystem/cache/content.hpp"
#include "mount/src/filesystem/errors/failure.hpp"
#include "mount/src/filesystem/ifs/read/persistent_handle.hpp"
#include "mount/src/filesystem/operations/file_info.hpp"
#include "mount/src/filesystem/operations/host_reads.hpp"
#include "mount/src/mount_layout/drive_paths.hpp"

#include "base/log/log.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

namespace voduzo::filesystem::operations {

namespace {

namespace volume = platform::volume;

// Skipped only for a folder opened to add entries to it on a writable path.
bool adds_entries_only(const MountFileSystem& context, const volume::OpenRequest& request, const OpenTarget& target) {
    return (request.create_options & volume::kFileDirectoryFile) != 0 && (request.granted_access & kAddEntries) != 0 &&
           (request.granted_access & kWriteIntentBeyondAdding) == 0 &&
           (request.create_options & volume::kFileDeleteOnClose) == 0 && target.has_remote_path() &&
           !context.read_only() && !target.read_only;
}

// The size of a file once `file` is registered on it: the larger of the one
// it was opened with and the one writes through other entries have made
// (OpenFileRegistry::recorded_size), whether the host holds those writes yet
// or not: every write that extends the file records the size it makes. A
// size recorded after the opening began is the file's size as it stands:
// one another entry truncated to while this one asked the host is taken as
// it is (an appender would otherwise write past the new end, leaving a hole
// of zeros).
DriveResult<std::uint64_t> take_written_size(MountFileSystem& context, MountFileContext& file, const std::string& path,
                                             std::uint64_t size, std::uint64_t opened_at) {
    auto recorded = context.open_files()->recorded_size(path, opened_at);
    if (!recorded) return std::unexpected(recorded.error());
    if (!*recorded || (!(*recorded)->since_opening && (*recorded)->size <= size)) return size;
    auto state = file.state()->lock();
    if (!state) return std::unexpected(state.error());
    const auto written = (*recorded)->size;
    QV_DEBUG(kReadLogTarget, "took the size writes made", {"path", path}, {"size", written}, {"host_size", size});
    (*state)->metadata.size =
        (*recorded)->since_opening ? written : std::max((*state)->metadata.size, written);
    return (*state)->metadata.size;
}

}  // namespace

DriveResult<OpenTarget> resolve_open_target(const MountFileSystem& context, std::string_view file_name) {
    auto resolved = mount_layout::resolve_drive_path(*context.layout(), file_name);
    if (!resolved) {
        const auto* io = base::find_io_error(*resolved.error());
        if (!io || io->kind() == base::IoErrorKind::NotFound)
            return std::unexpected(errors::STATUS_OBJECT_NAME_NOT_FOUND);
        if (io->os_code() == ENAMETOOLONG) return std::unexpected(errors::STATUS_NAME_TOO_LONG);
        // A name no entry of the drive can have (a character the host's
        // names do not allow, a trailing full stop): invalid, and so not
        // there either.
        if (mount_layout::names_no_entry(file_name)) return std::unexpected(errors::STATUS_OBJECT_NAME_INVALID);
        return std::unexpected(errors::ntstatus_for_error(std::move(resolved.error())));
    }
    if (!*resolved) return OpenTarget{};
    const auto& target = **resolved;
    return OpenTarget{.mount_path_index = target.entry_index,
                      .remote_path = target.remote_path,
                      .is_mount_folder = target.is_mount_folder,
                      .read_only = target.read_only};
}

DriveResult<void> check_write_access(const MountFileSystem& context, const OpenTarget& target) {
    if (target.has_remote_path() && mount_layout::is_read_only_path(*context.layout(), target.remote_path))
        return std::unexpected(errors::STATUS_ACCESS_DENIED);
    if (context.read_only() || target.read_only) return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    if (target.is_mount_folder || !target.has_remote_path()) return std::unexpected(errors::STATUS_ACCESS_DENIED);
    return {};
}

volume::Outcome<volume::Opened> open(MountFileSystem& context, const volume::OpenRequest& request) {
    // 1. The target.
    auto target = resolve_open_target(context, request.file_name);
    if (!target) return std::unexpected(target.error());
    // 2. Writes the mount does not allow.
    const bool wants_write =
        (request.granted_access & kWriteIntent) != 0 || (request.create_options & volume::kFileDeleteOnClose) != 0;
    if (wants_write && !adds_entries_only(context, request, *target)) {
        if (auto allowed = check_write_access(context, *target); !allowed) return std::unexpected(allowed.error());
    }
    // 3.-5.
    const std::string& path = target->remote_path;
    QV_DEBUG(kReadLogTarget, "opening IFS entry", {"path", path}, {"create_options", request.create_options},
             {"granted_access", request.granted_access});
    // 6. Metadata: revalidated when the caller touches data or attributes.
    const std::uint64_t opened_at = context.open_files()->begin_opening();
    auto metadata = (request.granted_access & kDataOrAttributeAccess) != 0 ? revalidate_metadata(context, path)
                                                                           : lookup_entry(context, path);
    if (!metadata) return std::unexpected(metadata.error());
    // A file made read-only while entries that may write it are open shows
    // the attribute that waits for their cleanup (see set_basic_info).
    if (!metadata->directory && !metadata->read_only && context.open_files()->read_only_held(path, nullptr))
        metadata->read_only = true;
    // 7. Kind checks, the directory check first.
    if ((request.create_options & volume::kFileDirectoryFile) != 0 && !metadata->directory)
        return std::unexpected(errors::STATUS_NOT_A_DIRECTORY);
    if ((request.create_options & volume::kFileNonDirectoryFile) != 0 && metadata->directory)
        return std::unexpected(errors::STATUS_FILE_IS_A_DIRECTORY);
    // A stream file the host keeps read-only refuses every writer of its
    // data. Refused here, at the open: its writes would otherwise be taken
    // and gathered, and fail only at the close, which a shell's `>>` does not
    // check.
    if ((request.granted_access & (volume::kFileWriteData | volume::kFileAppendData)) != 0 && !metadata->directory &&
        !metadata->buffered && metadata->read_only)
        return std::unexpected(errors::STATUS_ACCESS_DENIED);
    // 8. Content preparation: the size of content the caches hold for this
    // version, a member's text, a persistent read handle.
    EntryMetadata opened = *metadata;
    const bool content_write = (request.granted_access & kContentWriteAccess) != 0;
    const bool data_write = (request.granted_access & (volume::kFileWriteData | volume::kFileAppendData)) != 0;
    auto cached_size = cached_content_size(*context.caches(), path, opened);
    if (!cached_size) return std::unexpected(cached_size.error());
    if (*cached_size) opened.size = **cached_size;
    cache::SharedBytes buffered;
    if (opened.buffered && !opened.directory) {
        if (!*cached_size || content_write) {
            auto roads = source_read_context(context);
            auto text = source::read::buffered_remote_content(roads, path, *metadata);
            if (!text) return std::unexpected(text.error());
            buffered = std::move(*text);
            opened.size = buffered->size();
        } else {
            QV_DEBUG(kReadLogTarget, "deferred source content until read", {"path", path}, {"size", opened.size});
        }
    }
    // The content cache is asked for the host's version: a copy of it the
    // cache holds while another handle's writes are still on their way stays
    // until they reach the host, which drops it (a read through this handle
    // sends them first).
    PersistentHandle handle;
    if (!buffered && !content_write) {
        auto held = cache::cached_content_entry(*context.caches(), path, opened);
        if (!held) return std::unexpected(held.error());
        if (!*held) {
            auto persistent = ifs::read::open_persistent_handle(context, path, opened, request.granted_access);
            if (!persistent) return std::unexpected(persistent.error());
            if (*persistent) handle = **persistent;
        }
    }
    std::optional<cache::ContentStamp> stamp;
    if (metadata->buffered) stamp = cache::stamp_of(*metadata);
    QV_DEBUG(kReadLogTarget, "opened IFS entry with metadata", {"path", path}, {"size", opened.size},
             {"modified_unix_seconds", opened.modified_seconds}, {"modified_nanoseconds", opened.modified_nanoseconds},
             {"buffered", opened.buffered});
    // 11. The per-open state, registered. Reads of a member's text record
    // the opening process's baseline of it.
    auto file = register_open_file(context, OpenFileState{.mount_path_index = target->mount_path_index,
                                                          .remote_path = path,
                                                          .metadata = opened,
                                                          .process_id = request.caller.process_id,
                                                          .is_mount_folder = target->is_mount_folder,
                                                          .mount_path_read_only = target->read_only,
                                                          .read_only_open = !content_write,
                                                          .data_write_open = data_write,
                                                          .buffered_content = std::move(buffered),
                                                          .content_stamp = std::move(stamp),
                                                          .read_baseline = opened.buffered,
                                                          .persistent_handle = handle},
                                   opened_at);
    if (!file) {
        // Nothing stays behind a failed open: the handle goes back to the host.
        (void)context.runtime().block_on(ifs::read::close_host_handle(context, path, handle));
        return std::unexpected(file.error());
    }
    // The size writes through other entries have made, once registered: a
    // write that completes from now on finds this entry open and tells it,
    // one before (gathered or on the host, also one the host was asked
    // too early to show) recorded it. A reader through this handle reads up
    // to it (its reads send other handles' writes to the host first).
    if (!opened.buffered && !opened.directory) {
        if (auto taken = take_written_size(context, **file, path, opened.size, opened_at); !taken) {
            (void)context.runtime().block_on(ifs::read::close_host_handle(context, path, handle));
            return std::unexpected(taken.error());
        } else {
            opened.size = *taken;
        }
    }
    // 10. The file information.
    volume::FileInfo info = file_info_of(opened, path);
    return volume::Opened{.context = std::move(*file),
                          .file_info = info,
                          .normalized_name = request.file_name,
                          .buffered = opened.buffered};
}

volume::Outcome<std::shared_ptr<MountFileContext>> register_open_file(MountFileSystem& context, OpenFileState state,
                                                                      std::uint64_t opened_at) {
    auto shared = std::make_shared<PoisonLock<OpenFileState>>(std::in_place, std::move(state));
    auto file = std::make_shared<MountFileContext>(shared);
    if (auto added = context.open_files()->add(shared, file, opened_at); !added)
        return std::unexpected(added.error());
    return file;
}

}  // namespace voduzo::filesystem::operations
