#pragma once
// The end of an open entry's life and the deletions it carries out:
// SetDelete records (or clears) the wish to delete the entry, Cleanup (the
// last handle of the open file went) deletes it on the host or writes back
// buffered source-member changes, Flush writes them back on request so that
// a failure reaches the caller, and Close writes back what is still pending
// before the entry is dropped. Writes to ordinary files reach the host at
// once, so write-back only concerns buffered content.
//
// Each body runs inside the synchronous frame: the open entry's operation
// lock and state lock are held by the caller, on a thread outside the
// runtime, which the body blocks for host work.

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/open_file.hpp"

#include "platform/src/volume/file_system.hpp"

#include <expected>
#include <string_view>

namespace voduzo::filesystem::operations {

// Refuses a delete of structure or of read-only entries, and of a directory
// that is not empty (STATUS_DIRECTORY_NOT_EMPTY); `delete_file` false always
// clears the wish.
std::expected<void, errors::NtStatus> set_delete(MountFileSystem& context, OpenFileState& state, bool delete_file);

// Deletes the entry when it is marked for deletion or `flags` ask for it,
// else writes back buffered changes. Failures are logged.
void cleanup(MountFileSystem& context, OpenFileState& state, platform::volume::CleanupFlags flags);
// What Cleanup logs when the entry's state lock is poisoned.
void log_cleanup_on_poisoned_state();

// Writes back buffered changes; their failure is the answer. Then the
// entry's information.
std::expected<platform::volume::FileInfo, errors::NtStatus> flush(MountFileSystem& context, OpenFileState& state);

// Writes back what is still pending; failures are logged.
void close(MountFileSystem& context, OpenFileState& state);

// Whether a directory has no entries, listed on the main session pair.
std::expected<bool, errors::NtStatus> directory_is_empty(MountFileSystem& context, const std::string& path);

}  // namespace voduzo::filesystem::operations
