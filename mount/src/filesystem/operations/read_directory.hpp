#pragma once
// ReadDirectory and GetDirInfoByName: the entries of an open directory as the
// kernel side enumerates them, and one child looked up by name.
//
// An enumeration starts with an empty marker: the directory listing service
// is asked for the listing (it may hand out a fresh one), the listing is
// sorted by name in byte order and kept in the open entry's state, and the
// buffer is filled from its start: "." and ".." first (except in the drive
// root and in mount folders), then the entries. Follow-up calls pass the last
// name returned as the marker and are served from the kept listing, found by
// binary search, with no host request. An entry whose name is longer than a
// component can be (255 UTF-16 units) is left out of the listing with one
// warning instead of failing the enumeration.
//
// Neither operation takes the open entry's operation lock; the state lock is
// never held while the listing is fetched, only while the buffer is filled.

#include "mount/src/filesystem/cache/metadata.hpp"
#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/open_file.hpp"

#include "platform/src/volume/file_system.hpp"

#include "base/async/core.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::filesystem::operations {

// Sorts a listing by name in byte order (stable) and leaves out, with one
// warning each, the entries whose names no directory entry can carry.
std::vector<cache::ListingEntry> enumerable_listing(std::string_view directory,
                                                    std::vector<cache::ListingEntry> entries);

// Fills `buffer` from the state's kept listing after `marker`. Blocks on host
// lookups (the parent for ".."): call it outside the runtime's threads.
platform::volume::Outcome<std::uint32_t> fill_directory_buffer(MountFileSystem& context, const OpenFileState& state,
                                                               std::string_view marker,
                                                               platform::volume::DirectoryBuffer& buffer);

// The body of ReadDirectory: the bytes transferred, or the failure.
base::async::Awaitable<platform::volume::Outcome<std::uint32_t>> read_directory_body(
    MountFileSystem& context, std::shared_ptr<MountFileContext> file, platform::volume::ReadDirectoryRequest request,
    platform::volume::DirectoryBuffer& buffer);

// ReadDirectory: answers `reply` once from a task on the context's runtime
// (the asynchronous frame). The context outlives its runtime's tasks.
void read_directory(MountFileSystem& context, const platform::volume::FileContextRef& file,
                    platform::volume::ReadDirectoryRequest request, platform::volume::DirectoryBuffer& buffer,
                    platform::volume::PendingReply<std::uint32_t> reply);

// GetDirInfoByName: one child of an open directory ("." itself, ".." its
// parent). Blocks on the entry lookup.
platform::volume::Outcome<platform::volume::DirInfo> get_dir_info_by_name(MountFileSystem& context,
                                                                          const platform::volume::FileContextRef& file,
                                                                          std::string_view name);

}  // namespace voduzo::filesystem::operations
