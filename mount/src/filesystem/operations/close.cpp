#include "mount/src/filesystem/operations/close.hpp"

#include "mount/src/filesystem/host_contexts.hpp"
#include "mount/src/filesystem/ifs/write/host_changes.hpp"
#include "mount/src/filesystem/main_pair.hpp"
#include "mount/src/filesystem/modify_checks.hpp"
#include "mount/src/filesystem/operations/open.hpp"
#include "mount/src/filesystem/operations/write.hpp"
#include "mount/src/filesystem/source/write/buffered.hpp"
#include "mount/src/mount_layout/drive_paths.hpp"

#include "rudiv/src/filesystem/remote_versions.hpp"

#include "base/log/log.hpp"

namespace voduzo::filesystem::operations {

namespace {

namespace volume = platform::volume;
using errors::NtStatus;

std::string status_text(NtStatus status) {
    auto name = errors::status_name(status);
    return name.empty() ? std::to_string(status) : std::string(name);
}

// The checks before a delete: structure, read-only parts, protected mappings.
std::expected<void, NtStatus> check_delete(const MountFileSystem& context, const OpenFileState& state) {
    if (auto allowed = check_modify(context, state); !allowed) return allowed;
    if (mount_layout::is_protected_mapping(*context.layout(), state.remote_path))
        return std::unexpected(errors::STATUS_ACCESS_DENIED);
    return {};
}

base::async::Awaitable<zezuz::Result<rudiv::enrichment::ListingResult>> list_on_main_pair(MountFileSystem& context,
                                                                                          std::string path) {
    auto hold = co_await hold_main_pair(context);
    auto pair = hold.pair();
    co_return co_await bounded_main_pair_request(
        context, rudiv::filesystem::list_with_member_metadata(
                     std::move(path), pair, context.configuration().listing_filters, context.extended()));
}

}  // namespace

std::expected<bool, NtStatus> directory_is_empty(MountFileSystem& context, const std::string& path) {
    auto listed = context.runtime().block_on(list_on_main_pair(context, path));
    if (!listed) return std::unexpected(errors::status_for_failure(context.loss_report(), std::move(listed.error())));
    return listed->first.empty();
}

std::expected<void, NtStatus> set_delete(MountFileSystem& context, OpenFileState& state, bool delete_file) {
    if (delete_file)
        if (auto allowed = check_delete(context, state); !allowed) return allowed;
    QV_DEBUG(kWriteLogTarget, "setting IFS delete disposition", {"path", state.remote_path},
             {"delete_file", delete_file});
    if (delete_file && state.metadata.directory) {
        auto empty = directory_is_empty(context, state.remote_path);
        if (!empty) return std::unexpected(empty.error());
        if (!*empty) return std::unexpected(errors::STATUS_DIRECTORY_NOT_EMPTY);
    }
    state.delete_on_close = delete_file;
    return {};
}

void log_cleanup_on_poisoned_state() {
    QV_ERROR(kWriteLogTarget, "ZID i IFS cleanup failed: open handle lock is poisoned");
}

void cleanup(MountFileSystem& context, OpenFileState& state, volume::CleanupFlags flags) {
    QV_DEBUG(kWriteLogTarget, "cleaning up IFS entry", {"path", state.remote_path}, {"flags", flags.bits},
             {"delete_on_close", state.delete_on_close});
    HostContexts host(context);
    if (!state.delete_on_close && !flags.has(volume::CleanupFlag::Delete)) {
        if (auto flushed = source::write::flush_buffered_write(host, state); !flushed)
            QV_ERROR(kWriteLogTarget, "ZID i IFS flush failed", {"path", state.remote_path},
                     {"error", status_text(flushed.error())});
        return;
    }
    if (auto allowed = check_delete(context, state); !allowed) {
        QV_WARN(kWriteLogTarget, "blocked cleanup delete for protected mapping", {"path", state.remote_path},
                {"error", status_text(allowed.error())});
        return;
    }
    auto deleted = context.runtime().block_on(
        ifs::write::delete_entry(host.changes(), state.remote_path, state.metadata.directory));
    if (!deleted)
        QV_ERROR(kWriteLogTarget, "ZID i IFS delete failed", {"path", state.remote_path},
                 {"error", status_text(deleted.error())});
}

std::expected<volume::FileInfo, NtStatus> flush(MountFileSystem& context, OpenFileState& state) {
    QV_DEBUG(kWriteLogTarget, "flushing IFS entry", {"path", state.remote_path}, {"dirty", state.dirty});
    HostContexts host(context);
    if (auto flushed = source::write::flush_buffered_write(host, state); !flushed)
        return std::unexpected(flushed.error());
    return file_info_of(state.metadata, state.remote_path);
}

void close(MountFileSystem& context, OpenFileState& state) {
    HostContexts host(context);
    if (auto flushed = source::write::flush_buffered_write(host, state); !flushed)
        QV_ERROR(kWriteLogTarget, "ZID i IFS final flush failed", {"path", state.remote_path},
                 {"error", status_text(flushed.error())});
}

}  // namespace voduzo::filesystem::operations
