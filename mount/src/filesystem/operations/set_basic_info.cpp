#include "mount/src/filesystem/modify_checks.hpp"
#include "mount/src/filesystem/operations/entry_changes.hpp"
#include "mount/src/filesystem/operations/file_info.hpp"
#include "mount/src/filesystem/operations/frame.hpp"
#include "mount/src/filesystem/operations/write.hpp"

namespace voduzo::filesystem::operations {

platform::volume::Outcome<platform::volume::FileInfo> set_basic_info(MountFileSystem& context,
                                                                     const platform::volume::FileContextRef& handle,
                                                                     const platform::volume::BasicInfo& info) {
    if (context.read_only()) return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    return run_on_handle<platform::volume::FileInfo>(
        context.runtime(), handle, "set_basic_info",
        [&](HeldHandle& held) -> platform::volume::Outcome<platform::volume::FileInfo> {
            auto& state = held.state();
            if (auto allowed = check_modify(context, state); !allowed) return std::unexpected(allowed.error());
            // Times set through the entry come after its gathered writes.
            if (auto flushed = flush_gathered_writes(context, state); !flushed)
                return std::unexpected(flushed.error());
            if (info.last_write_time != 0) set_modified_from_filetime(state.metadata, info.last_write_time);
            return fill_file_info(state.remote_path, state.metadata);
        });
}

}  // namespace voduzo::filesystem::operations
