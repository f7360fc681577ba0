#pragma once
// The end of an open entry's life and the deletions it carries out:
// SetDelete records (or clears) the wish to delete the entry, Cleanup (the
// last handle of the open file went) deletes it on the host or writes back
// buffered source-member changes, Flush writes them back on request so that
// a failure reaches the caller, and Close writes back what is still pending
// before the entry is dropped. Writes to ordinary files reach the host at
// once, so write-back only concerns buffered content.
//
// All four run in the synchronous frame (frame.hpp): the open entry's
// operation lock, then its state lock, on a thread outside the runtime,
// which they block for host work.

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/open_file.hpp"

#include "platform/src/volume/file_system.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace voduzo::filesystem::operations {

// SetDelete: refuses a delete of structure or of read-only entries (a
// read-only volume before the handle's locks), and of a directory that is not
// empty (STATUS_DIRECTORY_NOT_EMPTY); `delete_file` false always clears the
// wish.
platform::volume::Outcome<void> set_delete(MountFileSystem& context, const platform::volume::FileContextRef& handle,
                                           bool delete_file);

// Cleanup: deletes the entry when it is marked for deletion or `flags` ask
// for it, else writes back buffered changes. Failures are logged; a deletion
// that did not happen is also the answer.
platform::volume::Outcome<void> cleanup(MountFileSystem& context, const platform::volume::FileContextRef& handle,
                                        platform::volume::CleanupFlags flags);

// Flush: writes back buffered changes, whose failure is the answer; then the
// entry's information. Without a handle (the whole volume) nothing happens.
platform::volume::Outcome<std::optional<platform::volume::FileInfo>> flush(
    MountFileSystem& context, const platform::volume::FileContextRef& handle);

// Close: writes back what is still pending (failures are logged) and drops
// the handle.
void close(MountFileSystem& context, platform::volume::FileContextRef handle);

// Whether a directory has no entries, listed on the main session pair.
std::expected<bool, errors::NtStatus> directory_is_empty(MountFileSystem& context, const std::string& path);

}  // namespace voduzo::filesystem::operations
