#include "mount/src/filesystem/operations/close.hpp"

#include "mount/src/filesystem/host_contexts.hpp"
#include "mount/src/filesystem/ifs/read/persistent_handle.hpp"
#include "mount/src/filesystem/ifs/write/host_changes.hpp"
#include "mount/src/filesystem/main_pair.hpp"
#include "mount/src/filesystem/modify_checks.hpp"
#include "mount/src/filesystem/operations/file_info.hpp"
#include "mount/src/filesystem/operations/frame.hpp"
#include "mount/src/filesystem/operations/write.hpp"
#include "mount/src/filesystem/source/write/buffered.hpp"
#include "mount/src/mount_layout/drive_paths.hpp"

#include "rudiv/src/filesystem/remote_versions.hpp"

#include "base/log/log.hpp"

namespace voduzo::filesystem::operations {

namespace {

namespace volume = platform::volume;
using errors::NtStatus;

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

namespace {

// Once a written file's writes are all on the host, the modification time it
// has shown since (the drive's clock at its last write) becomes the host's:
// the host stamps the writes with its own clock, a few milliseconds off, and
// a program that took the time through the open file (git does for each file
// it checks out) would otherwise find the file changed after its close. A
// time never shown costs no request. The host keeps microseconds; the entry
// shows what the host keeps. A refusal leaves the host's time, and is logged.
void send_write_time(MountFileSystem& context, OpenFileState& state) {
    if (!state.write_time_unsent || !state.write_time_shown || state.metadata.buffered ||
        state.metadata.directory || state.delete_on_close || !state.gathered.idle() ||
        mount_layout::is_qsys_path(state.remote_path))
        return;
    state.write_time_unsent = false;
    state.write_time_shown = false;
    ifs::write::AttributeChange change;
    change.modified = host_date(filetime_of(state.metadata.modified_seconds, state.metadata.modified_nanoseconds));
    if (!change.modified) return;
    HostContexts host(context);
    auto changed =
        context.runtime().block_on(ifs::write::change_attributes(host.changes(), state.remote_path, change));
    if (!changed) {
        QV_WARN(kWriteLogTarget, "ZID i IFS modification time not kept after writes", {"path", state.remote_path},
                {"error", errors::status_text(changed.error())});
        return;
    }
    state.metadata.modified_nanoseconds = change.modified->second * 1000;
}

// A file made read-only while this entry could write it (see
// set_basic_info): the host is told now, unless another entry that may
// write it keeps the attribute for its own cleanup. A refusal leaves the
// file writable, and is logged.
void send_read_only(MountFileSystem& context, OpenFileState& state, const MountFileContext* self) {
    if (!state.read_only_after_writers || state.delete_on_close) return;
    state.read_only_after_writers = false;
    // The entry counts as keeping the attribute until the host has it: an
    // open or a stat meanwhile (ls right after sed -i, whose close returns
    // before this cleanup) finds the host's file still writable.
    struct Given {
        const MountFileContext* self;
        const OpenFileState& state;
        ~Given() {
            if (self) self->note_read_only_kept(state);
        }
    } given{self, state};
    if (context.open_files()->read_only_held(state.remote_path, self)) return;
    ifs::write::AttributeChange change;
    change.read_only = true;
    HostContexts host(context);
    auto changed =
        context.runtime().block_on(ifs::write::change_attributes(host.changes(), state.remote_path, change));
    if (!changed)
        QV_WARN(kWriteLogTarget, "ZID i IFS read-only attribute not kept after writes", {"path", state.remote_path},
                {"error", errors::status_text(changed.error())});
}

std::expected<void, NtStatus> mark_for_deletion(MountFileSystem& context, OpenFileState& state, bool delete_file) {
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

// The deletion's failure is the answer; write-back failures are logged.
std::expected<void, NtStatus> clean_up(MountFileSystem& context, OpenFileState& state, const MountFileContext* self,
                                       volume::CleanupFlags flags) {
    QV_DEBUG(kWriteLogTarget, "cleaning up IFS entry", {"path", state.remote_path}, {"flags", flags.bits},
             {"delete_on_close", state.delete_on_close});
    HostContexts host(context);
    if (!state.delete_on_close && !flags.has(volume::CleanupFlag::Delete)) {
        if (auto flushed = flush_gathered_writes(context, state); !flushed)
            QV_ERROR(kWriteLogTarget, "ZID i IFS flush failed", {"path", state.remote_path},
                     {"error", errors::status_text(flushed.error())});
        else send_write_time(context, state);
        send_read_only(context, state, self);
        // A poisoned table fails the next opening's registration instead.
        (void)context.open_files()->settled(state.remote_path);
        if (auto flushed = source::write::flush_buffered_write(host, state); !flushed)
            QV_ERROR(kWriteLogTarget, "ZID i IFS flush failed", {"path", state.remote_path},
                     {"error", errors::status_text(flushed.error())});
        return {};
    }
    if (auto allowed = check_delete(context, state); !allowed) {
        QV_WARN(kWriteLogTarget, "blocked cleanup delete for protected mapping", {"path", state.remote_path},
                {"error", errors::status_text(allowed.error())});
        return allowed;
    }
    // Gathered bytes of a file being deleted go nowhere; a batch under way
    // is waited for.
    state.gathered.bytes.clear();
    (void)flush_gathered_writes(context, state);
    if (auto closed = ifs::read::close_persistent_handle(context, state); !closed) {
        QV_ERROR(kWriteLogTarget, "ZID i IFS handle close before delete failed", {"path", state.remote_path},
                 {"error", errors::status_text(closed.error())});
        return closed;
    }
    auto deleted = context.runtime().block_on(
        ifs::write::delete_entry(host.changes(), state.remote_path, state.metadata.directory));
    if (!deleted) {
        QV_ERROR(kWriteLogTarget, "ZID i IFS delete failed", {"path", state.remote_path},
                 {"error", errors::status_text(deleted.error())});
        return deleted;
    }
    // A file made anew at this path starts from the host's size.
    if (auto forgotten = context.open_files()->forget_size(state.remote_path); !forgotten)
        return std::unexpected(forgotten.error());
    return deleted;
}

}  // namespace

volume::Outcome<void> set_delete(MountFileSystem& context, const volume::FileContextRef& handle, bool delete_file) {
    if (delete_file && context.read_only()) return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    return run_on_handle<void>(context.runtime(), handle, "set_delete",
                               [&](HeldHandle& held) {
                                   auto marked = mark_for_deletion(context, held.state(), delete_file);
                                   held.file().note_read_only_kept(held.state());
                                   return marked;
                               });
}

namespace {

// Whether the cleanup deletes the entry (as far as its state tells before the
// frame; the frame answers a poisoned state).
bool deletes_at_cleanup(const volume::FileContextRef& handle, volume::CleanupFlags flags) {
    if (flags.has(volume::CleanupFlag::Delete)) return true;
    auto file = mount_file_of(handle);
    if (!file) return false;
    auto state = (*file)->state()->lock();
    return state && (*state)->delete_on_close;
}

}  // namespace

volume::Outcome<void> cleanup(MountFileSystem& context, const volume::FileContextRef& handle,
                              volume::CleanupFlags flags) {
    // Writes other entries of a file about to be deleted still gather, or
    // have on their way, belong to that file: they go to the host before it
    // is deleted, not afterwards to a file made under its name.
    if (deletes_at_cleanup(handle, flags))
        if (auto settled = settle_other_writers(context, handle); !settled) return std::unexpected(settled.error());
    bool ran = false;
    auto file = mount_file_of(handle);
    auto done =
        run_on_handle<void>(context.runtime(), handle, "cleanup", [&](HeldHandle& held) -> volume::Outcome<void> {
            ran = true;
            return clean_up(context, held.state(), file ? *file : nullptr, flags);
        });
    if (done || ran) return done;
    if (file && (*file)->state()->is_poisoned())
        QV_ERROR(kWriteLogTarget, "ZID i IFS cleanup failed: open handle lock is poisoned");
    return done;
}

namespace {

// A member emptied by its open (O_TRUNC) with nothing written since, at its
// first flush: a shell's `>` opens the file, moves the descriptor and closes
// the first one before the command writes. Sending the empty text then would
// leave the member empty on the host until the new text follows, and empty
// for good when that is refused. It goes with the new text instead; with
// nothing written, at the next flush (a shell's `: >` closes twice) or the
// last close.
bool holds_back_truncation(const OpenFileState& state) {
    return state.truncated_by_open && !state.truncation_held && state.dirty && !state.delete_on_close &&
           state.written_ranges.empty() && state.buffered_content && state.buffered_content->empty();
}

}  // namespace

volume::Outcome<std::optional<volume::FileInfo>> flush(MountFileSystem& context, const volume::FileContextRef& handle) {
    if (!handle) return std::optional<volume::FileInfo>();
    if (auto settled = settle_other_writers(context, handle); !settled) return std::unexpected(settled.error());
    return run_on_handle<std::optional<volume::FileInfo>>(
        context.runtime(), handle, "flush", [&](HeldHandle& held) -> volume::Outcome<std::optional<volume::FileInfo>> {
            auto& state = held.state();
            QV_DEBUG(kWriteLogTarget, "flushing IFS entry", {"path", state.remote_path}, {"dirty", state.dirty});
            if (holds_back_truncation(state)) {
                state.truncation_held = true;
                return fill_file_info(state.remote_path, state.metadata);
            }
            HostContexts host(context);
            if (auto flushed = flush_gathered_writes(context, state); !flushed) return std::unexpected(flushed.error());
            send_write_time(context, state);
            if (auto flushed = source::write::flush_buffered_write(host, state); !flushed)
                return std::unexpected(flushed.error());
            return fill_file_info(state.remote_path, state.metadata);
        });
}

void close(MountFileSystem& context, volume::FileContextRef handle) {
    run_on_handle<void>(context.runtime(), handle, "close", [&](HeldHandle& held) -> volume::Outcome<void> {
        auto& state = held.state();
        HostContexts host(context);
        if (auto flushed = flush_gathered_writes(context, state); !flushed)
            QV_ERROR(kWriteLogTarget, "ZID i IFS final flush failed", {"path", state.remote_path},
                     {"error", errors::status_text(flushed.error())});
        if (auto flushed = source::write::flush_buffered_write(host, state); !flushed)
            QV_ERROR(kWriteLogTarget, "ZID i IFS final flush failed", {"path", state.remote_path},
                     {"error", errors::status_text(flushed.error())});
        if (auto closed = ifs::read::close_persistent_handle(context, state); !closed)
            QV_ERROR(kWriteLogTarget, "ZID i IFS handle close failed", {"path", state.remote_path},
                     {"error", errors::status_text(closed.error())});
        return {};
    });
    handle.reset();
}

}  // namespace voduzo::filesystem::operations
