#pragma once
// The operations that change an open entry without writing its content:
// SetBasicInfo (the modified time the drive reports), SetFileSize and
// OverwriteEx (its length), Rename (its name, within one mount folder). Each
// refuses a read-only volume before it takes any lock, then runs in the
// synchronous frame (frame.hpp) and refuses what the modify checks refuse.
//
// An entry held as a buffered whole-file view (a source member) changes in
// its buffer, marked dirty, and goes back to the host later; any other entry
// changes on the host at once. A failed host change leaves the open entry's
// path, size, metadata and buffer as they were.

#include "mount/src/filesystem/context.hpp"

#include "platform/src/volume/file_system.hpp"

#include <cstdint>
#include <string_view>

namespace voduzo::filesystem::operations {

// A LastWriteTime other than 0 becomes the entry's modified time for as long
// as the open entry lasts (nothing goes to the host); the other times and the
// attributes are ignored.
platform::volume::Outcome<platform::volume::FileInfo> set_basic_info(MountFileSystem& context,
                                                                     const platform::volume::FileContextRef& handle,
                                                                     const platform::volume::BasicInfo& info);

// The new size is `new_size`, or with `set_allocation_size` at most the
// current size (an allocation shrinks a file, never grows it). A buffered
// text is cut or padded with spaces and then counts as rewritten as a whole;
// beyond the largest buffered size it is STATUS_DISK_FULL.
platform::volume::Outcome<platform::volume::FileInfo> set_file_size(MountFileSystem& context,
                                                                    const platform::volume::FileContextRef& handle,
                                                                    std::uint64_t new_size, bool set_allocation_size);

// Truncates the entry to size 0 for a caller that replaces it; the request's
// allocation size is a hint of the size to come, never content, and its
// attributes are ignored. A buffered text becomes empty and collects the
// writes that follow.
platform::volume::Outcome<platform::volume::FileInfo> overwrite(MountFileSystem& context,
                                                                const platform::volume::FileContextRef& handle,
                                                                const platform::volume::OverwriteRequest& request);

// Renames the open entry (its own path; `file_name` is not used) to
// `new_file_name` within the same mount folder (STATUS_NOT_SAME_DEVICE
// otherwise). Neither name may be a protected mapping (a mount path's remote
// root or an ancestor of one). Pending buffered changes are written back
// first; afterwards every open entry at or below the old path follows.
platform::volume::Outcome<void> rename(MountFileSystem& context, const platform::volume::FileContextRef& handle,
                                       std::string_view file_name, std::string_view new_file_name,
                                       bool replace_if_exists);

}  // namespace voduzo::filesystem::operations
