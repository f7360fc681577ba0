#include "mount/src/filesystem/host_contexts.hpp"
#include "mount/src/filesystem/ifs/write/host_changes.hpp"
#include "mount/src/filesystem/modify_checks.hpp"
#include "mount/src/filesystem/operations/entry_changes.hpp"
#include "mount/src/filesystem/operations/file_info.hpp"
#include "mount/src/filesystem/operations/frame.hpp"
#include "mount/src/filesystem/operations/write.hpp"
#include "mount/src/filesystem/source/write/buffered.hpp"
#include "mount/src/mount_layout/mount_paths.hpp"

#include <chrono>
#include <cstdint>

namespace voduzo::filesystem::operations {

namespace {

namespace volume = platform::volume;
using InfoOutcome = volume::Outcome<volume::FileInfo>;

// How far a time set on an entry whose times the host keeps itself (a
// source member, a library or source file) may lie from the workstation's
// clock and still count as "now": `touch` of a member sets the time it reads
// from the clock, a moment before the request arrives.
constexpr std::uint64_t kNowSlack = 5 * kFiletimeUnitsPerSecond;

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

std::uint64_t filetime_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto units = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(since);
    return kFiletimeOf1970 + static_cast<std::uint64_t>(std::max<std::int64_t>(0, units.count()));
}

// An entry whose times and attributes the host keeps itself: a time is taken
// only when it is the one the entry shows, or the workstation's "now"; the
// read-only attribute cannot be set.
InfoOutcome check_host_kept(const OpenFileState& state, const volume::BasicInfo& info) {
    if (info.file_attributes != 0 && (info.file_attributes & volume::kFileAttributeReadOnly) != 0)
        return std::unexpected(errors::STATUS_PRIVILEGE_NOT_HELD);
    const std::uint64_t shown = filetime_of(state.metadata.modified_seconds, state.metadata.modified_nanoseconds);
    const std::uint64_t now = filetime_now();
    for (const std::uint64_t wanted : {info.last_write_time, info.last_access_time}) {
        if (wanted == 0) continue;
        // The shown time to the microsecond, as stat gives it back.
        if (distance(wanted, shown) < 10 || distance(wanted, now) <= kNowSlack) continue;
        return std::unexpected(errors::STATUS_PRIVILEGE_NOT_HELD);
    }
    return fill_file_info(state.remote_path, state.metadata);
}

// A modification time set now replaces what other open entries of the file
// wrote before: none of them gives the host its write time afterwards. An
// entry busy with an operation of its own keeps its time (its write is then
// as late as this change).
void supersede_write_times(MountFileSystem& context, const volume::FileContextRef& handle) {
    auto file = mount_file_of(handle);
    if (!file) return;
    std::string path;
    {
        auto state = (*file)->state()->lock();
        if (!state) return;
        path = (*state)->remote_path;
    }
    auto others = context.open_files()->others_on(path, *file);
    if (!others) return;
    for (const auto& other : *others) {
        auto held = other->state()->try_lock();
        if (!held) continue;
        (*held)->write_time_unsent = false;
        (*held)->write_time_shown = false;
    }
}

// Whether an entry may still write the file's data, so that the host's
// read-only attribute would refuse its writes.
bool writes_data(const OpenFileState& state) { return state.data_write_open && !state.delete_on_close; }

// A file made read-only (or writable again) while entries that may write it
// are open: the editors that save through a new file (sed -i, perl -pi,
// Python's fileinput) give it the old file's mode before they write it, and
// the host refuses every write to a read-only file, where a local file keeps
// the access its descriptors were opened with. The writers show the
// attribute and keep it for the last one's cleanup; true when one does (an
// entry busy with an operation of its own is passed over).
bool hold_read_only_for_writers(MountFileSystem& context, const volume::FileContextRef& handle, OpenFileState& state,
                                bool read_only) {
    bool held = false;
    auto file = mount_file_of(handle);
    if (writes_data(state)) {
        state.read_only_after_writers = read_only;
        if (file) (*file)->note_read_only_kept(state);
        held = read_only;
    }
    if (!file) return held;
    auto others = context.open_files()->others_on(state.remote_path, *file);
    if (!others) return held;
    for (const auto& other : *others) {
        auto locked = other->state()->try_lock();
        if (!locked || !writes_data(**locked)) continue;
        (*locked)->read_only_after_writers = read_only;
        (*locked)->metadata.read_only = read_only;
        other->note_read_only_kept(**locked);
        held = held || read_only;
    }
    return held;
}

}  // namespace

InfoOutcome set_basic_info(MountFileSystem& context, const volume::FileContextRef& handle,
                           const volume::BasicInfo& info) {
    if (context.read_only()) return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    if (info.last_write_time != 0) supersede_write_times(context, handle);
    return run_on_handle<volume::FileInfo>(
        context.runtime(), handle, "set_basic_info", [&](HeldHandle& held) -> InfoOutcome {
            auto& state = held.state();
            if (auto allowed = check_modify(context, state); !allowed) return std::unexpected(allowed.error());
            if (state.metadata.buffered || mount_layout::is_qsys_path(state.remote_path))
                return check_host_kept(state, info);
            ifs::write::AttributeChange change;
            for (auto [wanted, into] : {std::pair{info.last_write_time, &change.modified},
                                        std::pair{info.last_access_time, &change.accessed}}) {
                if (wanted == 0) continue;
                *into = host_date(wanted);
                if (!*into) return std::unexpected(errors::STATUS_INVALID_PARAMETER);
            }
            if (info.file_attributes != 0) {
                if (state.metadata.directory && (info.file_attributes & volume::kFileAttributeReadOnly) != 0)
                    return std::unexpected(errors::STATUS_PRIVILEGE_NOT_HELD);
                const bool read_only = (info.file_attributes & volume::kFileAttributeReadOnly) != 0;
                const bool held =
                    !state.metadata.directory && hold_read_only_for_writers(context, handle, state, read_only);
                if (held) state.metadata.read_only = true;
                else if (!state.metadata.directory && read_only != state.metadata.read_only)
                    change.read_only = read_only;
            }
            if (!change.modified && !change.accessed && !change.read_only)
                return fill_file_info(state.remote_path, state.metadata);
            // What this handle still holds goes first, so that its write-back
            // does not move the time again.
            if (auto flushed = flush_gathered_writes(context, state); !flushed)
                return std::unexpected(flushed.error());
            HostContexts host(context);
            if (auto flushed = source::write::flush_buffered_write(host, state); !flushed)
                return std::unexpected(flushed.error());
            auto changed = held.block_on(ifs::write::change_attributes(host.changes(), state.remote_path, change));
            if (!changed) return std::unexpected(changed.error());
            if (!*changed) return std::unexpected(changed->error());
            if (change.modified) {
                state.write_time_unsent = false;
                state.write_time_shown = false;
                state.metadata.modified_seconds = change.modified->first;
                state.metadata.modified_nanoseconds = change.modified->second * 1000;
            }
            if (change.accessed) {
                state.metadata.accessed_seconds = change.accessed->first;
                state.metadata.accessed_nanoseconds = change.accessed->second * 1000;
            }
            if (change.read_only) state.metadata.read_only = *change.read_only;
            return fill_file_info(state.remote_path, state.metadata);
        });
}

}  // namespace voduzo::filesystem::operations
