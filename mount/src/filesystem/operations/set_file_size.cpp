#include "mount/src/filesystem/host_contexts.hpp"
#include "mount/src/filesystem/ifs/read/persistent_handle.hpp"
#include "mount/src/filesystem/ifs/write/host_changes.hpp"
#include "mount/src/filesystem/modify_checks.hpp"
#include "mount/src/filesystem/operations/entry_changes.hpp"
#include "mount/src/filesystem/operations/file_info.hpp"
#include "mount/src/filesystem/operations/frame.hpp"
#include "mount/src/filesystem/operations/write.hpp"
#include "mount/src/filesystem/source/write/buffered.hpp"

#include "base/log/log.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace voduzo::filesystem::operations {

namespace {

using SizeOutcome = platform::volume::Outcome<platform::volume::FileInfo>;

// What a size change does to the buffered text's record of what was
// rewritten: a size change counts the whole new text as written, an
// overwrite waits for the writes that follow.
enum class RewrittenRanges : std::uint8_t { WholeText, None };

SizeOutcome resize_buffered(MountFileSystem& context, HostContexts& host, OpenFileState& state, std::uint64_t new_size,
                            RewrittenRanges ranges) {
    if (auto prepared = source::write::prepare_buffered_write(host, state); !prepared)
        return std::unexpected(prepared.error());
    if (new_size > context.max_file_size()) return std::unexpected(errors::STATUS_DISK_FULL);
    // The text may be shared with the cache: change a copy.
    std::vector<std::uint8_t> text(state.buffered_content->begin(), state.buffered_content->end());
    text.resize(new_size, ' ');
    state.buffered_content = cache::share_bytes(std::move(text));
    state.dirty = true;
    state.range_tracking = true;
    state.written_ranges.clear();
    if (ranges == RewrittenRanges::WholeText && new_size > 0) state.written_ranges.push_back({0, new_size});
    state.truncated_by_open = ranges == RewrittenRanges::None;
    state.truncation_held = false;
    return fill_file_info(state.remote_path, state.metadata);
}

SizeOutcome change_size(MountFileSystem& context, const platform::volume::FileContextRef& handle,
                        std::string_view operation, std::uint64_t requested, bool at_most_current,
                        RewrittenRanges ranges) {
    if (context.read_only()) return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    // Until the other entries open on the file know its new size, their
    // writes wait (as they do for a rename): an append placed at the old end
    // after the host cut the file would leave a hole of zeros before it. The
    // mark comes before the settle, so that no batch is gathered between.
    auto& registry = *context.open_files();
    std::string marked_path;
    if (auto* file = dynamic_cast<MountFileContext*>(handle.get())) {
        auto state = file->state()->lock();
        if (!state) return std::unexpected(state.error());
        marked_path = (*state)->remote_path;
    }
    std::optional<RenameMark> mark;
    if (!marked_path.empty()) {
        if (auto marked = registry.mark_renaming(marked_path); !marked) return std::unexpected(marked.error());
        mark.emplace(registry, marked_path);
    }
    if (auto settled = settle_other_writers(context, handle); !settled) return std::unexpected(settled.error());
    auto changed = run_on_handle<platform::volume::FileInfo>(
        context.runtime(), handle, operation, [&](HeldHandle& held) -> SizeOutcome {
            auto& state = held.state();
            if (auto allowed = check_modify(context, state); !allowed) return std::unexpected(allowed.error());
            if (state.metadata.directory) return std::unexpected(errors::STATUS_FILE_IS_A_DIRECTORY);
            if (auto flushed = flush_gathered_writes(context, state); !flushed)
                return std::unexpected(flushed.error());
            if (auto closed = ifs::read::close_persistent_handle(context, state); !closed)
                return std::unexpected(closed.error());
            const std::uint64_t new_size = at_most_current ? std::min(requested, state.metadata.size) : requested;
            HostContexts host(context);
            if (state.buffered_content) {
                auto resized = resize_buffered(context, host, state, new_size, ranges);
                if (!resized) return resized;
            } else {
                if (new_size > kMaxStreamFileBytes) return std::unexpected(errors::STATUS_FILE_TOO_LARGE);
                if (auto flushed = source::write::flush_buffered_write(host, state); !flushed)
                    return std::unexpected(flushed.error());
                // An entry opened while the host changes the size may have
                // read it from before or after: it takes the recorded size,
                // noted on both sides of the change (see
                // OpenFileRegistry::recorded_size); a refused change leaves
                // the host's size to them.
                if (auto noted = registry.note_size(state.remote_path, new_size, false); !noted)
                    return std::unexpected(noted.error());
                auto changed = held.block_on(ifs::write::set_file_size(host.changes(), state.remote_path, new_size));
                if (!changed || !*changed) (void)registry.forget_size(state.remote_path);
                if (!changed) return std::unexpected(changed.error());
                if (!*changed) return std::unexpected(changed->error());
                if (auto noted = registry.note_size(state.remote_path, new_size, false); !noted)
                    return std::unexpected(noted.error());
                state.buffered_content = {};
                state.dirty = false;
            }
            state.metadata.size = new_size;
            if (!state.metadata.buffered) {
                set_modified_time(state.metadata, std::chrono::system_clock::now());
                // The answer shows it.
                state.write_time_unsent = true;
                state.write_time_shown = true;
            }
            return fill_file_info(state.remote_path, state.metadata);
        });
    if (!changed) return changed;
    // Other entries open on the file read up to its new end, no further.
    if (auto* file = dynamic_cast<MountFileContext*>(handle.get())) {
        std::string path;
        std::uint64_t size = 0;
        {
            auto state = file->state()->lock();
            if (!state) return std::unexpected(state.error());
            path = (*state)->remote_path;
            size = (*state)->metadata.size;
        }
        share_size_with_others(context, *file, path, size, false);
        if (auto noted = context.open_files()->note_size(path, size, false); !noted)
            return std::unexpected(noted.error());
    }
    return changed;
}

}  // namespace

SizeOutcome set_file_size(MountFileSystem& context, const platform::volume::FileContextRef& handle,
                          std::uint64_t new_size, bool set_allocation_size) {
    return change_size(context, handle, "set_file_size", new_size, set_allocation_size, RewrittenRanges::WholeText);
}

SizeOutcome overwrite(MountFileSystem& context, const platform::volume::FileContextRef& handle,
                      const platform::volume::OverwriteRequest& request) {
    QV_DEBUG(ifs::write::kWriteLogTarget, "overwriting IFS entry", {"allocation_size", request.allocation_size});
    return change_size(context, handle, "overwrite", 0, false, RewrittenRanges::None);
}

}  // namespace voduzo::filesystem::operations
