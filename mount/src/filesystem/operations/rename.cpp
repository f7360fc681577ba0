#include "mount/src/filesystem/host_contexts.hpp"
#include "mount/src/filesystem/ifs/read/persistent_handle.hpp"
#include "mount/src/filesystem/ifs/write/host_changes.hpp"
#include "mount/src/filesystem/modify_checks.hpp"
#include "mount/src/filesystem/operations/entry_changes.hpp"
#include "mount/src/filesystem/operations/frame.hpp"
#include "mount/src/filesystem/operations/open.hpp"
#include "mount/src/filesystem/operations/write.hpp"
#include "mount/src/filesystem/rename_handles.hpp"
#include "mount/src/filesystem/source/write/buffered.hpp"
#include "mount/src/mount_layout/drive_paths.hpp"

#include "rudiv/src/qsys/paths.hpp"

#include "base/log/log.hpp"

namespace voduzo::filesystem::operations {

namespace {

using Renamed = platform::volume::Outcome<void>;

// Whether the host can rename `from` to `to` in one step: it renames within
// one of its file systems only, and a source member only within its own
// source file. Anything else is answered as a move across devices, so that
// programs copy and delete instead (mv does), as they do between drives.
bool renamed_in_place(std::string_view from, std::string_view to) {
    using namespace rudiv::qsys;
    if (is_qsys_path(from) != is_qsys_path(to)) return false;
    const auto member = parse_native_path(from);
    if (!member) return true;
    const auto destination = parse_native_path(to);
    return destination && in_same_source_file(*member, *destination);
}

// The checks of a rename that need the source's state, in their order.
DriveResult<void> check_rename(const MountFileSystem& context, const OpenFileState& source,
                               const OpenTarget& destination) {
    if (auto allowed = check_modify(context, source); !allowed) return allowed;
    if (auto allowed = check_target_writable(context, destination.remote_path, destination.has_remote_path(),
                                             destination.is_mount_folder, destination.read_only);
        !allowed)
        return allowed;
    const auto& layout = *context.layout();
    if (mount_layout::is_protected_mapping(layout, source.remote_path) ||
        mount_layout::is_protected_mapping(layout, destination.remote_path))
        return std::unexpected(errors::STATUS_ACCESS_DENIED);
    if (source.mount_path_index != destination.mount_path_index ||
        !renamed_in_place(source.remote_path, destination.remote_path))
        return std::unexpected(errors::STATUS_NOT_SAME_DEVICE);
    return {};
}

}  // namespace

Renamed rename(MountFileSystem& context, const platform::volume::FileContextRef& handle, std::string_view,
               std::string_view new_file_name, bool replace_if_exists) {
    if (context.read_only()) return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    auto destination = resolve_open_target(context, new_file_name);
    if (!destination) return std::unexpected(destination.error());
    auto file = mount_file_of(handle);
    if (!file) return std::unexpected(file.error());
    auto& registry = *context.open_files();
    // An entry renamed meanwhile with a folder above it: its rename starts
    // again from where the entry is now.
    for (;;) {
        std::string source_path;
        {
            auto state = (*file)->state()->lock();
            if (!state) return std::unexpected(state.error());
            source_path = (*state)->remote_path;
        }
        // Until the open entries are re-pointed, a write of the file (or of
        // a file below the folder) waits: a batch started meanwhile would
        // name the file by a path the host may no longer have. The mark comes
        // before the settle, so that no batch starts between them.
        if (auto marked = registry.mark_renaming(source_path); !marked) return std::unexpected(marked.error());
        const RenameMark mark(registry, source_path);
        // Writes other entries of the file (or below the folder) still
        // gather, or have on their way, go to the host before it is renamed:
        // a batch on its way names the file by the path it had when the
        // batch started.
        if (auto settled = settle_writers_on(context, source_path, *file, SettleReach::Renamed); !settled)
            return std::unexpected(settled.error());
        // Writes still gathered for a file this rename replaces belong to
        // that file: they go to the host before it is replaced, not
        // afterwards to the file that takes its name.
        if (replace_if_exists && destination->has_remote_path()) {
            if (auto settled = settle_writers_on(context, destination->remote_path, nullptr); !settled)
                return std::unexpected(settled.error());
        }
        bool moved_meanwhile = false;
        auto renamed = run_on_handle<void>(context.runtime(), handle, "rename", [&](HeldHandle& held) -> Renamed {
            auto& state = held.state();
            if (state.remote_path != source_path) {
                moved_meanwhile = true;
                return {};
            }
            if (auto allowed = check_rename(context, state, *destination); !allowed) return allowed;
            HostContexts host(context);
            if (auto flushed = flush_gathered_writes(context, state); !flushed) return flushed;
            if (auto flushed = source::write::flush_buffered_write(host, state); !flushed) return flushed;
            if (auto closed = ifs::read::close_persistent_handle(context, state); !closed) return closed;
            const EntryMetadata metadata = state.metadata;
            // Re-pointing the open entries locks each of them, this one
            // included; the operation lock keeps this entry's other
            // operations out.
            held.release_state();
            QV_DEBUG(ifs::write::kWriteLogTarget, "renaming IFS entry", {"source", source_path},
                     {"destination", destination->remote_path}, {"replace_if_exists", replace_if_exists});
            auto renamed_on_host = held.block_on(ifs::write::rename_entry(host.changes(), source_path,
                                                                          destination->remote_path, replace_if_exists,
                                                                          metadata));
            if (!renamed_on_host) return std::unexpected(renamed_on_host.error());
            if (!*renamed_on_host) return *renamed_on_host;
            return rename_open_handles(*context.open_files(), source_path, destination->remote_path);
        });
        if (!moved_meanwhile) return renamed;
    }
}

}  // namespace voduzo::filesystem::operations
